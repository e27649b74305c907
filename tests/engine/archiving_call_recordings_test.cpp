// The call recordings of the simulated QV system: its captures as tshark
// reads them (both directions of the call, the codec's payload type, sound
// checksums, each direction's tone when decoded by sox or ffmpeg), the
// engine's decoder turning each into a WAV file of the call's length with
// both tones in it, and an archiving run against the simulated system with
// the encoding thread and the SQLite index that ends with the messages and
// the recordings in their dated folders.
#include <time.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../database/sqlite_cli.h"
#include "../decoding/decoding_test_util.h"
#include "archiving_test_util.h"
#include "engine/context/engine_context.h"
#include "engine/database/database_manager.h"
#include "engine/decoding/call_recording_decoder.h"
#include "engine/decoding/data_encoding_thread.h"
#include "engine/decoding/record_post_processing.h"
#include "media_rows.h"
#include "peers/qv_system/call_recordings.h"
#include "platform/keys/key_container.h"
#include "support/loopback.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace {

namespace fs = std::filesystem;
using decoding_test::HaveTool;
using decoding_test::RunCommand;
using qv_sim::Call_Codec;
using qv_sim::Call_Codec_Info;

constexpr int kSeconds = 3;
constexpr time_t kStart = 1700000000; // 2023-11-14 22:13:20 UTC

std::string write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// The number after `label` in sox's statistics ("RMS     amplitude:" ...);
// -1 when it is missing.
double sox_stat(const std::string& output, const std::string& label)
{
    const size_t at = output.find(label);
    return at == std::string::npos ? -1 : std::atof(output.c_str() + at + label.size());
}

// The RMS amplitude (full scale 1) of an audio file within a frequency band.
double band_rms(const std::string& file, int low_hz, int high_hz)
{
    const auto r = RunCommand("sox '" + file + "' -n sinc " + std::to_string(low_hz) + "-" + std::to_string(high_hz) +
                              " stat 2>&1");
    return sox_stat(r.output, "RMS     amplitude:");
}

// The decoded length in seconds, by sox.
double duration(const std::string& file) { return std::atof(RunCommand("sox --i -D '" + file + "'").output.c_str()); }

// What a decoded call must sound like: its length, and the caller's and the
// callee's tone (about 0.17 RMS each) with little beside them.
void expect_call_audio(const std::string& wav, double seconds, const std::string& what)
{
    SCOPED_TRACE(what);
    EXPECT_NEAR(duration(wav), seconds, 0.15);
    const double caller = band_rms(wav, qv_sim::kCallerHz - 60, qv_sim::kCallerHz + 60);
    const double callee = band_rms(wav, qv_sim::kCalleeHz - 60, qv_sim::kCalleeHz + 60);
    const double elsewhere = band_rms(wav, 2000, 3800);
    EXPECT_GT(caller, 0.10);
    EXPECT_LT(caller, 0.25);
    EXPECT_GT(callee, 0.10);
    EXPECT_LT(callee, 0.25);
    EXPECT_LT(elsewhere, 0.04);
}

class Call_Recordings : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* tool : {"tshark", "sox"})
            if (!HaveTool(tool))
                GTEST_SKIP() << tool << " is not installed";
    }
    Temp_Folder folder_{"qv_callrec"};
};

