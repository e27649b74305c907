// The pieces of the query jobs that need no connection: the word matcher
// and the mu-law expansion.
#include <string>

#include <gtest/gtest.h>

#include "engine/database/download_job.h"
#include "engine/database/search_job.h"

namespace {

TEST(KmpMatcher, FindsWordsAfterFalseStarts)
{
    const struct {
        const char* pattern;
        std::string text;
        bool found;
    } cases[] = {
        {"abcabd", "abcabcabd", true},
        {"aaab", "aaaab", true},
        {"aaab", "aaaa", false},
        {"", "", true},
        {"Hello", "hello", false},
        {"\xc3\xa4\xff", std::string("x\xc3\xa4\xff", 4), true},
        {"abab", "abaabab", true},
        {"needle", "needl", false},
    };
    for (const auto& c : cases) {
        KmpMatcher m(c.pattern);
        for (unsigned char ch : c.text)
            m.Feed(ch);
        EXPECT_EQ(m.Found(), c.found) << c.pattern << " in " << c.text;
        m.Reset();
        EXPECT_EQ(m.Found(), *c.pattern == 0);
    }
}

TEST(MuLaw, ExpandsTheEdgeValues)
{
    EXPECT_EQ(MuLawToLinear(0x00), -32124);
    EXPECT_EQ(MuLawToLinear(0x7F), 0);
    EXPECT_EQ(MuLawToLinear(0x80), 32124);
    EXPECT_EQ(MuLawToLinear(0xFF), 0);
    EXPECT_EQ(MuLawToLinear(0xFE), 8);
    EXPECT_EQ(MuLawToLinear(0x7E), -8);
    EXPECT_EQ(MuLawToLinear(0xEF), 132);
}

} // namespace
