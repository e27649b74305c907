// qv_system: a simulated QV system as a process of its own, for tests that
// need to kill and restart a QV system, and for trying the archiver by hand.
//
//   qv_system --address 127.0.0.N [--sc-port P] [--state S]
//             [--app TYPE[=PORT]]... [--entry TYPE=PORT]... [--self-test PORT]
//             [--recordings SECONDS] [--switched-call SECONDS]
//             [--messages N] [--large BYTES] [--dump-dir FOLDER]
//
// --app serves an application of that type (port 0 or none: a free port)
// and registers it; --entry only writes a registration entry; --self-test
// serves the archive application (type 52, port 0: a free port) over the
// engine's self-test record source: twenty instant messages. --recordings
// (with --self-test) has the archive application serve, after them, three
// recorded calls of that many seconds (1..600), made at the start: RTP
// captures of both directions in G.711 mu-law, G.711 A-law and G.729, each
// with its "callrec" description (see call_recordings.h). --switched-call
// (with --self-test) serves, before those, a recorded call of that many
// seconds (2..600) in G.711 mu-law for its first second and payload type 9
// (G.722) after it: a call of which the archiver decodes only the first
// second and keeps the capture. It is dated 2026-12-14 12:00 UTC, a day of
// no other record, and is the first call served, so that it is the only
// record of its dated folder and no capture of another call was there for
// the archiver to reuse before it. --messages (with
// --self-test) adds N further instant messages and --large one "fax" record
// of that many bytes (served after the messages), each description with a
// call id of its own, so that every record can be told apart in the
// archive. --self-test-source 0 leaves the twenty self-test messages out
// (only the records of --recordings, --messages and --large are served).
// --dump-dir writes the data of each of those records, before it is
// served, to FOLDER/<its number in serving order>: what an archive of
// them must hold, byte for byte.
// Once every
// server listens, one line goes to standard output:
//   ready <address>:<sc port> [<type>=<port>]...
// and the process serves until SIGTERM or SIGINT; then one more line names
// the records confirmed so far (their numbers in serving order, the
// self-test messages not counted):
//   confirmed <n> <record>...
// and it ends with code 0.
// Bad arguments or a port that cannot be bound end it with code 2.
#include <arpa/inet.h>
#include <signal.h>

#include <fstream>
#include <stdexcept>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "peers/qv_system/call_recordings.h"
#include "peers/qv_system/qv_archive_app.h"
#include "peers/qv_system/qv_system.h"
#include "support/record_description.h"
#include "viz/lib_c_global.h"

namespace {

bool parse_pair(const char* text, int* type, int* port)
{
    char* end = nullptr;
    const long t = std::strtol(text, &end, 10);
    if (end == text || t < 0 || t >= AT_TOTAL)
        return false;
    *type = int(t);
    *port = 0;
    if (*end == '\0')
        return true;
    if (*end != '=')
        return false;
    const char* p = end + 1;
    const long v = std::strtol(p, &end, 10);
    if (end == p || *end != '\0' || v < 0 || v > 65535)
        return false;
    *port = int(v);
    return true;
}

const char kUsage[] = "usage: qv_system --address 127.0.0.N [--sc-port P] [--state S] "
                      "[--app TYPE[=PORT]]... [--entry TYPE=PORT]... [--self-test PORT] "
                      "[--recordings SECONDS]\n";

int usage()
{
    std::fputs(kUsage, stderr);
    return 2;
}

int help()
{
    std::fputs(kUsage, stdout);
    std::fputs("A simulated QV system on a loopback address, for tests and the demonstration.\n"
               "  --address A        its loopback address (127.0.0.0/8)\n"
               "  --sc-port P        port of its system controller (default 7100)\n"
               "  --state S          the state it reports (default 9, running)\n"
               "  --app TYPE[=PORT]  an application of that type, on PORT (0: any)\n"
               "  --entry TYPE=PORT  an application entry announced without a server\n"
               "  --self-test PORT   serve the archive application (the self-test instant messages) on\n"
               "                     PORT (0: any port)\n"
               "  --recordings S     also serve three recorded calls of S seconds (needs --self-test)\n"
               "  --switched-call S  first a call of S seconds that goes on in G.722 after 1 s (needs --self-test)\n"
               "  --dump-dir D       write each record's data to D/<number in serving order>\n"
               "It prints \"ready ADDRESS:PORT ...\" once it serves, and stops on SIGTERM or SIGINT.\n",
               stdout);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    uint32_t address = 0;
    int sc_port = 7100;
    int state = 9;
    std::vector<std::pair<int, int>> apps, entries;
    int self_test_port = -1;
    bool self_test_source = true;
    int recording_seconds = 0;
    int switched_seconds = 0;
    long messages = 0;
    long long large = 0;
    std::string dump_dir;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h")
            return help();
        if (i + 1 >= argc)
            return usage();
        const char* v = argv[++i];
        int type = 0, port = 0;
        if (a == "--address") {
            in_addr in;
            if (inet_aton(v, &in) == 0)
                return usage();
            address = ntohl(in.s_addr);
        } else if (a == "--sc-port") {
            sc_port = std::atoi(v);
        } else if (a == "--state") {
            state = std::atoi(v);
        } else if (a == "--app" && parse_pair(v, &type, &port)) {
            apps.emplace_back(type, port);
        } else if (a == "--entry" && parse_pair(v, &type, &port)) {
            entries.emplace_back(type, port);
        } else if (a == "--self-test" && parse_pair((std::to_string(AT_VIVIZURUVOD) + "=" + v).c_str(), &type, &port)) {
            self_test_port = port;
        } else if (a == "--self-test-source") {
            self_test_source = std::atoi(v) != 0;
        } else if (a == "--recordings") {
            recording_seconds = std::atoi(v);
            if (recording_seconds < 1 || recording_seconds > 600)
                return usage();
        } else if (a == "--switched-call") {
            switched_seconds = std::atoi(v);
            if (switched_seconds < 2 || switched_seconds > 600)
                return usage();
        } else if (a == "--dump-dir") {
            dump_dir = v;
        } else if (a == "--messages") {
            messages = std::atol(v);
            if (messages < 0 || messages > 1000000)
                return usage();
        } else if (a == "--large") {
            large = std::atoll(v);
            if (large < 1 || large > (1LL << 31))
                return usage();
        } else {
            return usage();
        }
    }
    if ((address >> 24) != 127 || sc_port <= 0 || sc_port > 65535 || ((recording_seconds > 0 || switched_seconds > 0 || messages > 0 || large > 0) && self_test_port < 0))
        return usage();

