// Call header and client connection: header forms, reply handling against
// a scripted python3 peer on loopback, encoding failures that must not
// reach the wire, and many threads sharing one connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <functional>
#include <thread>

#include "support/piped_process.h"
#include "support/test_paths.h"
#include "support/thrown_text.h"
#include "vuro/vuro_client.h"
#include "vuro/vuro_memory_stream.h"
#include "vuro_echo_server.h"
#include "vuro_test_support.h"

namespace {

using Bytes = std::vector<unsigned char>;

std::string error_of(const std::function<void()>& f)
{
    return thrown_text<VURO_Error>(f);
}

TEST(VuroHeader, FormsOnTheWire)
{
    // The four parts pack into one word: 152 is 0x98 in the top byte, interface 2 the next, the
    // one-way flag adds 0x100, and member 4 fills the low byte, giving 0x98020104.
    EXPECT_EQ(vuro_method_id(152, 2, 4, true), 0x98020104u);

    // Takes the header by value, so each check encodes its own copy, and picks the extended or the
    // plain routine for the same fields.
    auto encode = [](vuro_header_ext h, bool ext) {
        Bytes buf(64);
        VURO_Memory_Stream s(nullptr, nullptr, buf.data(), buf.data() + buf.size());
        if (ext)
            XDR_vuro_header_ext(&s, &h);
        else
            XDR_vuro_header(&s, &h);
        // Cut to the bytes the stream counted, so the comparisons below check the length of each
        // form as well as its words.
        buf.resize(size_t(s.size()));
        return buf;
    };
    vuro_header_ext h;
    h.xid = 9;
    h.kind = VURO_CALL_STAMPED;
    h.call_id = 0x98020002;
    h.hash = 0x95BBC099;
    h.stamp = 77;
    // The stamp is a fifth word that only the extended routine writes; the plain one stops after
    // the hash even though the kind is the stamped one.
    EXPECT_EQ(encode(h, true), words({9, 3, 0x98020002, 0x95BBC099, 77}));
    EXPECT_EQ(encode(h, false), words({9, 3, 0x98020002, 0x95BBC099}));
    h.kind = VURO_REPLY;
    h.status = GARBAGE_ARG;
    // A reply is xid, kind and status only: the call id, hash and stamp still set in h from above
    // must not show up.
    EXPECT_EQ(encode(h, true), words({9, 1, 5}));
    h.kind = VURO_CALL_NO_HASH;
    // Three words of four bytes: without a hash the header ends after the call id.
    EXPECT_EQ(encode(h, false).size(), 12u);

    // Kind 4 selects no arm of the header union, so decoding must throw instead of leaving a
    // half-filled header that looks valid.
    const Bytes bad = words({1, 4, 0, 0});
    vuro_header got;
    VURO_Memory_Stream s(bad.data(), bad.data() + bad.size(), nullptr, nullptr);
    s.set_mode(XDR_Stream::DECODE);
    EXPECT_EQ(error_of([&] { XDR_vuro_header(&s, &got); }), "invalid_union");

    EXPECT_STREQ(__E2S_reply_status(INVALID_HASH), "INVALID_HASH");
    EXPECT_STREQ(__E2S_reply_status(9), "<Unknown:reply_status>");
}

// ---- scripted python peer ------------------------------------------------

class Python_Peer {
public:
    Python_Peer(const char* address, const std::vector<std::string>& actions)
        : process_(arguments(address, actions), false, SIGTERM)
    {
        // port_ already holds its initial 0 here, and keeps it if the first line is not of the
        // form "port N"; the test asserts a positive port before it connects.
        std::sscanf(process_.read_line().c_str(), "port %d", &port_);
    }
    // Returns a connected descriptor that the caller then owns, or -1 with nothing left open.
    int connect_to(const char* address) const
    {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(uint16_t(port_));
        inet_pton(AF_INET, address, &sa.sin_addr);
        if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    // The peer's report, once it has ended.
    std::vector<std::string> finish()
    {
        // The output is drained before the wait, because a child blocked on a full pipe would
        // never exit. The constructor has already taken the port line, so the first line here is
        // the peer's first request.
        std::vector<std::string> lines = process_.read_remaining_lines();
        process_.wait();
        return lines;
    }
    int port() const { return port_; }

private:
    static std::vector<std::string> arguments(const char* address, const std::vector<std::string>& actions)
    {
        // The script gets the address first and then its actions, in the order in which it is to
        // play them.
        std::vector<std::string> args{test_paths::python(), test_paths::source("tests/peers/vuro_scripted_peer.py"), address};
        args.insert(args.end(), actions.begin(), actions.end());
        return args;
    }

    Piped_Process process_;
    int port_ = 0;
};

// The one-way choice goes in twice, as the flag inside the method id and as the argument that
// tells call() not to wait; the two must agree. A one-way call gives back the initial 0, since no
// reply fills result.
uint32_t call_plus_one(VURO_Client_Connection& c, uint32_t arg, bool one_way = false)
{
    uint32_t result = 0;
    c.call(vuro_method_id(152, 2, 7, one_way), 0x95BBC099, &result, vuro_proc<XDR_u_int>, &arg,
           vuro_proc<XDR_u_int>, one_way);
    return result;
}

TEST(ClientConnection, RepliesOfEveryKindFromAScriptedPeer)
{
    const char* address = "127.0.0.61";
    // Each action answers one call, so the order of the calls below must match this list. Adding
    // or removing an action shifts every later expectation, including the indexes into the report.
    Python_Peer peer(address, {"ok", "stale", "status:1", "status:2", "status:3", "status:4", "status:5", "status:9", "kind:2", "kind:4", "oneway", "ok", "cut"});
    ASSERT_GT(peer.port(), 0);
    const int fd = peer.connect_to(address);
    ASSERT_GE(fd, 0);
    Fd_Socket sock(fd);
    {
        // The inner block ends the connection before the socket, so that the release count can be
        // read after it.
        VURO_TCP_Client_Connection conn(&sock);
        EXPECT_EQ(call_plus_one(conn, 41), 42u);
        EXPECT_EQ(call_plus_one(conn, 99), 100u); // the stale reply was passed over
        // One text for each of the actions status:1 to status:5, then the one for status:9, which
        // is no known status.
        const char* texts[] = {"VURO reply error: Invalid module", "VURO reply error: Invalid interface",
                               "VURO reply error: Invalid member", "VURO reply error: Invalid hash",
                               "VURO reply error: Garbage argument",
                               "VURO reply error: Invalid status in response"};
        for (const char* t : texts)
            EXPECT_EQ(error_of([&] { call_plus_one(conn, 0); }), t);
        // Kind 2 is a valid header, but that of a call, so it decodes and is refused afterwards;
        // kind 4 already fails in the decoding of the union.
        EXPECT_EQ(error_of([&] { call_plus_one(conn, 0); }), "invalid VURO packet type");
        EXPECT_EQ(error_of([&] { call_plus_one(conn, 0); }), "invalid_union");
        // Error replies arrive as whole records, which leave the stream in step, so none of them
        // may retire the connection.
        EXPECT_TRUE(conn.usable());
        call_plus_one(conn, 5, true);          // one-way: returns without a reply
        EXPECT_EQ(call_plus_one(conn, 6), 7u); // and the next call is not confused
        EXPECT_EQ(error_of([&] { call_plus_one(conn, 0); }), "communication_error");
        EXPECT_FALSE(conn.usable());
        // Once cut, the connection refuses further calls; this one leaves no request in the peer's
        // report.
        EXPECT_EQ(error_of([&] { call_plus_one(conn, 0); }), "communication_error");
    }
    EXPECT_EQ(sock.releases, 1);

    const std::vector<std::string> report = peer.finish();
    // Thirteen requests, one for each action, and the closing line.
    ASSERT_EQ(report.size(), 14u);
    // The fields are in hexadecimal: xid, kind, call id, hash and argument, here 41 as 29. Xids
    // count up from 1, so the eleventh request below carries b.
    EXPECT_EQ(report[0], "request 1 2 98020007 95bbc099 29");
    EXPECT_EQ(report[1], "request 2 2 98020007 95bbc099 63");
    EXPECT_EQ(report[10], "request b 2 98020107 95bbc099 5"); // one-way flag in the id
    EXPECT_EQ(report[11], "request c 2 98020007 95bbc099 6");
    EXPECT_EQ(report[13], "closed");
}

// ---- in-process cases ----------------------------------------------------

class Preset_Connection : public VURO_TCP_Client_Connection {
public:
    using VURO_TCP_Client_Connection::VURO_TCP_Client_Connection;
    // Sets the last xid used, not the next one: a call counts up before it sends.
    void preset_xid(vuro_uint32_t last) { xid_ = last; }
};

TEST(ClientConnection, XidWrapsFromAllOnesToZero)
{
    Script_Socket sock;
    // A reply to xid 0 with status 0 and result 8. The result is deliberately not 1 + 1, so the 8
    // below can only come from this record.
    sock.add_fragment(words({0, 1, 0, 8}), true);
    Preset_Connection conn(&sock);
    conn.preset_xid(0xFFFFFFFF);
    EXPECT_EQ(call_plus_one(conn, 1), 8u);
    ASSERT_EQ(sock.writes.size(), 1u);
    // The first word is the record mark: the top bit for the last fragment plus 0x14, the 20 bytes
    // of the five words after it.
    EXPECT_EQ(sock.writes[0], words({0x80000014, 0, 2, 0x98020007, 0x95BBC099, 1}));
}

void XDR_text8(XDR_Stream* s, char** p)
{
    XDR_string(s, p, 8);
}

TEST(ClientConnection, AnArgumentThatFailsToEncodeIsNeverSent)
{
    Script_Socket sock;
    // The reply is for xid 2 because the failed call below uses up xid 1 although nothing of it is
    // sent.
    sock.add_fragment(words({2, 1, 0, 3}), true);
    VURO_TCP_Client_Connection conn(&sock);
    // Nineteen characters against the limit of 8 in XDR_text8.
    char long_text[] = "far more than eight";
    char* arg = long_text;
    uint32_t result = 0;
    EXPECT_EQ(error_of([&] {
                  conn.call(1, 2, &result, vuro_proc<XDR_u_int>, &arg, vuro_proc<XDR_text8>, false);
              }),
              "invalid_size");
    EXPECT_TRUE(sock.writes.empty());
    EXPECT_TRUE(conn.usable());
    EXPECT_EQ(call_plus_one(conn, 2), 3u);
    ASSERT_EQ(sock.writes.size(), 1u);
    EXPECT_EQ(sock.writes[0], words({0x80000014, 2, 2, 0x98020007, 0x95BBC099, 2})); // clean record
}

// More than the stream gathers before it must send: part of the record
// goes out before the failure.
void XDR_big_then_bad(XDR_Stream* s, void*)
{
    static const unsigned char block[VURO_TCP_Stream::output_buffer_size + 2000] = {};
    XDR_opaque(s, const_cast<unsigned char*>(block), sizeof block);
    throw_invalid_size("test", 1);
}

TEST(ClientConnection, AFailureAfterAFragmentWentOutRetiresTheConnection)
{
    Script_Socket sock;
    VURO_TCP_Client_Connection conn(&sock);
    // A fragment that is out cannot be taken back, and the peer would read the next call as the
    // rest of the broken record. The connection must therefore refuse further use, unlike after a
    // failure with everything still in the buffer.
    EXPECT_EQ(error_of([&] { conn.call(1, 2, nullptr, XDR_void, nullptr, XDR_big_then_bad, false); }),
              "invalid_size");
    EXPECT_EQ(sock.writes.size(), 1u); // the fragments that filled the buffer are out
    EXPECT_FALSE(conn.usable());
    EXPECT_EQ(error_of([&] { call_plus_one(conn, 1); }), "communication_error");
    // Still one write: the refused call sent nothing.
    EXPECT_EQ(sock.writes.size(), 1u);
}

TEST(ClientConnection, ManyThreadsShareOneConnection)
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    const int threads = 8, calls = 300;
    // Echo server: answers each call with its argument plus one.
    std::thread server(serve_plus_one, fds[1]);
    {
        Fd_Socket sock(fds[0]);
        VURO_TCP_Client_Connection conn(&sock);
        std::vector<std::thread> clients;
        std::atomic<int> wrong{0};
        for (int t = 0; t < threads; ++t)
            clients.emplace_back([&, t] {
                for (int k = 0; k < calls; ++k) {
                    // Arguments differ across all threads and calls, since k stays below 300:
                    // thread 7 ends at 700299. A reply handed to the wrong thread therefore counts
                    // as wrong.
                    const uint32_t arg = uint32_t(t * 100000 + k);
                    if (call_plus_one(conn, arg) != arg + 1)
                        ++wrong;
                }
            });
        for (auto& c : clients)
            c.join();
        EXPECT_EQ(wrong.load(), 0);
        ::shutdown(fds[0], SHUT_RDWR);
    }
    // The shutdown above gives the server's end an end of stream; without it this join could wait
    // forever. Keep fatal assertions out of the code between the thread's start and here: an early
    // return would destroy a joinable thread and terminate the program.
    server.join();
}

} // namespace
