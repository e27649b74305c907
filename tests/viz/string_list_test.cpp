/*
 * Checks a list of strings in four roles: lines of a text file, name=value pairs, a sortable
 * sequence, and a packed block of zero-terminated strings. The tests build their input with
 * list_of, call the list, and compare the result as a plain vector of strings. Only the loading
 * test touches the disk, in a temporary folder that it removes at the end.
 */
#include "viz/viz_string_list.h"

#include "support/string_list_lines.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

VIZ_String_List list_of(const Lines& lines)
{
    VIZ_String_List l;
    for (const auto& s : lines)
        l.push_back(s.c_str());
    return l;
}

// Copies by the stored length, so a zero inside the text or a wrong length shows up in the
// comparison.
std::string str(const VIZ_String& s) { return std::string(s.c_str(), s.length()); }

} // namespace

TEST(StringList, LoadLinesKeepsEmptyLinesAndTheLastLine)
{
    char tmpl[] = "/tmp/viz_string_list_XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    const std::string path = dir + "/lines.txt";
    struct Case {
        std::string text;
        Lines lines;
    };
    // CR LF counts as one line end, and a lone CR or LF as one too. In "a\r\r\nb\n\n" the first CR
    // ends "a" and the CR LF ends an empty line.
    const std::vector<Case> cases = {
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\nb", {"a", "b"}},
        {"a\n\rb", {"a", "", "b"}}, // LF then CR: an empty line between
        {"a\r\r\nb\n\n", {"a", "", "b", ""}},
        {"\n", {""}},
        {"", {}},
    };
    for (const auto& c : cases) {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before load_lines opens it.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.text;
        VIZ_String_List l = list_of({"old"});
        EXPECT_TRUE(l.load_lines(path.c_str()));
        EXPECT_EQ(lines_of(l), c.lines) << c.text;
    }
    VIZ_String_List l = list_of({"kept"});
    EXPECT_FALSE(l.load_lines((dir + "/missing").c_str()));
    EXPECT_EQ(lines_of(l), Lines{"kept"});
    std::filesystem::remove_all(dir);
}

TEST(StringList, Pairs)
{
    // The first '=' splits an entry and spaces are kept, so "Host = x=y" has the name "Host " and
    // the value " x=y".
    VIZ_String_List l = list_of({"plain", "Port=7505", "port_extra=1", "Host = x=y", "=v"});
    EXPECT_EQ(str(l.get_value("PORT")), "7505"); // another case matches
    EXPECT_EQ(str(l.get_value("por")), "");      // a prefix does not
    EXPECT_EQ(str(l.get_value("plain")), "");    // no '=' never matches
    EXPECT_EQ(str(l.get_value("Host ")), " x=y");
    EXPECT_EQ(str(l.get_value("")), "v");
    EXPECT_EQ(str(l.get_name(3)), "Host ");
    EXPECT_EQ(str(l.get_value_at(3)), " x=y");
    EXPECT_EQ(str(l.get_name(0)), "plain");
    EXPECT_EQ(str(l.get_value_at(0)), "");

    // The whole entry is rewritten, spelling of the name included: "Port=7505" becomes "port=80"
    // in its old place.
    l.set_value("port", "80");
    l.set_value("new", "1");
    l.add_value("port", "dup");
    EXPECT_EQ(lines_of(l),
              (Lines{"plain", "port=80", "port_extra=1", "Host = x=y", "=v", "new=1", "port=dup"}));
    EXPECT_EQ(str(l.get_value("PORT")), "80");
}

TEST(StringList, SortFindEqualsRemove)
{
    // Sorting compares names, not whole entries: "a=2" and "a" tie and come out in their input
    // order.
    VIZ_String_List l = list_of({"b=1", "a=2", "ab", "a", "\xe9=3", "B=4"});
    l.sort();
    // Unsigned bytes; on equal leading bytes the shorter name first.
    EXPECT_EQ(lines_of(l), (Lines{"B=4", "a=2", "a", "ab", "b=1", "\xe9=3"}));
    EXPECT_EQ(l.find("ab"), 3);
    EXPECT_EQ(l.find("AB"), -1);

    VIZ_String_List copy;
    copy.append_all(l);
    EXPECT_TRUE(copy.equals(l));
    copy.remove(0);
    copy.remove(99);
    EXPECT_FALSE(copy.equals(l));
    // Five entries become ten, so the source's size must be fixed before it starts to grow.
    copy.append_all(copy);
    EXPECT_EQ(copy.size(), 10u);
    EXPECT_EQ(str(list_of({"x", "", "y"}).join_lines()), "x\r\n\r\ny\r\n");
}

TEST(StringList, BlocksRoundTrip)
{
    const VIZ_String_List l = list_of({"alpha=1", "", "b", "gamma"});
    const size_t size = l.block_size();
    EXPECT_EQ(size, 8u + 2u + 6u + 1u); // the empty string is skipped

    std::vector<char> buf(size + 1, '#');
    EXPECT_EQ(l.to_block(buf.data(), size), size);
    EXPECT_EQ(buf[size], '#');
    VIZ_String_List back;
    back.from_block(buf.data(), size);
    EXPECT_EQ(lines_of(back), (Lines{"alpha=1", "b", "gamma"}));

    // Too small: the string that does not fit is cut and still terminated,
    // and the final zero is always written.
    std::vector<char> small(12, '#');
    // "alpha=1" takes 8 bytes, "b" 2 and the final zero 1, which makes 11. With 10 bytes only a
    // terminator would fit for "b", so it is dropped and 9 is returned.
    EXPECT_EQ(l.to_block(small.data(), 11), 11u);
    EXPECT_EQ(std::string(small.data(), 12), std::string("alpha=1\0b\0\0#", 12));
    back.from_block(small.data(), 11);
    EXPECT_EQ(lines_of(back), (Lines{"alpha=1", "b"}));
    EXPECT_EQ(l.to_block(small.data(), 10), 9u);
    EXPECT_EQ(std::string(small.data(), 9), std::string("alpha=1\0\0", 9));
    std::vector<char> tiny(4, '#');
    l.to_block(tiny.data(), 4);
    EXPECT_EQ(std::string(tiny.data(), 4), std::string("al\0\0", 4));

    // A block without its final zero stops at the given size.
    const char raw[] = {'a', '\0', 'b', 'c'};
    back.from_block(raw, sizeof raw);
    EXPECT_EQ(lines_of(back), (Lines{"a", "bc"}));
}