    // Signals are taken by sigwait below; every thread inherits the mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    LibCGlobalInit();
    int rc = 0;
    {
        Qv_System_Sim sim(address, uint16_t(sc_port));
        sim.set_state(state);
        Qv_Archive_App archive(sim);
        size_t added = 0;
        const auto add = [&](Qv_Archive_App::Record r) {
            if (!dump_dir.empty()) {
                std::ofstream out(dump_dir + "/" + std::to_string(added), std::ios::binary);
                out << r.data();
                if (!out.flush())
                    throw std::runtime_error("cannot write into " + dump_dir);
            }
            ++added;
            archive.add_record(std::move(r));
        };
        std::string ready;
        try {
            sim.start();
            for (auto [type, port] : entries)
                sim.set_entry(type, uint16_t(port));
            for (auto [type, port] : apps) {
                const uint16_t got = sim.serve_app(type, {}, uint16_t(port));
                ready += " " + std::to_string(type) + "=" + std::to_string(got);
            }
            if (self_test_port >= 0) {
                if (self_test_source)
                    archive.use_self_test_source();
                if (switched_seconds > 0) {
                    const std::time_t start = 1797249600; // 2026-12-14 12:00 UTC
                    add(qv_sim::make_call_record(qv_sim::make_call_description(switched_seconds, start, 7000),
                                                 qv_sim::make_call_capture(qv_sim::Call_Codec::pcmu, switched_seconds,
                                                                           start, 1)));
                }
                if (recording_seconds > 0)
                    for (Qv_Archive_App::Record& r : qv_sim::make_call_records(recording_seconds, std::time(nullptr)))
                        add(std::move(r));
                for (long i = 0; i < messages; ++i) {
                    Qv_Archive_App::Record r = Qv_Archive_App::make_record(size_t(i), 40 + size_t(i % 300));
                    r.description = RecordDescription("im", 2026, 12, 15,
                                                      "\t\t<info id=\"" + std::to_string(900000 + i) + "\"/>\n");
                    add(std::move(r));
                }
                if (large > 0) {
                    Qv_Archive_App::Record r = Qv_Archive_App::make_record(size_t(messages), size_t(large));
                    r.description = RecordDescription("fax", 2026, 12, 15,
                                                      "\t\t<info id=\"800000\" format=\"pdf\"/>\n");
                    add(std::move(r));
                }
                const uint16_t got = archive.serve(uint16_t(self_test_port));
                ready += " " + std::to_string(AT_VIVIZURUVOD) + "=" + std::to_string(got);
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "qv_system: %s\n", e.what());
            rc = 2;
        }
        if (rc == 0) {
            std::printf("ready %u.%u.%u.%u:%d%s\n", address >> 24, (address >> 16) & 255, (address >> 8) & 255,
                        address & 255, sc_port, ready.c_str());
            std::fflush(stdout);
            int sig = 0;
            sigwait(&stop_signals, &sig);
            const std::vector<Qv_Archive_App::Confirmation> confirmed = archive.confirmations();
            std::string line = "confirmed " + std::to_string(confirmed.size());
            for (const Qv_Archive_App::Confirmation& c : confirmed)
                line += " " + std::to_string(c.record);
            std::printf("%s\n", line.c_str());
            std::fflush(stdout);
        }
    }
    LibCGlobalDone();
    return rc;
}
