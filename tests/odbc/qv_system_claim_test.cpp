// The claim of a QV system in an external index (QvSystemClaim) on a fresh
// database of the private MariaDB, with short times: one claimant holds the
// system and the others name it; a claim ended cleanly is taken at once, a
// stale one only after its stale time; of many claimants at once one wins;
// a holder whose row another took over stops; an index out of reach stops
// no download. The row is read back with the mariadb command.
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "database/mariadb_database.h"
#include "engine/archiving/qv_system_claim.h"
#include "service/sorvald_test_util.h"
#include "support/temp_dir.h"
#include "viz/lib_c_global.h"

namespace {

using Clock = std::chrono::steady_clock;
using sorvald_test::WaitFor;

// Short, but long beside a loaded machine's pauses between beats.
constexpr QvSystemClaimTiming kTiming{.beat_ms = 200, .hold_ms = 2000, .stale_ms = 5000};
const t_ip_address kSystem = t_ip_address::v4(0x7f350001);

class Qv_System_Claim : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string why = mariadb_.Open(folder_.path());
        if (!why.empty())
            GTEST_SKIP() << why;
        LibCGlobalInit();
        runtime_ = true;
        index_.odbc_source = mariadb_.name;
        index_.odbc_user = mariadb_.account.user;
        index_.odbc_password = mariadb_.account.password;
    }
    void TearDown() override
    {
        if (runtime_)
            LibCGlobalDone();
    }

    std::unique_ptr<QvSystemClaim> Claim(const std::string& root, const t_ip_address& system = kSystem)
    {
        return std::make_unique<QvSystemClaim>(index_, system, root, kTiming);
    }
    // The first answer may take a few rounds on a loaded machine.
    static bool Taken(QvSystemClaim& claim)
    {
        return WaitFor([&] { return claim.Take(); }, 30000);
    }
    std::string Row() { return mariadb_.Sql("select OWNER, STORAGE_ROOT from qva_system_claim;"); }

    Temp_Folder folder_{"qva_claim"};
    db_test::Mariadb_Database mariadb_;
    IndexPlace index_;
    bool runtime_ = false;
};

TEST_F(Qv_System_Claim, OneHoldsTheOthersNameItAndAClaimEndedIsTakenAtOnce)
{
    auto a = Claim("/roots/a/");
    ASSERT_TRUE(Taken(*a)) << a->Failure();
    auto b = Claim("/roots/b/");
    ASSERT_TRUE(WaitFor([&] { return !b->Take() && !b->Holder().empty(); }, 30000)) << b->Failure();
    // Longer than the stale time: the holder's beats keep the claim its own.
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(2 * kTiming.stale_ms);
    while (Clock::now() < until) {
        ASSERT_FALSE(b->Take());
        EXPECT_EQ(b->Holder(), SystemClaim::Self());
        EXPECT_EQ(b->HolderRoot(), "/roots/a/");
        EXPECT_TRUE(a->Take());
        std::this_thread::sleep_for(std::chrono::milliseconds(kTiming.beat_ms));
    }
    EXPECT_EQ(Row(), SystemClaim::Self() + "|/roots/a/\n");
    // Another system is claimed on its own.
    auto other = Claim("/roots/b/", t_ip_address::v4(0x7f350002));
    EXPECT_TRUE(Taken(*other)) << other->Failure();

    // Its row goes with it, as it ends (not left to go stale), and the other
    // takes the system. (On a loaded machine the other may have taken it
    // over already, when the holder missed its beats for the stale time:
    // what is checked is that no row of the holder's is left.)
    a.reset();
    EXPECT_EQ(mariadb_.Sql("select count(*) from qva_system_claim where QV_SYSTEM = '7f350001' and STORAGE_ROOT = "
                           "'/roots/a/';"),
              "0\n");
    ASSERT_TRUE(WaitFor([&] { return b->Take(); }, 60000)) << b->Failure();
    EXPECT_EQ(mariadb_.Sql("select OWNER, STORAGE_ROOT from qva_system_claim where QV_SYSTEM = '7f350001';"),
              SystemClaim::Self() + "|/roots/b/\n");
}

