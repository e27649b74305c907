// The HTTP/1.0 client against a raw loopback server: status classes, header
// and body hand-over, replies split in odd places, malformed and hostile
// replies, URLs that do not fit, time-outs and cancel.
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/http_client.h"
#include "service/http_test_server.h"
#include "service_test_util.h"
#include "support/loopback.h"
#include "viz/viz_event.h"

namespace {

// Being at namespace scope, this is initialised before the first test runs, so whatever
// service_runtime_env() sets up is in place by then.
const auto* const g_http_env = service_runtime_env();

// Keeps what the client was given.
class Recording_Client : public ZUV::HttpClient {
public:
    // The block is appended before the limit is checked, so a refused block still ends up in body.
    // A negative refuse_after accepts everything; with 100, the first call that takes body past
    // 100 bytes returns false.
    bool OnBody(const char* bytes, size_t count) override
    {
        body.append(bytes, count);
        ++body_calls;
        return refuse_after < 0 || body.size() <= size_t(refuse_after);
    }
    void OnHeader(const char* line, size_t length) override { headers.emplace_back(line, length); }

    std::string body;
    int body_calls = 0;
    long refuse_after = -1;
    std::vector<std::string> headers;
};

// Makes n repeatable bytes, starting 0, 131, 6. The term i / 251 keeps the sequence from repeating
// every 256 bytes: byte 0 is 0 but byte 256 is 1, so a lost, doubled or swapped block shows up in
// a comparison. The bytes include zeros, so the body must be handled by length and not as a C
// string.
std::string pattern(size_t n)
{
    std::string s(n, 0);
    for (size_t i = 0; i < n; ++i)
        s[i] = char((i * 131 + i / 251) & 0xff);
    return s;
}

// Cuts a reply into one step per byte: "HTTP/1.0 200 OK\r\n\r\nabc" becomes 22 steps, which forces
// the parser to keep its state across reads at every position.
std::vector<Http_Step> bytewise(const std::string& s)
{
    std::vector<Http_Step> steps;
    for (char c : s)
        steps.push_back({std::string(1, c), 2});
    return steps;
}

// One scripted reply and what Get must return for it. The status is compared in every row, also
// when error is not 0, because a status line that arrived keeps its result even if the reply fails
// later.
struct Reply_Row {
    const char* name;
    std::vector<Http_Step> steps;
    Http_End end;
    int error;
    int status;
    std::string body; // expected body, when error is 0
};

TEST(HttpClient, RepliesGiveTheirResultCodes)
{
    const std::string big = pattern(25000);
    // With its name and line end this line is 12010 bytes, too long for the client to hold whole.
    const std::string long_line = "X-Long: " + std::string(12000, 'a') + "\r\n";
    std::vector<Reply_Row> rows;
    rows.push_back({"200 with a large body", {{"HTTP/1.0 200 OK\r\nContent-Type: x\r\n\r\n" + big}}, Http_End::close, 0, 0, big});
    rows.push_back({"404", {{"HTTP/1.0 404 Not Found\r\n\r\nnope"}}, Http_End::close, 0, 404, "nope"});
    // The status is a class and not the code itself: 403 and 410 both give 400, while 404 keeps a
    // value of its own and 200 gives 0.
    rows.push_back({"403", {{"HTTP/1.0 403 Forbidden\r\n\r\n"}}, Http_End::close, 0, 400, ""});
    rows.push_back({"410", {{"HTTP/1.1 410 Gone\r\n\r\n"}}, Http_End::close, 0, 400, ""});
    rows.push_back({"302", {{"HTTP/1.0 302 Found\r\nLocation: /y\r\n\r\n"}}, Http_End::close, 0, 300, ""});
    rows.push_back({"100", {{"HTTP/1.0 100 Continue\r\n\r\n"}}, Http_End::close, 0, 100, ""});
    rows.push_back({"503", {{"HTTP/1.0 503 Busy\r\n\r\n"}}, Http_End::close, 0, 500, ""});
    rows.push_back({"first digit 6", {{"HTTP/1.0 600 What\r\n\r\n"}}, Http_End::close, 0, 17, ""});
    rows.push_back({"garbage line", {{"garbage\r\n\r\nbody"}}, Http_End::close, 0, 17, "body"});
    // No line feed ever arrives, so the status line is never complete: the status stays 17 and the
    // close counts as an end inside the headers, 24.
    rows.push_back({"status code cut short", {{"HTTP/1.0 20"}}, Http_End::close, 24, 17, ""});
    rows.push_back({"nothing at all", {}, Http_End::close, 24, 17, ""});
    rows.push_back({"status line one byte at a time", bytewise("HTTP/1.0 200 OK\r\n\r\nabc"),
                    Http_End::close, 0, 0, "abc"});
    // The cuts fall inside a value and between CR and LF, both after a header and in the empty
    // line that ends the headers. A parser that looked for line ends within one block only would
    // miss them.
    rows.push_back({"headers split inside lines",
                    {{"HTTP/1.0 200 OK\r\nA: 1"}, {"\r\nB: 2\r", 20}, {"\n\r", 20}, {"\nbody", 20}},
                    Http_End::close,
                    0,
                    0,
                    "body"});
    rows.push_back({"header line longer than the buffer",
                    {{"HTTP/1.0 200 OK\r\n" + long_line + "\r\nbody"}},
                    Http_End::close,
                    23,
                    0,
                    ""});
    rows.push_back({"ends inside the headers", {{"HTTP/1.0 200 OK\r\nA: 1\r\n"}}, Http_End::close, 24, 0, ""});
    // The body's framing: a Content-Length is held to, and a length that
    // cannot be one, or two of them, refused; chunked framing is refused by
    // name, never written into the body.
    const std::string hdr = "HTTP/1.0 200 OK\r\n";
    // The length announces 100 bytes and 5 arrive, so the close comes too early. The next row is
    // the opposite case, with 3 announced and 5 sent.
    rows.push_back({"close before the Content-Length", {{hdr + "Content-Length: 100\r\n\r\nshort"}}, Http_End::close, 29, 0, ""});
    rows.push_back({"body longer than its Content-Length", {{hdr + "Content-Length: 3\r\n\r\nshort"}}, Http_End::close, 30, 0, ""});
    // The name is matched without regard to case, and the blanks around the value are dropped
    // before the digits are read.
    rows.push_back({"Content-Length met exactly", {{hdr + "content-length:  5 \r\n\r\nshort"}}, Http_End::close, 0, 0, "short"});
    rows.push_back({"Content-Length 0", {{hdr + "Content-Length: 0\r\n\r\n"}}, Http_End::close, 0, 0, ""});
    rows.push_back({"negative Content-Length", {{hdr + "Content-Length: -1\r\n\r\nshort"}}, Http_End::close, 28, 0, ""});
    // This is 2^64 + 1. A parser that let the value wrap would read a length of 1 and report the
    // body as too long, 30, instead of the bad length, 28.
    rows.push_back({"Content-Length over 64 bits", {{hdr + "Content-Length: 18446744073709551617\r\n\r\nshort"}}, Http_End::close, 28, 0, ""});
    rows.push_back({"empty Content-Length", {{hdr + "Content-Length:\r\n\r\nshort"}}, Http_End::close, 28, 0, ""});
    // The number after the sign matches the body exactly, so only a check that accepts nothing but
    // digits refuses this row.
    rows.push_back({"Content-Length with a sign", {{hdr + "Content-Length: +5\r\n\r\nshort"}}, Http_End::close, 28, 0, ""});
    // The first length fits the body, so the error has to come from the second line.
    rows.push_back({"two Content-Lengths",
                    {{hdr + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nshort"}},
                    Http_End::close,
                    28,
                    0,
                    ""});
    rows.push_back({"chunked", {{hdr + "Transfer-Encoding: chunked\r\n\r\n5\r\nshort\r\n0\r\n\r\n"}}, Http_End::close, 31, 0, ""});
    rows.push_back({"no length: the close ends the body", {{hdr + "\r\nshort"}}, Http_End::close, 0, 0, "short"});
    rows.push_back({"reset in the body", {{"HTTP/1.0 200 OK\r\n\r\n" + big}, {"more", 100}}, Http_End::reset, 19, 0, ""});
    // Only a line that begins with CR ends the headers. The lone line feed after the status line
    // counts as an empty header line, and "A: b" after it is still a header.
    rows.push_back({"bare line feeds are header lines, not the end",
                    {{"HTTP/1.0 200 OK\n\nA: b\n\r\nbody"}},
                    Http_End::close,
                    0,
                    0,
                    "body"});

    for (const Reply_Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Port 0 lets the system pick a free port, so each row gets a server of its own and no
        // bytes left over from the row before.
        Http_Test_Server server(ip4(127, 0, 0, 61), 0);
        ASSERT_TRUE(server.bound());
        server.serve(row.steps, row.end);
        Recording_Client client;
        client.SetTimeouts(5000, 5000);
        const ZUV::Http_Result r = client.Get(server.url("/libVelmora.so").c_str(), "ViviZuruvodUpdate");
        EXPECT_EQ(r.error, row.error);
        EXPECT_EQ(r.status, row.status);
        if (row.error == 0) {
            // Compared inside EXPECT_TRUE so that a mismatch prints the size and not 25000 bytes
            // of binary data.
            EXPECT_TRUE(client.body == row.body) << client.body.size() << " bytes";
        }
        // Holds for the failing rows too: the request goes out in full before the reply is judged.
        // The Host line carries no port, even though the server is not on port 80.
        EXPECT_EQ(server.request(),
                  "GET /libVelmora.so HTTP/1.0\r\nHost: 127.0.0.61\r\nUser-Agent: ViviZuruvodUpdate\r\n\r\n");
    }
}

TEST(HttpClient, HeaderLinesReachOnHeaderWholeAndTheEmptyLineEndsThem)
{
    Http_Test_Server server(ip4(127, 0, 0, 61), 0);
    server.serve({{"HTTP/1.0 200 OK\r\nA: 1"}, {"23\r\nB:", 30}, {" x\r\n\r\nA: not a header", 30}});
    Recording_Client client;
    const ZUV::Http_Result r = client.Get(server.url("").c_str(), nullptr);
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.status, 0);
    // The status line is handed over as the first header. Each line loses its line feed but keeps
    // its CR, and the empty line is not handed over.
    EXPECT_EQ(client.headers, (std::vector<std::string>{"HTTP/1.0 200 OK\r", "A: 123\r", "B: x\r"}));
    EXPECT_EQ(client.body, "A: not a header");
    // No path: "/"; no user agent: no such line.
    EXPECT_EQ(server.request(), "GET / HTTP/1.0\r\nHost: 127.0.0.61\r\n\r\n");
}

TEST(HttpClient, RefusedBodyStopsTheRequest)
{
    Http_Test_Server server(ip4(127, 0, 0, 61), 0);
    server.serve({{"HTTP/1.0 200 OK\r\n\r\n" + pattern(30000)}});
    Recording_Client client;
    // The 30000-byte body passes this limit, so OnBody returns false. The request then ends with
    // 27, while the status stays 0 from the 200 line already read.
    client.refuse_after = 100;
    const ZUV::Http_Result r = client.Get(server.url("/a").c_str(), nullptr);
    EXPECT_EQ(r.error, 27);
    EXPECT_EQ(r.status, 0);
}

TEST(HttpClient, UrlsThatAreMissingMalformedOrDoNotFit)
{
    struct Row {
        const char* name;
        std::string url;
        // Asks for a null pointer as the URL, which a std::string cannot hold.
        bool null;
        int error;
    };
    // The long path is 251 bytes with its slash; "GET " and " HTTP/1.0" bring the request line to
    // 264, over the 255 allowed. A blank or line break has to be refused because the URL's text
    // goes into the request: the host row would otherwise add a header line "X: y".
    const std::vector<Row> rows = {
        {"null", "", true, 2},
        {"empty", "", false, 2},
        {"other scheme", "ftp://127.0.0.1/x", false, 18},
        {"no scheme", "127.0.0.1/x", false, 18},
        {"host part of 264 bytes", "http://" + std::string(264, 'h') + "/x", false, 3},
        {"request line over 255 bytes", "http://127.0.0.1/" + std::string(250, 'p'), false, 3},
        {"port above 65535", "http://127.0.0.1:70000/x", false, 3},
        {"port 0", "http://127.0.0.1:0/x", false, 3},
        {"port not a number", "http://127.0.0.1:8o/x", false, 3},
        {"blank in the path", "http://127.0.0.1/a b", false, 3},
        {"line break in the host", "http://127.0.0.1\r\nX: y/", false, 3},
        {"empty host", "http:///x", false, 16},
        {"closed port", "http://127.0.0.62:1/x", false, 10},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Recording_Client client;
        const ZUV::Http_Result r = client.Get(row.null ? nullptr : row.url.c_str(), nullptr);
        EXPECT_EQ(r.error, row.error);
        // No reply was read in any of these rows, which -2 tells apart from 17, the status of a
        // reply whose first line makes no sense.
        EXPECT_EQ(r.status, -2);
    }
    Recording_Client client;
    // The user agent is copied into a request line as well, so a line break in it is refused with
    // the same code as one in the URL.
    EXPECT_EQ(client.Get("http://127.0.0.1/x", "agent\r\nX: y").error, 3);
}

TEST(HttpClient, PortFromTheUrlElseEighty)
{
    // Explicit port, also with nothing after it.
    Http_Test_Server a(ip4(127, 0, 0, 63), 0);
    a.serve({{"HTTP/1.0 200 OK\r\n\r\nx"}});
    Recording_Client c1;
    const std::string url = a.url("");
    EXPECT_EQ(c1.Get(url.c_str(), nullptr).status, 0);
    EXPECT_TRUE(a.accepted());

    // ":" followed by "/" keeps the default port 80, on an address of this
    // process since the port is fixed.
    const uint32_t fixed = fixed_port_address(80, 0, 63);
    const std::string host = address_text(fixed);
    Http_Test_Server b(fixed, 80);
    // Binding port 80 usually needs privileges. The skip comes after the explicit-port half, so
    // that half is checked either way.
    if (!b.bound())
        GTEST_SKIP() << "port 80 cannot be bound here";
    b.serve({{"HTTP/1.0 200 OK\r\n\r\ny"}});
    Recording_Client c2;
    EXPECT_EQ(c2.Get(("http://" + host + ":/z").c_str(), nullptr).status, 0);
    EXPECT_EQ(c2.body, "y");
    EXPECT_EQ(b.request(), "GET /z HTTP/1.0\r\nHost: " + host + "\r\n\r\n");
}

TEST(HttpClient, ServerThatNeverAnswersEndsByTimeOut)
{
    Http_Test_Server server(ip4(127, 0, 0, 61), 0);
    server.serve({}, Http_End::hang);
    Recording_Client client;
    client.SetTimeouts(2000, 300);
    const auto t0 = std::chrono::steady_clock::now();
    const ZUV::Http_Result r = client.Get(server.url("/x").c_str(), nullptr);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - t0)
                        .count();
    // A time-out shares its code with a reset connection and a cancelled request. The status is -2
    // here because no status line arrived, whereas a server that closes without sending anything
    // gives 17.
    EXPECT_EQ(r.error, 19);
    EXPECT_EQ(r.status, -2);
    // A loose upper bound that leaves room for a loaded machine; it only shows that the wait ends.
    EXPECT_LT(ms, 15000);
}

TEST(HttpClient, StopEventCancelsAWaitingRequest)
{
    Http_Test_Server server(ip4(127, 0, 0, 61), 0);
    server.serve({{"HTTP/1.0 200 OK\r\n\r\npartial"}}, Http_End::hang);
    VIZ_Event stop;
    Recording_Client client;
    // The server hangs after its partial body, and the test counts on the event, not on a
    // time-out, to end the wait.
    client.SetTimeouts(-1, -1);
    client.SetCancel(&stop);
    // Get blocks this thread, so the signal has to come from another one. That thread uses stop by
    // reference and must be joined before stop goes out of scope.
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop.signal();
    });
    const ZUV::Http_Result r = client.Get(server.url("/x").c_str(), nullptr);
    t.join();
    EXPECT_EQ(r.error, 19);
    // What arrived before the cancel stays valid: the status from the 200 line and the bytes
    // already passed to OnBody.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(client.body, "partial");
}