// One line per packet: source, destination, ports, payload type, SSRC, IP
// length; malformed packets and bad checksums counted apart. The calls in
// every codec go into one capture, one after the other, so that one tshark
// run reads every field of them all; the calls are told apart here by their
// payload type, and the directions by their ports.
TEST_F(Call_Recordings, TsharkSeesBothDirectionsInTheirCodec)
{
    // A pcap file is its 24-byte file header and then its packets: the
    // captures share one header (raw IP, the same snap length), so the
    // packets of the later ones follow the first one's.
    constexpr size_t kFileHeader = 24;
    std::string calls;
    time_t start = kStart;
    for (const Call_Codec_Info& codec : qv_sim::call_codecs()) {
        const std::string capture = qv_sim::make_call_capture(codec.codec, kSeconds, start);
        ASSERT_GT(capture.size(), kFileHeader);
        if (calls.empty())
            calls = capture;
        else {
            ASSERT_EQ(capture.compare(0, kFileHeader, calls, 0, kFileHeader), 0) << codec.name;
            calls.append(capture, kFileHeader);
        }
        start += 2 * kSeconds;
    }
    const std::string file = write_file(folder_ / "calls.pcap", calls);
    // Fields 0-6 name the flow, 7 and 8 say whether the packet is
    // malformed and the severities of its expert notes (bad checksums
    // among them), 9 is the RTP payload in hex.
    const auto packets = RunCommand("tshark -r '" + file + "' -d udp.port==" + std::to_string(qv_sim::kCallerPort) +
                                    ",rtp -o ip.check_checksum:TRUE -o udp.check_checksum:TRUE -T fields "
                                    "-E separator=/t -e ip.src -e udp.srcport -e ip.dst -e udp.dstport -e rtp.p_type "
                                    "-e rtp.ssrc -e ip.len -e _ws.malformed -e _ws.expert.severity -e rtp.payload "
                                    "2>/dev/null");
    ASSERT_EQ(packets.status, 0) << packets.output;
    std::map<std::string, int> flows;
    std::map<std::string, std::string> payloads; // by payload type and source port, "0/40000"
    std::string bad;
    std::istringstream lines(packets.output);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::istringstream cells(line);
        for (std::string cell; std::getline(cells, cell, '\t');)
            fields.push_back(cell);
        fields.resize(10);
        std::string flow = fields[0];
        for (int i = 1; i < 7; ++i)
            flow += "," + fields[i];
        ++flows[flow];
        // Severities at or above a warning (PI_WARN, 0x00600000).
        bool warned = !fields[7].empty();
        std::istringstream severities(fields[8]);
        for (std::string severity; std::getline(severities, severity, ',');)
            warned |= std::strtoul(severity.c_str(), nullptr, 0) >= 0x00600000;
        if (warned)
            bad += line + "\n";
        std::string& bytes = payloads[fields[4] + "/" + fields[1]];
        const std::string& hex = fields[9];
        for (size_t i = 0; i + 1 < hex.size(); i += 2) {
            if (hex[i] == ':')
                ++i;
            bytes += char(std::stoi(hex.substr(i, 2), nullptr, 16));
        }
    }
    std::map<std::string, int> expected;
    for (const Call_Codec_Info& codec : qv_sim::call_codecs()) {
        const int ip_length = 20 + 8 + 12 + (codec.codec == Call_Codec::g729 ? 20 : 160);
        const std::string tail = "," + std::to_string(codec.payload_type) + ",";
        expected["192.0.2.10,40000,192.0.2.20,50000" + tail + "0x5ec0c001," + std::to_string(ip_length)] = kSeconds * 50;
        expected["192.0.2.20,50000,192.0.2.10,40000" + tail + "0x5ec0c002," + std::to_string(ip_length)] = kSeconds * 50;
    }
    EXPECT_EQ(flows, expected);
    EXPECT_EQ(bad, "");

    // Each direction of each call on its own, decoded by tools of their
    // own: its tone.
    for (const Call_Codec_Info& codec : qv_sim::call_codecs()) {
        SCOPED_TRACE(codec.name);
        for (auto [port, hz] : {std::pair{qv_sim::kCallerPort, qv_sim::kCallerHz}, {qv_sim::kCalleePort, qv_sim::kCalleeHz}}) {
            const std::string raw = folder_ / (std::string(codec.name) + std::to_string(port) + ".raw");
            const std::string& direction = payloads[std::to_string(codec.payload_type) + "/" + std::to_string(port)];
            ASSERT_EQ(direction.size(), size_t(kSeconds * 50 * (codec.codec == Call_Codec::g729 ? 20 : 160)));
            write_file(raw, direction);
            std::string stat;
            if (codec.codec == Call_Codec::g729) {
                if (!HaveTool("ffmpeg"))
                    continue;
                stat = RunCommand("ffmpeg -v error -f g729 -i '" + raw + "' -f wav - | sox -t wav - -n stat 2>&1").output;
            } else {
                stat = RunCommand(std::string("sox -t ") + (codec.codec == Call_Codec::pcmu ? "ul" : "al") +
                                  " -r 8000 -c 1 '" + raw + "' -n stat 2>&1")
                           .output;
            }
            EXPECT_NEAR(sox_stat(stat, "Rough   frequency:"), hz, hz * 0.05) << stat;
            EXPECT_NEAR(sox_stat(stat, "RMS     amplitude:"), 0.17, 0.05) << stat;
        }
    }
}

TEST_F(Call_Recordings, DecoderMakesAWavOfTheCallWithBothVoices)
{
    for (const Call_Codec_Info& codec : qv_sim::call_codecs()) {
        const std::string capture =
            write_file(folder_ / (std::string(codec.name) + ".pcap"), qv_sim::make_call_capture(codec.codec, kSeconds, kStart));
        const std::string wav = folder_ / (std::string(codec.name) + ".wav");
        DecodeCallRecording(capture.c_str(), wav.c_str(), false, 0, 0);
        expect_call_audio(wav, kSeconds, codec.name);
    }
}

// The simulated system serves the twenty self-test messages, then a call in
// each codec; an archiving thread downloads them and the encoding thread
// with its decode workers moves them into dated folders and indexes them.
class Call_Recordings_Archived : public archiving_test::Archiving_Fixture {
protected:
    void SetUp() override
    {
        Archiving_Fixture::SetUp();
        for (const char* tool : {"sqlite3", "sox"})
            if (!HaveTool(tool))
                GTEST_SKIP() << tool << " is not installed";
        ::setenv(platform::keys::kKeyDirectoryEnv, (folder_ / "keys").c_str(), 1);
        fs::create_directories(folder_ / "keys");
        fs::create_directories(folder_ / "db");
        fs::create_directories(folder_ / "st/Download");
        ViviZuruvodParams entry;
        entry.storage_root = folder_.path();
        entry.storage_path = "/st/";
        settings_.GetArchives().push_back(entry);
        settings_.db_root = folder_.path() + "/";
        settings_.db_path = "db/";
        settings_file_ = folder_ / "config.bini";
        ASSERT_TRUE(settings_.Save(settings_file_, kSettingsContainerName));
        EngineContext::instance()->SetHost(&host_);
        EngineContext::instance()->AttachDecodeQueue(std::make_shared<DecodeQueue>(RecordPostProcessingJob()));
    }

