// The call-associated data reader over a table of data files, with a
// receiver that records each value it is handed (and may fail on one).
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/db_test_util.h"
#include "engine/database/cad_description_parser.h"
#include "engine/odbc/db_exception.h"

namespace {

// Runs the call-associated data parser over small data files and compares the values it hands out.
// Recording_Receiver turns each AddCad call into one line of text, and CadTable passes each
// CadCase from a written file through the parser to the receiver, checking Parse's result and the
// recorded lines separately. Both checks are needed because a parse that returns false may already
// have delivered values. The remaining tests cover unreadable files and the text form of the call
// id.
class Recording_Receiver : public CadDescriptionParser::AddCallbackInterface {
public:
    // The value number (1-based) at which AddCad throws; 0 never.
    int fail_at = 0;
    std::vector<std::string> values;

    void AddCad(int64_t media_id, const VIZ_String& call_id, const VIZ_String& name, const VIZ_String& value,
                const VIZ_String& description) override
    {
        // Counts the value about to arrive: with fail_at 2 the first is stored and the second
        // throws before it is stored. The count starts at 1, so 0 matches no value.
        if (int(values.size()) + 1 == fail_at)
            throw DB_Exception(2, "insert failed");
        values.push_back(std::to_string(media_id) + " " + call_id.c_str() + " " + name.c_str() + "=" +
                         value.c_str() + " (" + description.c_str() + ")");
    }
};

// When fail_at is set, Parse throws and result is not looked at. It stands last with a default so
// that the other rows can leave it out.
struct CadCase {
    const char* name;
    std::string file;
    bool result;
    std::vector<std::string> values;
    int fail_at = 0;
};

// GoogleTest finds this by argument lookup and prints the name on a failure instead of the raw
// bytes of the struct.
void PrintTo(const CadCase& c, std::ostream* os) { *os << c.name; }

// Call id 0 has the text "XXXXX-00-00000-000".
std::string V(const std::string& rest) { return "7 XXXXX-00-00000-000 " + rest; }

std::vector<CadCase> CadCases()
{
    const std::string three = "<record name=\"a\" type=\"string\" value=\"1\" description=\"first\"/>\n"
                              "<record name=\"b\" type=\"string\" value=\"2\" description=\"second\"/>\n"
                              "<record name=\"c\" type=\"int\" value=\"3\" description=\"third\"/>";
    // The type is not passed to AddCad, so a row shows its effect only through the result: with no
    // type in the whole file Parse gives false, although a=1 was delivered. In the row where b
    // lacks type and description, b is delivered with the description d of the record before it.
    return {
        {"three_records_in_order", three, true, {V("a=1 (first)"), V("b=2 (second)"), V("c=3 (third)")}},
        {"nested_record_delivers_nothing_itself",
         "<record name=\"a\" type=\"t\" value=\"1\"><record name=\"b\" type=\"t\" value=\"2\"/></record>",
         true,
         {V("a=1 ()")}},
        {"missing_attributes_repeat_the_previous",
         "<record name=\"a\" type=\"t\" value=\"1\" description=\"d\"/><record name=\"b\" value=\"2\"/>",
         true,
         {V("a=1 (d)"), V("b=2 (d)")}},
        {"same_name_twice", "<record name=\"a\" type=\"t\" value=\"1\"/><record name=\"a\" type=\"t\" value=\"2\"/>", true, {V("a=1 ()"), V("a=2 ()")}},
        {"last_record_without_type", "<record name=\"a\" value=\"1\"/>", false, {V("a=1 ()")}},
        {"escapes_and_utf8", "<record name=\"&lt;n&gt;\" type=\"t\" value=\"\xC3\xA4&amp;\"/>", true, {V("<n>=\xC3\xA4& ()")}},
        {"trailing_junk_keeps_earlier_values", three + "\n</junk>", true, {V("a=1 (first)"), V("b=2 (second)"), V("c=3 (third)")}},
        {"declaration_inside_the_file", "<?xml version=\"1.0\"?><record name=\"a\" type=\"t\" value=\"1\"/>", false, {}},
        {"base_inside_the_file", "<base><record name=\"a\" type=\"t\" value=\"1\"/></base>", false, {}},
        {"other_elements_ignored", "<value name=\"x\" type=\"t\"/><record name=\"a\" type=\"t\" value=\"1\"><x name=\"y\"/></record>", true, {V("a=1 ()")}},
        {"text_between_records", "hello <record name=\"a\" type=\"t\" value=\"1\"/> world", true, {V("a=1 ()")}},
        {"receiver_fails_on_the_second", three, false, {V("a=1 (first)")}, 2},
        {"truncated_record", "<record name=\"a\" type=\"t\" value=\"1\"/><record name=\"b\" ty", true, {V("a=1 ()")}},
        {"very_long_value", "<record name=\"a\" type=\"t\" value=\"" + std::string(100000, 'v') + "\"/>", true, {V("a=" + std::string(100000, 'v') + " ()")}},
    };
}

class CadTable : public db_test::Runtime_Fixture, public ::testing::WithParamInterface<CadCase> {};

TEST_P(CadTable, DeliversTheValues)
{
    const CadCase& c = GetParam();
    Recording_Receiver receiver;
    receiver.fail_at = c.fail_at;
    // Media id 7 and call id 0 produce the prefix that V puts before each expected line.
    CadDescriptionParser p(7, 0, Write("f.dat", c.file).c_str(), &receiver);
    // A receiver's database failure reaches the caller, whose record must
    // not be kept without its values.
    if (c.fail_at)
        EXPECT_THROW(p.Parse(), DB_Exception);
    else
        EXPECT_EQ(p.Parse(), c.result);
    // Holds after a throw as well: values delivered before the failure stay with the receiver.
    EXPECT_EQ(receiver.values, c.values);
}

INSTANTIATE_TEST_SUITE_P(Files, CadTable, ::testing::ValuesIn(CadCases()),
                         [](const auto& info) { return std::string(info.param.name); });

using Cad = db_test::Runtime_Fixture;

TEST_F(Cad, FilesThatCannotBeReadDeliverNothing)
{
    // The value alone has kMaxFileSize characters, so the markup around it takes the file over the
    // limit.
    const std::string big =
        Write("big.dat", "<record name=\"a\" type=\"t\" value=\"" + std::string(CadDescriptionParser::kMaxFileSize, 'v') + "\"/>");
    for (const std::string& path : {Write("empty.dat", ""), big, folder / "missing.dat"}) {
        Recording_Receiver receiver;
        CadDescriptionParser p(1, 1, path.c_str(), &receiver);
        EXPECT_FALSE(p.Parse()) << path;
        EXPECT_TRUE(receiver.values.empty()) << path;
    }
}

TEST_F(Cad, ValuesCarryTheRecordsCallIdText)
{
    Recording_Receiver receiver;
    // Box 1, field 0x2A, call 0x12345.
    CadDescriptionParser p(-5, 319975138117, Write("f.dat", "<record name=\"n\" type=\"t\" value=\"v\"/>").c_str(),
                           &receiver);
    EXPECT_TRUE(p.Parse());
    // 319975138117 is 1 * 2^38 + 0x2A * 2^30 + 0x12345, that is box, field and call. The call is
    // written as eight hex digits, 00012345, split 00012-345. The negative media id arrives
    // unchanged.
    EXPECT_EQ(receiver.values, std::vector<std::string>{"-5 XXXX1-2A-00012-345 n=v ()"});
}

} // namespace