TEST(HttpClient, GetClientWritesTheBodyToItsFile)
{
    char dir[] = "/tmp/http_get_XXXXXX";
    ASSERT_TRUE(::mkdtemp(dir));
    const std::string file = std::string(dir) + "/body";
    const std::string big = pattern(70000);
    Http_Test_Server server(ip4(127, 0, 0, 61), 0);
    server.serve({{"HTTP/1.0 200 OK\r\n\r\n" + big.substr(0, 5)}, {big.substr(5), 20}});
    {
        ZUV::HttpGetClient client;
        ASSERT_EQ(client.Open(file.c_str()), 0);
        const ZUV::Http_Result r = client.Get(server.url("/f").c_str(), nullptr);
        EXPECT_EQ(r.error, 0);
        // Close has to succeed before the file is read back, since buffered bytes may reach it
        // only then.
        EXPECT_TRUE(client.Close());
    }
    FILE* f = std::fopen(file.c_str(), "rb");
    ASSERT_TRUE(f);
    // Larger than the 70000 bytes expected, so surplus bytes in the file would also make the
    // comparison fail.
    std::string got(80000, 0);
    got.resize(std::fread(got.data(), 1, got.size(), f));
    std::fclose(f);
    EXPECT_TRUE(got == big);
    ZUV::HttpGetClient bad;
    EXPECT_EQ(bad.Open((std::string(dir) + "/no/such/dir/f").c_str()), 7);
    // Without a file every body is refused.
    Http_Test_Server s2(ip4(127, 0, 0, 61), 0);
    s2.serve({{"HTTP/1.0 200 OK\r\n\r\nabc"}});
    // The failed Open leaves the client usable: the request still runs, and only the body is
    // turned down.
    EXPECT_EQ(bad.Get(s2.url("/f").c_str(), nullptr).error, 27);
    ::unlink(file.c_str());
    ::rmdir(dir);
}

