// The pieces of the query jobs that need no connection: the word matcher
// and the mu-law expansion.
#include <string>

#include <gtest/gtest.h>

#include "engine/database/download_job.h"
#include "engine/database/search_job.h"

namespace {

// Each text is fed whole, and split in two blocks at every position: a word
// across the seam is found too, and only bytes equal to the word's count.
TEST(WordMatcher, FindsWordsWholeAndAcrossBlocks)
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
        {"needle", "xneedxleyneedle", true},
        {"a\x01", std::string("\0a\x01", 3), true},
    };
    for (const auto& c : cases) {
        WordMatcher m({c.pattern});
        for (size_t split = 0; split <= c.text.size(); ++split) {
            m.Reset();
            const auto* bytes = reinterpret_cast<const unsigned char*>(c.text.data());
            m.Feed(bytes, split);
            m.Feed(bytes + split, c.text.size() - split);
            EXPECT_EQ(m.Found(0), c.found) << c.pattern << " in " << c.text << " split at " << split;
        }
        m.Reset();
        EXPECT_EQ(m.Found(0), *c.pattern == 0);
    }
}

// Several words, fed a byte at a time: each is found on its own, and the
// longest word decides how much of the earlier blocks is kept.
TEST(WordMatcher, KeepsTrackOfEveryWord)
{
    WordMatcher m({"alpha", "be", "gamma-delta"});
    const std::string text = "..gamma-delt.alph.alpha..b";
    for (char c : text)
        m.Feed(reinterpret_cast<const unsigned char*>(&c), 1);
    EXPECT_TRUE(m.Found(0));
    EXPECT_FALSE(m.Found(1));
    EXPECT_FALSE(m.Found(2));
    EXPECT_TRUE(m.AnyFound());
    EXPECT_FALSE(m.AllFound());
    const std::string rest = "e..gamma-delta";
    for (char c : rest)
        m.Feed(reinterpret_cast<const unsigned char*>(&c), 1);
    EXPECT_TRUE(m.AllFound());
    WordMatcher none({});
    EXPECT_TRUE(none.AllFound());
    EXPECT_FALSE(none.AnyFound());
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
