// The description reader over a table of documents: the writer's own form
// for each data type and kind of party, documents from other writers
// (attribute order, missing parts, nesting), malformed and truncated XML,
// hostile types and texts, and files that cannot be read.
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/db_test_util.h"
#include "engine/database/description_parser.h"
#include "engine/database/mapped_file.h"

namespace {

// The writer's document: its fixed lines around the data type, the parties
// (each a complete element line without tabs) and the optional info line.
std::string WriterDocument(const std::string& type, const std::string& timestamp, const std::string& from,
                           const std::vector<std::string>& to, const std::string& info)
{
    // The type goes in unescaped, so a caller passes text that is already valid in an attribute.
    // The line breaks and tabs are part of the form under test, and the truncated row cuts this
    // text at 150 characters.
    std::string d = "<?xml version=\"1.0\"?>\n<description version=\"1.0\" ext=\"0xa1b898b0\">\n";
    d += "\t<data type=\"" + type + "\">\n";
    d += "\t\t" + timestamp + "\n";
    d += "\t\t<from>\n\t\t\t" + from + "\n\t\t</from>\n";
    d += "\t\t<to>\n";
    for (const std::string& t : to)
        d += "\t\t\t" + t + "\n";
    d += "\t\t</to>\n";
    // An empty info leaves the line out altogether, so such rows also check that call id and
    // duration stay 0.
    if (!info.empty())
        d += "\t\t" + info + "\n";
    d += "\t</data>\n</description>\n";
    return d;
}

using db_test::kTime;
// Parties() shows this element as "user 12/34 Anna [Anna B.]", and the expected texts in the table
// rely on that form.
const char kUser[] = "<user boxId=\"12\" dbId=\"34\" name=\"Anna\" display=\"Anna B.\"/>";

// The parties as one text, in order: kind, role and the fields read.
std::string Parties(const DescriptionParser& p)
{
    // One string for the whole list lets a single comparison check count, order, kind and fields
    // together, and a failure prints both lists in full.
    std::string out;
    const auto& v = p.GetParticipants();
    for (uint32_t i = 0; i < v.size(); ++i) {
        const Participant* x = v[i];
        out += out.empty() ? "" : " | ";
        // The expected texts pin the role numbers: a party under <from> reads as 1 and one under
        // <to> as 0.
        out += std::to_string(x->role) + ":";
        // The casts are unchecked, so kind must name the real class of the object. A new kind of
        // party needs its own branch here, or it would be cast to ExternalParticipant.
        if (x->kind == Participant::kUser) {
            auto u = static_cast<const UserParticipant*>(x);
            out += "user " + std::to_string(u->box_id) + "/" + std::to_string(u->db_id) + " " + u->name.c_str() +
                " [" + u->display.c_str() + "]";
        } else if (x->kind == Participant::kGroup) {
            // A group falls back where a user does not. Without a name its address serves as the
            // name, and without a display the name is shown, so address "A" alone gives "A agent
            // 0/0  [A]". A user without a display gives empty brackets even when it has a name.
            auto g = static_cast<const GroupParticipant*>(x);
            out += "group " + std::to_string(g->box_id) + "/" + std::to_string(g->db_id) + " " + g->name.c_str() +
                " agent " + std::to_string(g->agent_box_id) + "/" + std::to_string(g->agent_db_id) + " " +
                g->agent_name.c_str() + " [" + g->display.c_str() + "]";
        } else {
            // Only the address is printed, so the name and display of an external party are not
            // checked. The address is expected in lower case, and a phone attribute fills the same
            // field: "SIP:ABC@X" reads as "sip:abc@x".
            out += std::string("external ") + static_cast<const ExternalParticipant*>(x)->address.c_str();
        }
    }
    return out;
}

// The defaults let a row stop after its last interesting value. An invalid row gives just name,
// document and false.
struct DocumentCase {
    // It becomes the end of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores, as gtest demands.
    const char* name;
    std::string xml;
    bool valid;
    // Checked only for a valid document.
    const char* type = "";
    // Type, year, month and day, with a closing slash. Without a timestamp the expected path ends
    // in 1899/00/4294967295, which is what tm fields of -1 give: 1900 - 1, then -1 + 1, then -1
    // printed as an unsigned 32-bit number.
    const char* directory = "";
    // It follows from the type, and for fax also from the format. Only the exact text "pdf" gives
    // .pdf; "PDF" or no format at all gives .tif.
    const char* extension = "";
    std::string parties = "";
    // It takes 64 bits, since 319975138117 in the first row does not fit in 32.
    int64_t call_id = 0;
    int duration = 0;
};

// gtest finds this by argument type and would otherwise print the raw bytes of the row, whose
// document can be over 200000 characters long.
void PrintTo(const DocumentCase& c, std::ostream* os) { *os << c.name; }

// gtest calls this while it registers the tests, before any SetUp, so the rows must not need the
// runtime. Rows whose type holds a slash, backslash or only dots must fail because the type
// becomes the first part of the directory. In db_id_keeps_low_32_bits, 4294967298 is 2^32 + 2 and
// so reads as 2.
std::vector<DocumentCase> DocumentCases()
{
    const std::string long_name(200000, 'n');
    // The phone and the user sit inside <external>, not directly under <to>. Reading either would
    // change the address or add a party, while the row expects a@b alone.
    std::string deep = "<description><data type=\"callrec\"><to><external address=\"a@b\">";
    deep += "<x phone=\"ignored\"><user boxId=\"1\"/></x></external></to></data></description>";
    // Entity a holds ten characters and each of the eight that follow names the one before it ten
    // times, so &i; stands for 10^9 characters. The parser has to refuse the document.
    std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY a \"aaaaaaaaaa\">";
    const char* prev = "a";
    const char* names[] = {"b", "c", "d", "e", "f", "g", "h", "i"};
    for (const char* n : names) {
        laughs += std::string("<!ENTITY ") + n + " \"";
        for (int i = 0; i < 10; ++i)
            laughs += std::string("&") + prev + ";";
        laughs += "\">";
        // Each entity refers to the one just declared, which makes the size grow tenfold per step.
        prev = n;
    }
    // The type and both ids are good, so the entity is the only reason for this document to fail.
    laughs += "]><description><data type=\"im\"><from><user boxId=\"1\" dbId=\"2\" name=\"&i;\"/></from>";
    laughs += "</data></description>";

    return {
        {"writer_callrec", WriterDocument("callrec", kTime, kUser, {"<group boxId=\"5\" dbId=\"6\" name=\"Sales &amp; Co\" agentboxId=\"7\" "
                                                                    "agentdbId=\"8\" agentname=\"Bob\" display=\"Sales\"/>",
                                                                    "<external name=\"Carl\" address=\"+49 30 123\" display=\"C\"/>"},
                                          "<info id=\"319975138117\" duration=\"35\" format=\"tiff\"/>"),
         true, "callrec", "callrec/2010/05/06/", ".wav",
         "1:user 12/34 Anna [Anna B.] | 0:group 5/6 Sales & Co agent 7/8 Bob [Sales] | 0:external +49 30 123",
         319975138117, 35},
        // An outside sender with a special character in its name; no info.
        {"writer_im", WriterDocument("im", kTime, "<external name=\"Eve &lt;eve&gt;\" address=\"Eve@Example.COM/Home\"/>", {kUser}, ""),
         true, "im", "im/2010/05/06/", ".txt", "1:external eve@example.com/home | 0:user 12/34 Anna [Anna B.]"},
        {"writer_vm_no_receivers", WriterDocument("vm", kTime, kUser, {}, "<info id=\"0\" duration=\"-1\" format=\"tiff\"/>"),
         true, "vm", "vm/2010/05/06/", ".wav", "1:user 12/34 Anna [Anna B.]", 0, -1},
        {"writer_fax_pdf", WriterDocument("fax", kTime, kUser, {}, "<info id=\"1\" duration=\"0\" format=\"pdf\"/>"),
         true, "fax", "fax/2010/05/06/", ".pdf", "1:user 12/34 Anna [Anna B.]", 1},
        {"writer_fax_tiff", WriterDocument("fax", kTime, kUser, {}, "<info id=\"1\" duration=\"0\" format=\"tiff\"/>"),
         true, "fax", "fax/2010/05/06/", ".tif", "1:user 12/34 Anna [Anna B.]", 1},
        {"fax_pdf_in_capitals", WriterDocument("fax", kTime, kUser, {}, "<info format=\"PDF\"/>"), true, "fax",
         "fax/2010/05/06/", ".tif", "1:user 12/34 Anna [Anna B.]"},
        {"fax_without_format", WriterDocument("fax", kTime, kUser, {}, "<info id=\"2\"/>"), true, "fax",
         "fax/2010/05/06/", ".tif", "1:user 12/34 Anna [Anna B.]", 2},
        {"writer_cad", WriterDocument("cad", kTime, "<user boxId=\"0\" dbId=\"0\"/>", {}, ""), true, "cad",
         "cad/2010/05/06/", ".dat", "1:user 0/0  []"},
        {"writer_webchat", WriterDocument("webchat", kTime, "<group boxId=\"3\" dbId=\"-2\" name=\"\"/>", {}, ""),
         true, "webchat", "webchat/2010/05/06/", "", "1:group 3/-2  agent 0/0  []"},
        // Documents of other writers.
        {"no_timestamp", "<description><data type=\"im\"><to><external/></to></data></description>", true, "im",
         "im/1899/00/4294967295/", ".txt", "0:external "},
        {"root_is_data", "<data type=\"vm\"><from><user boxId=\"1\" dbId=\"2\"/></from></data>", true, "vm",
         "vm/1899/00/4294967295/", ".wav", "1:user 1/2  []"},
        {"group_name_only", "<description><data type=\"im\"><to><group boxId=\"1\" dbId=\"2\" name=\"G\"/></to></data></description>",
         true, "im", "im/1899/00/4294967295/", ".txt", "0:group 1/2 G agent 0/0  [G]"},
        {"group_address_before_name", "<data type=\"im\"><to><group address=\"A\" name=\"N\" boxId=\"1\" dbId=\"2\"/></to></data>",
         true, "im", "im/1899/00/4294967295/", ".txt", "0:group 1/2 N agent 0/0  [N]"},
        {"group_address_after_name", "<data type=\"im\"><to><group name=\"N\" address=\"A\" boxId=\"1\" dbId=\"2\"/></to></data>",
         true, "im", "im/1899/00/4294967295/", ".txt", "0:group 1/2 N agent 0/0  [N]"},
        {"group_address_only", "<data type=\"im\"><to><group address=\"A\" boxId=\"1\" dbId=\"2\"/></to></data>", true,
         "im", "im/1899/00/4294967295/", ".txt", "0:group 1/2 A agent 0/0  [A]"},
        {"external_phone_in_capitals", "<data type=\"callrec\"><from><external phone=\"SIP:ABC@X\"/></from></data>", true,
         "callrec", "callrec/1899/00/4294967295/", ".wav", "1:external sip:abc@x"},
        {"external_address_wins_when_later", "<data type=\"callrec\"><from><external phone=\"1\" address=\"2\"/></from></data>",
         true, "callrec", "callrec/1899/00/4294967295/", ".wav", "1:external 2"},
        {"db_id_keeps_low_32_bits", "<data type=\"vm\"><from><user boxId=\" +7\" dbId=\"4294967298\"/></from></data>",
         true, "vm", "vm/1899/00/4294967295/", ".wav", "1:user 7/2  []"},
        {"deep_nesting_ignored", deep, true, "callrec", "callrec/1899/00/4294967295/", ".wav", "0:external a@b"},
        {"unknown_elements_and_attributes", "<description x=\"1\"><data type=\"im\" y=\"2\"><note type=\"cad\"/><from><who/>"
                                            "<user boxId=\"1\" dbId=\"1\" colour=\"red\"/></from></data></description>",
         true, "im", "im/1899/00/4294967295/", ".txt", "1:user 1/1  []"},
        {"very_long_name", "<data type=\"im\"><from><user boxId=\"1\" dbId=\"1\" name=\"" + long_name + "\"/></from></data>",
         true, "im", "im/1899/00/4294967295/", ".txt", "1:user 1/1 " + long_name + " []"},
        // Invalid documents.
        {"user_without_db_id", WriterDocument("callrec", kTime, "<user boxId=\"1\"/>", {}, ""), false},
        {"group_without_box_id", "<data type=\"im\"><to><group dbId=\"1\" name=\"G\"/></to></data>", false},
        {"seconds_60", "<data type=\"im\"><timestamp sec=\"60\"/></data>", false},
        {"no_type", "<description><data><from><external/></from></data></description>", false},
        {"type_leaves_root", "<data type=\"../../etc\"/>", false},
        {"type_with_slash", "<data type=\"callrec/x\"/>", false},
        {"type_with_backslash", "<data type=\"callrec\\x\"/>", false},
        {"type_dot_dot", "<data type=\"..\"/>", false},
        {"type_dot", "<data type=\".\"/>", false},
        {"not_well_formed", "<data type=\"im\"><from><user boxId=\"1\" dbId=\"1\"></from></data>", false},
        {"truncated", WriterDocument("im", kTime, kUser, {}, "").substr(0, 150), false},
        {"truncated_in_attribute", "<data type=\"im\"><from><external address=\"ab", false},
        {"garbage_after_root", "<data type=\"im\"/><data type=\"vm\"/>", false},
        {"undefined_entity", "<data type=\"im&nope;\"/>", false},
        {"binary", std::string("\x00\xff\xfe<data", 7), false},
        {"entity_expansion", laughs, false},
    };
}

// Each row runs on a fresh fixture object, with its own LibCGlobalInit and LibCGlobalDone around
// it.
class DescriptionTable : public db_test::Runtime_Fixture, public ::testing::WithParamInterface<DocumentCase> {};

TEST_P(DescriptionTable, ParsesToTheExpectedValues)
{
    const DocumentCase& c = GetParam();
    DescriptionParser p(Write("d.descr", c.xml).c_str());
    // A wrong result ends the test here, so the getters below are read only after a successful
    // parse. Nothing is checked about their values after a failed one.
    ASSERT_EQ(p.Parse(), c.valid);
    if (!c.valid)
        return;
    EXPECT_EQ(p.GetType(), c.type);
    EXPECT_EQ(std::string(p.GetRelativeDirectory().c_str()), c.directory);
    EXPECT_EQ(std::string(p.GetFileExtension().c_str()), c.extension);
    EXPECT_EQ(Parties(p), c.parties);
    // Rows that leave out these two values still check them against 0, so a value invented by the
    // parser would show up.
    EXPECT_EQ(p.GetCallInfo().call_id, c.call_id);
    EXPECT_EQ(p.GetCallInfo().duration, c.duration);
}

// The last argument names each test after its row instead of its index, so a row can be picked by
// filter and keeps its name when others are inserted.
INSTANTIATE_TEST_SUITE_P(Documents, DescriptionTable, ::testing::ValuesIn(DocumentCases()),
                         [](const auto& info) { return std::string(info.param.name); });

using Description = db_test::Runtime_Fixture;

TEST_F(Description, WriterFieldsReadBack)
{
    // The id is built from known parts: 1 * 2^38 + 0x2A * 2^30 + 0x12345 = 319975138117. The text
    // form checked below shows them again in hexadecimal, with the call as eight digits split
    // 00012-345.
    const std::string path = Write("w.descr", WriterDocument("callrec", "<timestamp year=\"1970\" month=\"1\" day=\"1\" "
                                                                        "hour=\"0\" min=\"0\" sec=\"0\"/>",
                                                             kUser, {}, "<info id=\"319975138117\" duration=\"35\" format=\"tiff\"/>"));
    DescriptionParser p(path.c_str());
    ASSERT_TRUE(p.Parse());
    const std::tm& t = p.GetTimestamp();
    // The fields follow the tm conventions: years count from 1900 and months from 0, so 1970 and
    // month 1 become 70 and 0, while the day stays 1.
    EXPECT_EQ(t.tm_year, 70);
    EXPECT_EQ(t.tm_mon, 0);
    EXPECT_EQ(t.tm_mday, 1);
    EXPECT_EQ(t.tm_hour, 0);
    EXPECT_EQ(t.tm_min, 0);
    EXPECT_EQ(t.tm_sec, 0);
    // Weekday and day of the year are not worked out from the date; for 1 January 1970 they would
    // be 4 and 0. Code that needs them must compute them itself.
    EXPECT_EQ(t.tm_wday, -1);
    EXPECT_EQ(t.tm_yday, -1);
    EXPECT_EQ(t.tm_isdst, -1);
    EXPECT_EQ(p.GetVersion(), "1.0");
    // Box 1, field 0x2A, call 0x12345.
    EXPECT_EQ(p.GetCallInfo().call_id_text, "XXXX1-2A-00012-345");
    // The format "tiff" is recorded as 1 even for a callrec, whose file extension does not depend
    // on it.
    EXPECT_EQ(p.GetCallInfo().fax_format, 1);
}

TEST_F(Description, FilesThatCannotBeReadGiveFalse)
{
    const std::string empty = Write("empty.descr", "");
    // The attribute value alone fills kMaxFileSize and the markup pushes the file past it. The
    // document is otherwise well formed, so its size is what makes it fail.
    const std::string big = Write("big.descr", "<data type=\"im\" x=\"" + std::string(DescriptionParser::kMaxFileSize, 'x') + "\"/>");
    // The third path is never created and the last is the folder itself, so a failed open and a
    // directory are covered too.
    for (const std::string& path : {empty, big, folder / "missing.descr", folder.path()}) {
        DescriptionParser p(path.c_str());
        EXPECT_FALSE(p.Parse()) << path;
        EXPECT_EQ(p.GetParticipants().size(), 0u);
    }
}

// Small descriptions are read into memory, larger ones mapped: both read the
// same document, up to the last byte.
TEST_F(Description, DocumentsEitherSideOfTheReadLimitReadAlike)
{
    const std::string document = WriterDocument("fax", kTime, kUser, {kUser}, "<info id=\"5\" format=\"pdf\"/>");
    // The comment marks add 7 characters. The three texts are therefore just the document, one of
    // exactly kReadLimit bytes, and one above the limit. The subtraction is unsigned, so the
    // document plus 7 must not exceed kReadLimit.
    for (size_t padding : {size_t(0), MappedFile::kReadLimit - document.size() - 7, MappedFile::kReadLimit}) {
        SCOPED_TRACE(padding);
        // The comment ends the document, so a read cut short fails to parse.
        const std::string text = document + "<!--" + std::string(padding, 'p') + "-->";
        DescriptionParser p(Write("d.descr", text).c_str());
        ASSERT_TRUE(p.Parse());
        // The same user is sender and receiver and counts twice: parties are not merged.
        EXPECT_EQ(p.GetParticipants().size(), 2u);
        EXPECT_EQ(std::string(p.GetFileExtension().c_str()), ".pdf");
    }
}

TEST_F(Description, ASecondParseStartsAfresh)
{
    const std::string path =
        Write("d.descr", WriterDocument("fax", kTime, kUser, {kUser}, "<info id=\"5\" format=\"pdf\"/>"));
    DescriptionParser p(path.c_str());
    ASSERT_TRUE(p.Parse());
    // Parsing the same file again must replace the parties; adding to them would give 4 instead of
    // 2.
    ASSERT_TRUE(p.Parse());
    EXPECT_EQ(p.GetParticipants().size(), 2u);
    // The file is overwritten under the same path, so the existing parser reads new content on its
    // next Parse().
    Write("d.descr", "<data type=\"fax\"/>");
    ASSERT_TRUE(p.Parse());
    // This document has no parties, info or description element, so anything left from the earlier
    // one would show: two parties, call id 5, .pdf or version 1.0.
    EXPECT_EQ(p.GetParticipants().size(), 0u);
    EXPECT_EQ(p.GetCallInfo().call_id, 0);
    EXPECT_EQ(std::string(p.GetFileExtension().c_str()), ".tif");
    EXPECT_EQ(p.GetVersion(), "");
}

} // namespace