// A body over the largest size and a body that cannot be written are two
// failures with two codes; the length is refused before the body arrives.
TEST(HttpClient, TooBigAndWriteFailedAreToldApart)
{
    struct Row {
        const char* name;
        std::string reply;
        const char* file;
        int error;
        int write_error;
    };
    // The first row sends no body at all, so its 25 can come only from the announced length of
    // 5000 against a limit of 1000. In the last row the limit is 100000, which leaves the failing
    // write to /dev/full as the only cause.
    const std::vector<Row> rows = {
        {"Content-Length over the largest", "HTTP/1.0 200 OK\r\nContent-Length: 5000\r\n\r\n", "/dev/null", 25, 0},
        {"body over the largest", "HTTP/1.0 200 OK\r\n\r\n" + pattern(3000), "/dev/null", 25, 0},
        {"full disk", "HTTP/1.0 200 OK\r\n\r\n" + pattern(20000), "/dev/full", 27, ENOSPC},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Http_Test_Server server(ip4(127, 0, 0, 61), 0);
        server.serve({{row.reply}}, Http_End::close);
        ZUV::HttpGetClient client;
        ASSERT_EQ(client.Open(row.file, "wb"), 0);
        // The file's buffer is smaller than the body, so a failed write shows
        // while the body arrives.
        client.SetMaxBodySize(row.error == 27 ? 100000 : 1000);
        const ZUV::Http_Result r = client.Get(server.url("/f").c_str(), nullptr);
        client.Close();
        EXPECT_EQ(r.error, row.error) << ZUV::HttpErrorText(r.error);
        EXPECT_EQ(client.WriteError(), row.write_error);
        // The CR is removed here, unlike in the lines passed to OnHeader.
        EXPECT_EQ(client.StatusLine(), "HTTP/1.0 200 OK");
    }
}

TEST(HttpClient, ParserTakesTheStatusFromTheWholeFirstLine)
{
    struct Row {
        std::string line;
        int status;
    };
    // What stands before the first blank is not checked, so " 200" counts as success, while a line
    // without a blank gives 17. A lone 4 is enough for the class 400.
    const std::vector<Row> rows = {
        {"HTTP/1.0 200 OK\r\n", 0},
        {"HTTP/1.0 404 x\r\n", 404},
        {"HTTP/1.0 405 x\r\n", 400},
        {"HTTP/1.0 4\r\n", 400},
        {"HTTP/1.0 2\n", 17},
        {"HTTP/1.0\r\n", 17},
        {"HTTP/1.0 700 x\r\n", 17},
        {" 200\r\n", 0},
        {"\r\n", 17},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        Recording_Client c;
        c.BeginReply();
        // Finish is not called, so the missing end of the headers is no error here. The status
        // must be known as soon as the line feed has been fed.
        for (char ch : row.line)
            ASSERT_EQ(c.Feed(&ch, 1), 0);
        EXPECT_EQ(c.StatusClass(), row.status);
    }
}

} // namespace
