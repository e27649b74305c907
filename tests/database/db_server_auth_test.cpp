// The proof of the service password: the challenge's form and the digest
// check against digests computed independently (Python's hashlib).
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "database/db_test_util.h"
#include "engine/database/database_manager.h"

namespace {

// The tests go through the one DataBaseManager instance: SetPassword runs Init on it, and
// CheckDigest then judges by that password. MakeToken is static and needs no Init.
class Auth : public db_test::Runtime_Fixture {
protected:
    void SetPassword(const std::string& pw)
    {
        ViviZuruvodSettings s;
        s.service_password = pw;
        s.db_interface = "none"; // no back end: only the password matters here
        DataBaseManager::instance()->Init(s);
    }
};

TEST_F(Auth, TokenIs32LowerCaseHexCharactersAndNeverRepeats)
{
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        std::string t = DataBaseManager::MakeToken().c_str();
        ASSERT_EQ(t.size(), 32u);
        EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
        seen.insert(t);
    }
    // The set drops duplicates, so one repeated token would leave 999.
    EXPECT_EQ(seen.size(), 1000u);
}

TEST_F(Auth, DigestIsLowerCaseSha1OfPasswordAndToken)
{
    SetPassword("pa55w0rd");
    DataBaseManager* m = DataBaseManager::instance();
    const char* token = "00112233445566778899aabbccddeeff";
    // One good digest and its near misses: upper case, last digit 3 turned into 4, 39 digits, 41
    // digits, and none.
    const struct {
        const char* digest;
        bool ok;
    } cases[] = {
        {"a2e026e11b9e7c03fd6d6379ea085960e7046083", true},
        {"A2E026E11B9E7C03FD6D6379EA085960E7046083", false},
        {"a2e026e11b9e7c03fd6d6379ea085960e7046084", false},
        {"a2e026e11b9e7c03fd6d6379ea085960e704608", false},
        {"a2e026e11b9e7c03fd6d6379ea085960e70460830", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(m->CheckDigest(token, c.digest), c.ok) << c.digest;
    // The token's last digit is e instead of f, so a digest answers only the token it was made
    // for.
    EXPECT_FALSE(m->CheckDigest("00112233445566778899aabbccddeefe", cases[0].digest));
    EXPECT_FALSE(m->CheckDigest(nullptr, cases[0].digest));
    EXPECT_FALSE(m->CheckDigest(token, nullptr));

    // A second Init replaces the password. The bytes c3 a4 are one UTF-8 letter, and the token may
    // be shorter than 32 characters.
    SetPassword("p\xc3\xa4sswort");
    EXPECT_TRUE(m->CheckDigest("7", "b4b072599450141afcb8112b4a2dc181831ba837"));
}

TEST_F(Auth, EmptyPasswordProvesNobody)
{
    SetPassword("");
    DataBaseManager* m = DataBaseManager::instance();
    // Without a password, anyone who sees the token could compute the digest below, so even a
    // matching one is refused.
    EXPECT_FALSE(m->HasServicePassword());
    // SHA-1 of the token alone.
    EXPECT_FALSE(m->CheckDigest("7", "902ba3cda1883801594b6e1b452790cc53948fda"));
}

} // namespace
