// The self-test record source: its answers directly, a client against the
// simulated QV system serving it (twenty records, then none; a connection
// cut before a confirmation brings the same number again), and an archiving
// thread that archives the twenty messages from it with no script at all.
#include <chrono>
#include <thread>

#include "archiving_test_util.h"
#include "engine/archiving/diruzidhiving_thread.h"
#include "engine/archiving/vivizuruvod_client.h"
#include "engine/archiving/vivizuruvod_self_test.h"
#include "engine/context/engine_context.h"
#include "engine/database/description_parser.h"
#include "peers/qv_system/fault_relay.h"
#include "support/temp_dir.h"

using namespace archiving_test;
using namespace IPC_DA_External;

namespace {

// The text the source must give for record n, the newline at the end included: message(3) ends in
// "#3\n". Both the direct answers and the stored files are compared with it as a whole.
std::string message(int n) { return "Self test enabled! This is a text instant message #" + std::to_string(n) + "\n"; }

std::string bytes(const vuro_bytes& b) { return std::string(reinterpret_cast<const char*>(b.data), b.length); }

// Checks a self-test description as the archive reads it: an "im" record of
// about now, no info, the sender group {0,0} named by its address with the
// agent "src_name", and the receiver "2001".
void check_description(const std::string& path, const std::string& text, time_t before, time_t after)
{
    // These checks look at the raw text, so tabs and the order of attributes count too; the parsed
    // checks further down see values only.
    EXPECT_EQ(text.find("<info"), std::string::npos);
    EXPECT_NE(text.find("\t\t\t<group boxId=\"0\" dbId=\"0\" name=\"\" agentname=\"src_name\" address=\"2000\"/>\n"),
              std::string::npos);
    EXPECT_NE(text.find("\t\t\t<external name=\"dest_name\" address=\"2001\"/>\n"), std::string::npos);
    DescriptionParser parser(VIZ_String(path.c_str()));
    // A failed ASSERT leaves this function only; the caller goes on with its next record.
    ASSERT_TRUE(parser.Parse()) << text;
    EXPECT_STREQ(parser.GetType().c_str(), "im");
    EXPECT_STREQ(parser.GetFileExtension().c_str(), ".txt");
    std::tm t = parser.GetTimestamp();
    // timegm reads the fields as UTC, so a description written in local time would fall outside
    // the bounds wherever the two differ. The bounds are whole seconds and inclusive, as a record
    // may be made in the very second of before or after.
    const time_t when = timegm(&t);
    EXPECT_LE(before, when);
    EXPECT_LE(when, after);
    // Has to stop here on a wrong count, since the two participants are then taken by index.
    ASSERT_EQ(parser.GetParticipants().size(), 2u);
    auto* g = dynamic_cast<const GroupParticipant*>(parser.GetParticipants()[0]);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->role, 1);
    // The group's name attribute is empty in the text; the parsed name is the address instead.
    EXPECT_STREQ(g->name.c_str(), "2000");
    EXPECT_STREQ(g->agent_name.c_str(), "src_name");
    auto* e = dynamic_cast<const ExternalParticipant*>(parser.GetParticipants()[1]);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->role, 0);
    EXPECT_STREQ(e->address.c_str(), "2001");
}

// The numbers of the stored records in file order and each description
// checked; the Download folder must hold data and description pairs only.
std::vector<int> stored_messages(const std::string& download, time_t before, time_t after)
{
    std::vector<int> numbers;
    const std::vector<std::string> names = list_folder(download);
    // list_folder sorts, and a name sorts ahead of the same name with ".tmpdescr" added, so each
    // data file is followed by its description. A last name without a partner is not read here;
    // the parity check after the loop reports it.
    for (size_t i = 0; i + 1 < names.size(); i += 2) {
        EXPECT_EQ(names[i + 1], names[i] + ".tmpdescr");
        const std::string text = read_file(download + "/" + names[i]);
        const std::string prefix = "Self test enabled! This is a text instant message #";
        EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
        numbers.push_back(std::atoi(text.c_str() + prefix.size()));
        // atoi stops at the first character that is no digit, so "#12\n" and "#12x" both give 12.
        // Building the message again from the number catches a wrong ending.
        EXPECT_EQ(text, message(numbers.back()));
        const std::string path = download + "/" + names[i + 1];
        check_description(path, read_file(path), before, after);
    }
    EXPECT_EQ(names.size() % 2, 0u);
    return numbers;
}

// The expected numbers 0 to n - 1. Comparing whole vectors also finds a gap, a repeated record or
// a wrong order.
std::vector<int> zero_to(int n)
{
    std::vector<int> v;
    for (int i = 0; i < n; ++i)
        v.push_back(i);
    return v;
}