TEST_F(Qv_System_Claim, AStaleClaimIsTakenOverOnlyAfterItsStaleTime)
{
    // The table as a claim makes it; then the row of an archiver that died.
    ASSERT_TRUE(Taken(*Claim("/roots/x/", t_ip_address::v4(0x7f350009))));
    ASSERT_EQ(mariadb_.Sql("insert into qva_system_claim values ('7f350001', 'process 1 on gone', '/roots/gone/', "
                           "'dead', 41);"),
              "");
    auto c = Claim("/roots/c/");
    const Clock::time_point start = Clock::now();
    ASSERT_TRUE(WaitFor([&] { return !c->Take() && !c->Holder().empty(); }, 30000)) << c->Failure();
    EXPECT_EQ(c->Holder(), "process 1 on gone");
    EXPECT_EQ(c->HolderRoot(), "/roots/gone/");
    ASSERT_TRUE(WaitFor([&] { return c->Take(); }, 60000)) << c->Failure();
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(kTiming.stale_ms));
    EXPECT_EQ(mariadb_.Sql("select OWNER, STORAGE_ROOT from qva_system_claim where QV_SYSTEM = '7f350001';"),
              SystemClaim::Self() + "|/roots/c/\n");
}

TEST_F(Qv_System_Claim, OfManyClaimantsAtOnceOneWins)
{
    constexpr int kClaimants = 6;
    std::vector<std::unique_ptr<QvSystemClaim>> claims;
    for (int i = 0; i < kClaimants; ++i)
        claims.push_back(Claim("/roots/" + std::to_string(i) + "/"));
    std::atomic<int> held{0};
    std::vector<std::thread> takers;
    for (auto& claim : claims)
        takers.emplace_back([&, c = claim.get()] { held += c->Take() ? 1 : 0; });
    for (std::thread& t : takers)
        t.join();
    // A claimant whose first round was slow answers at a later try.
    ASSERT_TRUE(WaitFor(
        [&] {
            int now = 0;
            for (auto& claim : claims)
                now += claim->Take() ? 1 : 0;
            return now == 1;
        },
        30000));
    EXPECT_LE(held.load(), 1);
    EXPECT_EQ(mariadb_.Sql("select count(*) from qva_system_claim;"), "1\n");
    // The others name the holder.
    EXPECT_TRUE(WaitFor(
        [&] {
            for (auto& claim : claims)
                if (!claim->Take() && claim->Holder() != SystemClaim::Self())
                    return false;
            return true;
        },
        30000));
}

TEST_F(Qv_System_Claim, AHolderWhoseRowWasTakenOverStops)
{
    auto a = Claim("/roots/a/");
    ASSERT_TRUE(Taken(*a)) << a->Failure();
    ASSERT_EQ(mariadb_.Sql("update qva_system_claim set OWNER = 'process 7 on elsewhere', STORAGE_ROOT = "
                           "'/roots/elsewhere/', TOKEN = 'theirs';"),
              "");
    ASSERT_TRUE(WaitFor([&] { return !a->Take(); }, 30000));
    EXPECT_EQ(a->Holder(), "process 7 on elsewhere");
    EXPECT_EQ(a->HolderRoot(), "/roots/elsewhere/");
    EXPECT_EQ(Row(), "process 7 on elsewhere|/roots/elsewhere/\n");
}

TEST_F(Qv_System_Claim, AnIndexOutOfReachLeavesTheDownloadToTheRootsLock)
{
    IndexPlace nowhere = index_;
    nowhere.odbc_source = "qva_no_such_source";
    QvSystemClaim claim(nowhere, kSystem, "/roots/a/", kTiming);
    ASSERT_TRUE(WaitFor([&] { return claim.Take() && !claim.Failure().empty(); }, 30000));
    EXPECT_TRUE(claim.Holder().empty());
    EXPECT_NE(claim.Failure().find("could not be reached"), std::string::npos) << claim.Failure();
}

} // namespace
