// The description writer: a table of golden documents, each also checked by
// xmllint and read back through the archive's description reader; the
// unknown-type assertion; and the self-test source's description.
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/archiving/da_xml_description.h"
#include "engine/database/description_parser.h"
#include "support/debug_capture.h"
#include "support/temp_dir.h"
#include "viz/lib_c_global.h"

namespace {

// Keeps the rows short: the first argument is the unsigned box number, the second the signed
// database number.
DB_ID id(uint32_t box, int32_t db) { return DB_ID{box, db}; }
// Absence is this exact pair, not either half of it: the rows expect {0,0} and {5,-1} to be
// written as users.
const DB_ID kNone{0, -1};

// A party; null texts stay absent.
struct Party {
    DB_ID user = kNone;
    DB_ID group = kNone;
    const char* name = nullptr;
    const char* group_name = nullptr;
    const char* address = nullptr;
    const char* display = nullptr;
};

// The result borrows the party's texts, so the party must outlive it; a null text stays null and
// its attribute is expected to be left out.
t_da_user_descr to_descr(const Party& p)
{
    // The description's text fields are not const, hence the casts. The texts come from string
    // literals, so nothing may write through these pointers.
    return t_da_user_descr{p.user, p.group, const_cast<char*>(p.name), const_cast<char*>(p.group_name),
                           const_cast<char*>(p.address), const_cast<char*>(p.display)};
}

struct Row {
    const char* name;
    // Kept as a plain integer so that a test can also ask for a type the writer does not know.
    int32_t type;
    int32_t timestamp;
    Party from;
    std::vector<Party> to;
    int64_t call_id;
    int32_t duration;
    // The rows expect 1 to be written as "pdf", and both 0 and 2 as "tiff".
    int32_t format;
    const char* document;
    // What the description reader makes of it: "" when Parse fails, else
    // the directory, extension, call id and duration, then each participant.
    const char* read_back;
};

// Both arguments must be string literals, since the pieces are joined by the compiler; `stamp` is
// the whole attribute list of the timestamp element. The tabs and line ends count, because
// documents are compared byte for byte.
#define HEAD(type, stamp) "<?xml version=\"1.0\"?>\n<description version=\"1.0\" ext=\"0xa1b898b0\">\n\t<data type=\"" type "\">\n\t\t<timestamp " stamp "/>\n"
#define TAIL "\t</data>\n</description>\n"
#define T1970 "year=\"1970\" month=\"1\" day=\"1\" hour=\"0\" min=\"0\" sec=\"0\""

// The parties show how the element is chosen: a group wins and takes the user as its agent, a user
// alone gives a user element, and with neither the party is external. The call id and duration of
// im and cad rows are set but expected nowhere: the im row holds 77 and 9, yet reads back as "0
// 0". Another test takes the row at index 4 (fax in tiff) by position, so insert new rows after it
// or adjust that index.
const Row kRows[] = {
    {"im from an outside party with a less-than sign, to a user {0,0}, time 0",
     0,
     0,
     {kNone, kNone, "a<b", nullptr, "2000", nullptr},
     {{id(0, 0), kNone, "bob"}},
     77,
     9,
     1,
     HEAD("im", T1970) "\t\t<from>\n\t\t\t<external name=\"a&lt;b\" address=\"2000\"/>\n\t\t</from>\n"
                       "\t\t<to>\n\t\t\t<user boxId=\"0\" dbId=\"0\" name=\"bob\"/>\n\t\t</to>\n" TAIL,
     "im/1970/01/01/ .txt 0 0 | E1 2000 | U0 0/0 bob|"},
    {"callrec with id 0, duration 35, format 0; agent of a group with an ampersand; time -1",
     2,
     -1,
     {id(3, 4), id(11, 12), "agent", "R&D", "100", "Agent One"},
     {{kNone, kNone, nullptr, nullptr, "0301"}},
     0,
     35,
     0,
     HEAD("callrec", "year=\"1969\" month=\"12\" day=\"31\" hour=\"23\" min=\"59\" sec=\"59\"") "\t\t<from>\n\t\t\t<group boxId=\"11\" dbId=\"12\" name=\"R&amp;D\" agentboxId=\"3\" agentdbId=\"4\" agentname=\"agent\" address=\"100\" display=\"Agent One\"/>\n\t\t</from>\n"
                                                                                                "\t\t<to>\n\t\t\t<external address=\"0301\"/>\n\t\t</to>\n"
                                                                                                "\t\t<info id=\"0\" duration=\"35\" format=\"tiff\"/>\n" TAIL,
     "callrec/1969/12/31/ .wav 0 35 | G1 11/12 R&D 3/4 agent|Agent One | E0 0301"},
    {"vm with no receivers, a negative 64-bit call id and time 2^31-1",
     3,
     2147483647,
     {id(7, 42), kNone, "carol", nullptr, "2001", "Carol"},
     {},
     -1234567890123LL,
     -5,
     1,
     HEAD("vm", "year=\"2038\" month=\"1\" day=\"19\" hour=\"3\" min=\"14\" sec=\"7\"") "\t\t<from>\n\t\t\t<user boxId=\"7\" dbId=\"42\" name=\"carol\" address=\"2001\" display=\"Carol\"/>\n\t\t</from>\n"
                                                                                        "\t\t<to>\n\t\t</to>\n"
                                                                                        "\t\t<info id=\"-1234567890123\" duration=\"-5\" format=\"pdf\"/>\n" TAIL,
     "vm/2038/01/19/ .wav -1234567890123 -5 | U1 7/42 carol|Carol"},
    {"fax in pdf, a large unsigned box number",
     4,
     1300000000,
     {id(3000000000u, 1), kNone, "fax"},
     {{kNone, kNone, nullptr, nullptr, "+4930"}},
     1LL << 40,
     2,
     1,
     HEAD("fax", "year=\"2011\" month=\"3\" day=\"13\" hour=\"7\" min=\"6\" sec=\"40\"") "\t\t<from>\n\t\t\t<user boxId=\"3000000000\" dbId=\"1\" name=\"fax\"/>\n\t\t</from>\n"
                                                                                         "\t\t<to>\n\t\t\t<external address=\"+4930\"/>\n\t\t</to>\n"
                                                                                         "\t\t<info id=\"1099511627776\" duration=\"2\" format=\"pdf\"/>\n" TAIL,
     "fax/2011/03/13/ .pdf 1099511627776 2 | U1 -1294967296/1 fax| | E0 +4930"},
    {"fax in tiff (format 2)",
     4,
     0,
     {kNone, kNone, nullptr, nullptr, "1"},
     {},
     5,
     1,
     2,
     HEAD("fax", T1970) "\t\t<from>\n\t\t\t<external address=\"1\"/>\n\t\t</from>\n\t\t<to>\n\t\t</to>\n"
                        "\t\t<info id=\"5\" duration=\"1\" format=\"tiff\"/>\n" TAIL,
     "fax/1970/01/01/ .tif 5 1 | E1 1"},
    {"cad has no info line; a group alone writes an empty name and no agent",
     5,
     0,
     {kNone, id(0, 0), nullptr, nullptr, "2000"},
     {{kNone, kNone}},
     9,
     9,
     1,
     HEAD("cad", T1970) "\t\t<from>\n\t\t\t<group boxId=\"0\" dbId=\"0\" name=\"\" address=\"2000\"/>\n\t\t</from>\n"
                        "\t\t<to>\n\t\t\t<external/>\n\t\t</to>\n" TAIL,
     "cad/1970/01/01/ .dat 0 0 | G1 0/0 2000 0/0 |2000 | E0 "},
    {"webchat with every escape, control bytes and UTF-8",
     6,
     0,
     {kNone, kNone, "\"&'<>", nullptr, "x\x01y\tz\x1f", "caf\xc3\xa9\r\n"},
     {},
     1,
     0,
     0,
     HEAD("webchat", T1970) "\t\t<from>\n\t\t\t<external name=\"&quot;&amp;&apos;&lt;&gt;\" address=\"x?y\tz?\" display=\"caf\xc3\xa9\r\n\"/>\n\t\t</from>\n"
                            "\t\t<to>\n\t\t</to>\n\t\t<info id=\"1\" duration=\"0\" format=\"tiff\"/>\n" TAIL,
     "webchat/1970/01/01/  1 0 | E1 x?y z?"},
    {"a user {5,-1} is present and written with dbId -1, which the reader refuses",
     0,
     0,
     {id(5, -1), kNone, "eve"},
     {},
     0,
     0,
     0,
     HEAD("im", T1970) "\t\t<from>\n\t\t\t<user boxId=\"5\" dbId=\"-1\" name=\"eve\"/>\n\t\t</from>\n\t\t<to>\n\t\t</to>\n" TAIL,
     ""},
};

#undef HEAD
#undef TAIL
#undef T1970

// Builds the record in memory and returns the writer's text. A refusal by the writer is only
// recorded as a failure, so the caller still gets whatever text there is to compare.
std::string write(const Row& row)
{
    std::vector<t_da_user_descr> to;
    for (const Party& p : row.to)
        to.push_back(to_descr(p));
    t_da_record_descr r{};
    r.type = t_da_data_type(row.type);
    r.timestamp = row.timestamp;
    r.from = to_descr(row.from);
    r.to.count = vuro_uint32_t(to.size());
    // The record only points into `to`, which therefore has to be completely filled before this
    // line and stay alive until the writer returns.
    r.to.elements = to.data();
    // Set for every type, so that the golden text shows whether the writer leaves the info line
    // out where it should.
    r.info.id.value = row.call_id;
    r.info.duration = row.duration;
    r.info.format = row.format;
    // Starts with text in it to prove that the writer replaces the string's content; anything left
    // over would break the golden comparison.
    VIZ_String out("stale text");
    EXPECT_TRUE(da_xml_write_description(out, r));
    return std::string(out.c_str(), out.length());
}

// The reader's view of a description file, in the form of Row::read_back.
std::string read_back(const std::string& path)
{
    DescriptionParser parser(VIZ_String(path.c_str()));
    if (!parser.Parse())
        return "";
    // An empty extension leaves two spaces in a row, as in the web chat's "webchat/1970/01/01/  1
    // 0".
    std::string s = std::string(parser.GetRelativeDirectory().c_str()) + " " + parser.GetFileExtension().c_str() +
        " " + std::to_string(parser.GetCallInfo().call_id) + " " +
        std::to_string(parser.GetCallInfo().duration);
    for (const Participant* p : parser.GetParticipants()) {
        s += " | ";
        // The kind serves as an index: 0 gives U, 1 gives G and 2 gives E. The role after it is 1
        // for the sender and 0 for a receiver in the expected texts.
        s += "UGE"[p->kind];
        s += std::to_string(p->role) + " ";
        // The class is tested separately from the kind letter, so a participant whose kind and
        // class disagree shows up in the text. Box numbers print as the reader holds them:
        // 3000000000 comes back as 3000000000 - 4294967296 = -1294967296.
        if (auto* u = dynamic_cast<const UserParticipant*>(p))
            s += std::to_string(u->box_id) + "/" + std::to_string(u->db_id) + " " + u->name.c_str() + "|" +
                u->display.c_str();
        else if (auto* g = dynamic_cast<const GroupParticipant*>(p))
            s += std::to_string(g->box_id) + "/" + std::to_string(g->db_id) + " " + g->name.c_str() + " " +
                std::to_string(g->agent_box_id) + "/" + std::to_string(g->agent_db_id) + " " +
                g->agent_name.c_str() + "|" + g->display.c_str();
        else if (auto* e = dynamic_cast<const ExternalParticipant*>(p))
            s += e->address.c_str();
    }
    return s;
}

// xmllint's verdict on a file, or -1 when xmllint is missing.
int xmllint(const std::string& path)
{
    if (std::system("command -v xmllint >/dev/null 2>&1") != 0)
        return -1;
    // The single quotes protect spaces in the path, but the path itself must not contain one.
    const int rc = std::system(("xmllint --noout '" + path + "'").c_str());
    // 99 stands for an end without an exit code, such as a signal, and so differs from both
    // success and the -1 for a missing tool.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : 99;
}

// The parameter is an index into kRows. The library set-up brackets each test body, so the strings
// a body creates are gone before TearDown.
class Description_Writer : public ::testing::TestWithParam<size_t> {
protected:
    void SetUp() override { LibCGlobalInit(); }
    void TearDown() override { LibCGlobalDone(); }
};

TEST_P(Description_Writer, Golden)
{
    const Row& row = kRows[GetParam()];
    SCOPED_TRACE(row.name);
    // Must exist before the writer runs, or an assertion raised by a known type would not be
    // counted.
    Assert_Capture asserts;
    const std::string document = write(row);
    EXPECT_EQ(document, row.document);
    EXPECT_EQ(asserts.count(), 0);

    Temp_Folder folder("qva_daxml");
    const std::string path = folder / "000000000000.tmpdescr";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // xmllint and the reader open it.
    std::ofstream(path, std::ios::binary) << document;
    const int lint = xmllint(path);
    // The golden comparison is already done here; a missing xmllint skips only the two checks
    // below.
    if (lint == -1)
        GTEST_SKIP() << "xmllint (libxml2-utils) is not installed";
    EXPECT_EQ(lint, 0);
    // Well-formed is not the same as accepted: the row with dbId -1 passes xmllint and is still
    // expected to read back as "".
    EXPECT_EQ(read_back(path), row.read_back);
}

// The range follows the size of the table, so a new row is run without further changes.
INSTANTIATE_TEST_SUITE_P(Rows, Description_Writer, ::testing::Range<size_t>(0, std::size(kRows)));

TEST(Description_Writer_Types, TableAndUnknownType)
{
    LibCGlobalInit();
    {
        // The inner block ends the capture and the strings before LibCGlobalDone is called.
        Assert_Capture asserts;
        const std::pair<int32_t, const char*> known[] = {{0, "im"}, {2, "callrec"}, {3, "vm"}, {4, "fax"}, {5, "cad"}, {6, "webchat"}};
        for (auto [value, text] : known) {
            EXPECT_EQ(da_xml_find_data_type(value).value, value);
            EXPECT_STREQ(da_xml_find_data_type(value).text, text);
        }
        EXPECT_EQ(asserts.count(), 0);
        // 1 is the gap inside the table, while 7 and -1 lie just outside its two ends.
        for (int32_t unknown : {1, 7, -1}) {
            EXPECT_STREQ(da_xml_find_data_type(unknown).text, "webchat") << unknown;
        }
        // One assertion for each of the three unknown values, on top of none for the known ones.
        EXPECT_EQ(asserts.count(), 3);
        EXPECT_TRUE(asserts.has_condition("Data Type not found"));

        // The document of an unknown type reads as a web chat, with its info.
        Row row = kRows[4];
        // Changes a copy of the fax row, whose call id 5, duration 1 and format 2 give the info
        // line searched for below.
        row.type = 1;
        const std::string document = write(row);
        EXPECT_NE(document.find("\t<data type=\"webchat\">\n"), std::string::npos);
        EXPECT_NE(document.find("\t\t<info id=\"5\" duration=\"1\" format=\"tiff\"/>\n"), std::string::npos);
    }
    LibCGlobalDone();
}

TEST(Description_Writer_Escape, AppendsAndKeepsOtherBytes)
{
    LibCGlobalInit();
    {
        VIZ_String out("pre:");
        // Unlike the description writer, the escape appends, so "pre:" has to survive. The bytes
        // 0x7f and 0xff pass unchanged, whereas the web chat row expects 0x01 and 0x1f to become
        // question marks.
        da_xml_escape(out, "a&b<c>d\"e'f\x7f\xff");
        EXPECT_STREQ(out.c_str(), "pre:a&amp;b&lt;c&gt;d&quot;e&apos;f\x7f\xff");
        VIZ_String empty;
        // An empty text must add nothing, not even to a string that is itself empty.
        da_xml_escape(empty, "");
        EXPECT_TRUE(empty.empty());
    }
    LibCGlobalDone();
}

} // namespace