TEST_F(Archiving_Fixture, SelfTestSourceAnswers)
{
    ViviZuruvodSelfTestPool pool;
    ViviZuruvodSelfTest* source = pool.Next();
    EXPECT_EQ(pool.Next(), source); // one source, used in turn
    auto* im = dynamic_cast<ViviZuruvodSelfTestIm*>(source);
    ASSERT_NE(im, nullptr);

    VURO_Value<t_da_login_rsp> login;
    t_da_login request{};
    // The request is all zeros, with no account filled in, and is still accepted.
    im->Login(&login.value, &request);
    EXPECT_EQ(login.value.result, 0);

    Temp_Folder folder("qva_selftest");
    for (int n = 0; n < ViviZuruvodSelfTestIm::record_count; ++n) {
        SCOPED_TRACE(n);
        // Unconfirmed, the same record comes again.
        for (int again = 0; again < 2; ++again) {
            const time_t before = time(nullptr);
            VURO_Value<t_da_get_rsp> answer;
            // Type 7 is asked for and the answer carries type 0: the source does not echo the
            // requested type.
            im->GetRecord(&answer.value, t_da_data_type(7));
            const time_t after = time(nullptr);
            EXPECT_EQ(answer.value.result, 0);
            EXPECT_EQ(int(answer.value.type), 0);
            EXPECT_LE(before, answer.value.time);
            EXPECT_LE(answer.value.time, after);
            EXPECT_EQ(answer.value.first_block.result, 0);
            EXPECT_FALSE(answer.value.first_block.more);
            EXPECT_EQ(bytes(answer.value.first_block.data), message(n));
            // The parser reads from a path, so the description goes through a file. The first and
            // the last record stand for the rest.
            if (n == 0 || n == 19) {
                const std::string path = folder / "d.tmpdescr";
                write_file(path, bytes(answer.value.description));
                check_description(path, bytes(answer.value.description), before, after);
            }
        }
        VURO_Value<t_da_read_rsp> read;
        // ReadData gives the current record's text, although the first block already held all of
        // it. It has to come before ConfirmRecord, after which the loop expects number n + 1.
        im->ReadData(&read.value);
        EXPECT_EQ(bytes(read.value.data), message(n));
        im->ConfirmRecord();
    }
    VURO_Value<t_da_get_rsp> none;
    im->GetRecord(&none.value, t_da_data_type(0));
    // Running out is an ordinary answer with result 1 and an empty description, and it leaves the
    // served count at 20.
    EXPECT_EQ(none.value.result, 1);
    EXPECT_EQ(none.value.description.length, 0u);
    EXPECT_EQ(im->served(), 20);
}

// Gives "none" if 100 downloads pass without a failure, so a source that never ran out would show
// up as a wrong kind and not as an endless test.
std::string download_all(int n, const std::string& root) { return download_until_failure(n, root).kind; }

TEST_F(Archiving_Fixture, ClientStoresTwentySelfTestRecords)
{
    Temp_Folder folder("qva_selftest");
    const time_t before = time(nullptr);
    Qv qv(120);
    qv.app.use_self_test_source();
    qv.serve();
    EXPECT_EQ(download_all(120, folder.path()), "IDCNoData");
    // A new connection finds the count kept: still no record.
    EXPECT_EQ(download_all(120, folder.path()), "IDCNoData");
    EXPECT_EQ(stored_messages(folder / "Download", before, time(nullptr)), zero_to(20));
    // Numbers start at 0, so the twentieth record leaves 19; the second run, which got no record,
    // has not moved it.
    EXPECT_EQ(read_counter(folder / "Download.counter"), 19);
}

TEST_F(Archiving_Fixture, CutBeforeConfirmationBringsTheSameRecordAgain)
{
    Temp_Folder folder("qva_selftest");
    const time_t before = time(nullptr);
    Qv qv(121);
    qv.app.use_self_test_source();
    // Started in two steps instead of by qv.serve(), because the port that the application serves
    // on is needed for the relay.
    qv.sim.start();
    const uint16_t port = qv.app.serve(0, false);
    // The login answer passes; the connection is cut inside the first
    // GetRecord answer, so record #0 is neither stored nor confirmed.
    Fault_Relay::Options cut;
    cut.cut_after = 200;
    {
        Fault_Relay relay(address(121), 0, address(121), port, cut);
        // The client finds the application through this entry, so it now connects to the relay,
        // which passes the bytes on to the real port.
        qv.sim.set_entry(AT_VIVIZURUVOD, relay.port());
        EXPECT_EQ(download_all(121, folder.path()), "VURO_Communication_Error");
        // Shows that the client did reach the relay; a connection that was never made could end in
        // a communication error as well.
        EXPECT_GE(relay.accepted(), 1u);
    }
    // No partial download may stay behind. list_folder gives the same empty list for a missing
    // folder and leaves out confirmation notes.
    EXPECT_EQ(list_folder(folder / "Download"), std::vector<std::string>{});
    qv.sim.set_entry(AT_VIVIZURUVOD, port);
    EXPECT_EQ(download_all(121, folder.path()), "IDCNoData");
    // The list starting at 0 shows that the cut answer did not use up record #0.
    EXPECT_EQ(stored_messages(folder / "Download", before, time(nullptr)), zero_to(20));
}

TEST_F(Archiving_Fixture, ArchivingThreadArchivesTheSelfTestMessages)
{
    Temp_Folder folder("qva_selftest");
    const time_t before = time(nullptr);
    engine_test::Fake_Host host;
    // The engine keeps a pointer to this local host, so it is set before the thread starts and
    // taken back at the end of the test.
    EngineContext::instance()->SetHost(&host);
    Qv qv(122);
    qv.app.use_self_test_source();
    qv.serve();
    DiruZidhivingThread thread(address_text(122).c_str(), "account", kArchivedDataType,
                               StoragePath(folder.path().c_str(), "/", ""), false);
    thread.start();
    const std::string key = address_text(122) + ":da";
    bool waiting = false;
    // The thread does not end when the records run out but reports that it waits, with the number
    // stored in brackets. The poll gives it at least 20 seconds (4000 times 5 ms).
    for (int i = 0; i < 4000 && !waiting; ++i) {
        for (const auto& v : host.values())
            waiting = waiting || (v.key == key && v.value == "Waiting... [20].");
        if (!waiting)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(waiting);
    thread.stop();
    // The count and the folder are read only after the thread is over, so nothing can change them
    // during the checks.
    thread.wait();
    EXPECT_EQ(thread.GetStored(), 20);
    EXPECT_EQ(stored_messages(folder / "Download", before, time(nullptr)), zero_to(20));
    EngineContext::instance()->SetHost(nullptr);
}

} // namespace