    void TearDown() override
    {
        for (VIZ_Thread* t : {static_cast<VIZ_Thread*>(archiving_.get()), static_cast<VIZ_Thread*>(encoding_.get())})
            if (t) {
                t->stop();
                EngineContext::instance()->GetRecordEvent().signal();
                t->wait();
            }
        archiving_.reset();
        encoding_.reset();
        if (DecodeQueue* queue = EngineContext::instance()->GetDecodeQueue())
            queue->Stop();
        DataBaseManager::instance()->Stop();
        EngineContext::instance()->SetHost(nullptr);
        ::unsetenv(platform::keys::kKeyDirectoryEnv);
        Archiving_Fixture::TearDown();
    }

    Temp_Folder folder_{"qv_callrec_run"};
    std::string settings_file_;
    ViviZuruvodSettings settings_;
    engine_test::Fake_Host host_;
    std::unique_ptr<DiruZidhivingThread> archiving_;
    std::unique_ptr<DataEncodingThread> encoding_;
};

TEST_F(Call_Recordings_Archived, MessagesAndCallsEndDatedAndIndexed)
{
    const uint32_t address = fixed_port_address(7100, 81, 140);
    Qv_System_Sim sim(address);
    Qv_Archive_App app(sim);
    app.use_self_test_source();
    const time_t start = time(nullptr);
    for (Qv_Archive_App::Record& r : qv_sim::make_call_records(kSeconds, start))
        app.add_record(std::move(r));
    sim.start();
    app.serve();

    archiving_ = std::make_unique<DiruZidhivingThread>(address_text(address).c_str(), "account", kArchivedDataType,
                                                       StoragePath(folder_.path().c_str(), "/st/", ""), false);
    EncodingThreadOptions options;
    options.settings_file = settings_file_;
    options.pass_wait_ms = 500;
    encoding_ = std::make_unique<DataEncodingThread>(&settings_, DataBaseManagerIndex(), options);
    archiving_->start();
    encoding_->start();

    const int records = ViviZuruvodSelfTestIm::record_count + int(qv_sim::call_codecs().size());
    ASSERT_TRUE(wait_until([&] { return engine_test::media_rows() == records; }, std::chrono::seconds(60))) << "rows: " << engine_test::media_rows();
    const engine_test::Fake_Host::Value waiting{"status", address_text(address) + ":da",
                                                "Waiting... [" + std::to_string(records) + "]."};
    EXPECT_TRUE(wait_until([&] {
        const auto values = host_.values();
        return std::find(values.begin(), values.end(), waiting) != values.end();
    }));

    char day[16];
    tm t{};
    gmtime_r(&start, &t);
    strftime(day, sizeof day, "%Y/%m/%d/", &t);
    const std::string calls = folder_ / ("st/callrec/" + std::string(day));
    std::vector<std::string> expected;
    for (size_t i = 0; i < qv_sim::call_codecs().size(); ++i) {
        const std::string number = "00000000000" + std::to_string(i);
        expected.push_back(number + ".descr");
        expected.push_back(number + ".wav");
    }
    expected.push_back(".counter");
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> names = archiving_test::list_folder(calls);
    EXPECT_EQ(names, expected);
    // The calls come in the order of the codecs.
    for (size_t i = 0; i < qv_sim::call_codecs().size(); ++i)
        expect_call_audio(calls + "00000000000" + std::to_string(i) + ".wav", kSeconds,
                          qv_sim::call_codecs()[i].name);
    // The messages are stamped when served (a day of their own at midnight).
    int messages = 0;
    for (const auto& e : fs::recursive_directory_iterator(folder_ / "st/im"))
        messages += e.path().extension() == ".txt" && fs::exists(fs::path(e.path()).replace_extension(".descr"));
    EXPECT_EQ(messages, ViviZuruvodSelfTestIm::record_count);
    // Nothing stays in Download once the workers are idle (their spare save
    // descriptors go after a second without work).
    EXPECT_TRUE(wait_until([&] { return archiving_test::list_folder(folder_ / "st/Download").empty(); }))
        << ::testing::PrintToString(archiving_test::list_folder(folder_ / "st/Download"));
    EXPECT_EQ(db_test::Sqlite3(folder_ / "db/archive.db", "select count(*) from media where FILENAME like '" + calls + "%.wav';"),
              "3\n");
}

} // namespace
