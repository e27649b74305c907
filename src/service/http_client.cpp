/*
 * Runs an HTTP exchange in three layers: a connection with deadlines, a reply parser on top of it,
 * and a variant that stores the body in a file. Request checks the URL and builds the request
 * before it connects, sends it in pieces, then alternates ReceiveBytes with ParseHeaders until the
 * header section ends, and with DeliverBody after that. Feed drives the same two parsing steps
 * from a caller's memory. buffer_, used_ and in_body_ carry the parser's state from block to
 * block, so BeginReply has to separate two replies, and Finish judges the end once the peer has
 * closed.
 */
#include "service/http_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sched.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>

#include "viz/viz_socket_error.h"
#include "viz/viz_tcp_socket.h"

namespace ZUV {

namespace {

constexpr char kScheme[] = "http://";
// The length without the terminating NUL, which sizeof would count as well.
constexpr size_t kSchemeLength = 7;
// The Winsock code of a receive that found the connection closed by the peer.
constexpr int kPeerClosed = 10057;
constexpr size_t kSendPiece = 100;

int64_t now_ms()
{
    // The steady clock keeps a deadline in place when the system time is changed.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Blanks and control characters would change the request's lines.
bool is_plain(const char* p, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, and would
        // be refused as control characters.
        const unsigned char c = static_cast<unsigned char>(p[i]);
        if (c <= 0x20 || c == 0x7f)
            return false;
    }
    return true;
}

} // namespace

int StatusClassOf(const char* data, size_t length)
{
    const void* space = std::memchr(data, ' ', length);
    if (!space)
        return http_class_no_status;
    const size_t at = static_cast<size_t>(static_cast<const char*>(space) - data) + 1;
    // at is at most length, so the subtraction cannot wrap. In "HTTP/1.0 404" the blank is at 8,
    // at is 9 and exactly three characters are left.
    if (length - at < 3)
        return http_class_no_status;
    switch (data[at]) {
    case '1':
        return http_class_informational;
    case '2':
        return http_class_success;
    case '3':
        return http_class_redirect;
    case '4':
        return (data[at + 1] == '0' && data[at + 2] == '4') ? http_class_not_found
                                                            : http_class_client_error;
    case '5':
        return http_class_server_error;
    default:
        return http_class_no_status;
    }
}

// ---------------------------------------------------------------------------
// HttpBase

HttpBase::HttpBase() = default;

HttpBase::~HttpBase()
{
    Close();
}

void HttpBase::SetTimeouts(int connect_ms, int receive_ms)
{
    connect_timeout_ms_ = connect_ms;
    receive_timeout_ms_ = receive_ms;
}

void HttpBase::SetTimeLimit(int total_ms)
{
    // The limit is stored as a point in time and runs from this call, not from Connect. With 0 the
    // deadline is already reached and the next step fails.
    deadline_ms_ = total_ms < 0 ? -1 : now_ms() + total_ms;
}

int HttpBase::StepTimeout(int step_ms) const
{
    if (deadline_ms_ < 0)
        return step_ms;
    // A passed deadline must give 0, because a negative value would mean no limit. With 1500 ms
    // left, a step of 60000 or of -1 becomes 1500, and a step of 1000 stays 1000.
    const int64_t left = std::max<int64_t>(deadline_ms_ - now_ms(), 0);
    return step_ms < 0 ? static_cast<int>(std::min<int64_t>(left, INT_MAX))
                       : static_cast<int>(std::min<int64_t>(left, step_ms));
}

int HttpBase::Connect(const char* host, uint16_t port)
{
    Close();
    in_addr address{};
    if (!host || !*host)
        return http_resolve;
    if (::inet_pton(AF_INET, host, &address) != 1) {
        addrinfo hints{};
        // Asking for IPv4 only is what makes the cast to sockaddr_in below valid.
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (::getaddrinfo(host, nullptr, &hints, &found) != 0 || !found)
            return http_resolve;
        address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
        ::freeaddrinfo(found);
    }
    TCP_Socket* s = nullptr;
    try {
        s = new TCP_Socket(TCP_Socket::for_connect);
    } catch (const Socket_Error&) {
        return http_socket;
    }
    try {
        // Taken after the name lookup, so the time spent there counts against the time limit.
        const int timeout = StepTimeout(connect_timeout_ms_);
        if (timeout == 0) {
            delete s;
            return http_connect;
        }
        s->open(ntohl(address.s_addr), port, timeout, cancel_);
    } catch (const Socket_Error&) {
        delete s;
        return http_connect;
    }
    // Stored only once the connection stands, so IsOpen is false after each failure above.
    socket_ = s;
    return http_ok;
}

void HttpBase::Close()
{
    delete socket_;
    socket_ = nullptr;
}

bool HttpBase::SendBytes(const void* data, size_t size)
{
    if (!socket_)
        return false;
    try {
        // Worked out anew for each call, so every piece of a request gets the full step time-out,
        // but all of them share the one deadline.
        const int timeout = StepTimeout(receive_timeout_ms_);
        if (timeout == 0)
            return false;
        socket_->send(data, size, timeout, cancel_);
        return true;
    } catch (const Socket_Error&) {
        return false;
    }
}

long HttpBase::ReceiveBytes(void* buffer, size_t capacity)
{
    if (!socket_)
        return -1;
    try {
        const int timeout = StepTimeout(receive_timeout_ms_);
        if (timeout == 0)
            return -1;
        return static_cast<long>(socket_->recv(buffer, capacity, timeout, cancel_));
    } catch (const Socket_Error& e) {
        // The peer's close arrives as an exception too. Turning it into 0 lets Request call
        // Finish, which decides whether the reply was complete.
        return e.error_code() == kPeerClosed ? 0 : -1;
    }
}

const char* HttpErrorText(int error)
{
    switch (error) {
    case http_ok: return "the reply was received to its end";
    case http_no_url: return "no URL given";
    case http_bad_url: return "the URL does not fit";
    case http_file_open: return "the file cannot be opened";
    case http_socket: return "no socket could be made";
    case http_connect: return "the connection failed, timed out or was cancelled";
    case http_resolve: return "the host name could not be resolved";
    case http_no_scheme: return "the URL does not begin with http://";
    case http_receive: return "receiving failed, timed out or was cancelled";
    case http_header_too_long: return "a header line does not fit the receive buffer";
    case http_header_cut: return "the connection ended inside the header section";
    case http_body_too_big: return "the body is larger than the largest accepted";
    case http_body_refused: return "the body could not be written";
    case http_bad_length: return "the reply's Content-Length is malformed, negative, too large or repeated";
    case http_body_cut: return "the connection ended before the body's Content-Length";
    case http_body_too_long: return "the body is longer than its Content-Length";
    case http_transfer_encoding: return "the reply has a Transfer-Encoding, which an HTTP/1.0 client does not read";
    default: return "unknown error";
    }
}

// ---------------------------------------------------------------------------
// HttpClient

bool HttpClient::OnBody(const char* bytes, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        std::fputc(static_cast<unsigned char>(bytes[i]), stdout);
    // This version accepts everything, so http_body_refused can come only from an override.
    return true;
}

void HttpClient::OnHeader(const char*, size_t) {}

void HttpClient::BeginReply()
{
    // The old bytes may stay in buffer_, since only the first used_ of them count. max_body_ is
    // left alone and holds for later replies too.
    used_ = 0;
    in_body_ = false;
    status_ = http_class_none;
    first_line_ = true;
    status_line_.clear();
    content_length_ = -1;
    body_bytes_ = 0;
}

// The header lines that frame the body; the others go on to OnHeader only.
int HttpClient::HeaderLine(const char* line, size_t length)
{
    if (first_line_) {
        first_line_ = false;
        status_line_.assign(line, std::min<size_t>(length, 200));
        while (!status_line_.empty() && status_line_.back() == '\r')
            status_line_.pop_back();
        return http_ok;
    }
    // A line without a colon cannot frame the body and is passed over, not refused.
    const char* colon = static_cast<const char*>(std::memchr(line, ':', length));
    if (!colon)
        return http_ok;
    // The whole name, compared with its length: a name with a NUL byte in
    // it is no framing header, whatever comes before the NUL.
    const size_t name_length = size_t(colon - line);
    const auto named = [&](const char* header) {
        return name_length == std::strlen(header) && ::strncasecmp(line, header, name_length) == 0;
    };
    // Refused because the body is handed on as received, so chunk sizes would end up among its
    // bytes.
    if (named("Transfer-Encoding"))
        return http_transfer_encoding;
    if (!named("Content-Length"))
        return http_ok;
    // A second Content-Length is refused even when it repeats the same value.
    if (content_length_ >= 0)
        return http_bad_length;
    const char* p = colon + 1;
    const char* end = line + length;
    while (p < end && (*p == ' ' || *p == '\t'))
        ++p;
    // Removes the carriage return along with blanks, so " 42\r" leaves "42" and a value of blanks
    // only is refused below.
    while (end > p && (end[-1] == ' ' || end[-1] == '\t' || end[-1] == '\r'))
        --end;
    if (p == end)
        return http_bad_length;
    int64_t value = 0;
    for (; p < end; ++p) {
        // Checked before the multiplication, so value * 10 + 9 still fits in int64_t. A sign, an
        // inner blank or a comma list such as "4, 4" fails as a non-digit.
        if (*p < '0' || *p > '9' || value > (INT64_MAX - 9) / 10)
            return http_bad_length;
        value = value * 10 + (*p - '0');
    }
    content_length_ = value;
    // An announced size over the limit ends the reply before OnBody has seen a byte.
    if (uint64_t(value) > max_body_)
        return http_body_too_big;
    return http_ok;
}

// Hands body bytes on within the announced length and the largest size.
int HttpClient::DeliverBody(const char* data, size_t count)
{
    int error = http_ok;
    // body_bytes_ never passes content_length_, because count is trimmed here, so the difference
    // cannot wrap. With a length of 10, 6 bytes delivered and 8 arriving, 4 are handed on and the
    // error is returned afterwards.
    if (content_length_ >= 0 && count > uint64_t(content_length_) - body_bytes_) {
        count = size_t(uint64_t(content_length_) - body_bytes_);
        error = http_body_too_long;
    }
    // A block that would cross the limit is refused whole: with a limit of 1000 and 900 delivered,
    // none of 200 new bytes reach OnBody. The min prevents a wrap if the limit was lowered during
    // the reply.
    if (count > max_body_ - std::min(body_bytes_, max_body_))
        return http_body_too_big;
    body_bytes_ += count;
    // A refusal by OnBody takes precedence over the too-long error.
    if (count && !OnBody(data, count))
        return http_body_refused;
    return error;
}

// Hands every complete header line in the buffer on and keeps the cut
// line at the buffer's start. At the empty line the rest goes to the body.
int HttpClient::ParseHeaders()
{
    size_t start = 0;
    for (;;) {
        const void* lf = std::memchr(buffer_ + start, '\n', used_ - start);
        if (!lf)
            break;
        const size_t end = static_cast<size_t>(static_cast<const char*>(lf) - buffer_);
        // status_ is still unset only at the first line, when start is 0, so buffer_ begins with
        // the status line. StatusClassOf never returns http_class_none, so this runs once per
        // reply.
        if (status_ == http_class_none)
            status_ = StatusClassOf(buffer_, end + 1);
        if (buffer_[start] == '\r') {
            in_body_ = true;
            const size_t body = end + 1;
            const size_t rest = used_ - body;
            // The buffer is free for body data from here on; the rest that came with the headers
            // is still in place and is delivered from there.
            used_ = 0;
            return rest ? DeliverBody(buffer_ + body, rest) : http_ok;
        }
        OnHeader(buffer_ + start, end - start);
        const int framing = HeaderLine(buffer_ + start, end - start);
        if (framing != http_ok)
            return framing;
        start = end + 1;
    }
    if (start) {
        // The ranges may overlap, hence memmove. If "A: 1\r\nB:" is held, start is 6 and the two
        // bytes "B:" move to the front.
        std::memmove(buffer_, buffer_ + start, used_ - start);
        used_ -= start;
    }
    // Returning http_ok guarantees free space in the buffer. Otherwise Feed would copy zero bytes
    // forever and Request would receive into no space.
    if (used_ == buffer_size) {
        if (status_ == http_class_none)
            status_ = StatusClassOf(buffer_, used_);
        return http_header_too_long;
    }
    return http_ok;
}

int HttpClient::Feed(const char* data, size_t count)
{
    while (count) {
        if (in_body_)
            return DeliverBody(data, count);
        // A block larger than the free space is taken in turns: of 15000 bytes, an empty buffer
        // takes 10240 first and the loop goes on with 4760.
        const size_t n = std::min(count, buffer_size - used_);
        std::memcpy(buffer_ + used_, data, n);
        used_ += n;
        data += n;
        count -= n;
        const int e = ParseHeaders();
        if (e != http_ok)
            return e;
    }
    return http_ok;
}

int HttpClient::Finish()
{
    // Without a Content-Length the close itself is the regular end of the body.
    if (in_body_)
        return content_length_ >= 0 && body_bytes_ < uint64_t(content_length_) ? http_body_cut : http_ok;
    // A close before any byte gives http_class_no_status here, unlike a failed receive, which
    // leaves http_class_none.
    if (status_ == http_class_none)
        status_ = StatusClassOf(buffer_, used_);
    return http_header_cut;
}

Http_Result HttpClient::Request(const char* method, const char* url, const char* user_agent)
{
    Http_Result r;
    if (!url || !*url) {
        r.error = http_no_url;
        return r;
    }
    if (::strncasecmp(url, kScheme, kSchemeLength) != 0) {
        r.error = http_no_scheme;
        return r;
    }
    const char* host = url + kSchemeLength;
    const size_t host_length = std::strcspn(host, "/:");
    // At most 263 characters pass, which leaves room for the NUL. An empty host passes too and is
    // refused by Connect with http_resolve.
    if (host_length >= host_buffer_size || !is_plain(host, host_length)) {
        r.error = http_bad_url;
        return r;
    }
    char host_part[host_buffer_size];
    std::memcpy(host_part, host, host_length);
    host_part[host_length] = 0;

    uint16_t port = default_port;
    const char* rest = host + host_length;
    if (rest[0] == ':' && rest[1] != '/') {
        unsigned long value = 0;
        const char* p = rest + 1;
        // Stops as soon as the value exceeds 65535, so a long digit string cannot overflow:
        // "99999999999" ends at 99999 and is refused.
        while (*p >= '0' && *p <= '9' && value <= 65535)
            value = value * 10 + static_cast<unsigned long>(*p++ - '0');
        if (p == rest + 1 || value == 0 || value > 65535 || (*p && *p != '/')) {
            r.error = http_bad_url;
            return r;
        }
        port = static_cast<uint16_t>(value);
        rest = p;
    }
    const char* path = std::strchr(rest, '/');
    if (path && !is_plain(path, std::strlen(path))) {
        r.error = http_bad_url;
        return r;
    }
    const char* method_text = method ? method : "GET";
    char request_line[request_line_size];
    const int n = path ? std::snprintf(request_line, sizeof request_line, "%s %s %s\r\n",
                                       method_text, path, "HTTP/1.0")
                       : std::snprintf(request_line, sizeof request_line, "%s / %s\r\n",
                                       method_text, "HTTP/1.0");
    // snprintf returns the length it needed, so n of 256 or more means the line was cut. A blank
    // in the method would add a word to the line.
    if (n < 0 || static_cast<size_t>(n) >= sizeof request_line ||
        !is_plain(method_text, std::strlen(method_text))) {
        r.error = http_bad_url;
        return r;
    }
    std::string request(request_line, static_cast<size_t>(n));
    request.append("Host: ").append(host_part).append("\r\n");
    if (user_agent) {
        // Blanks are normal in this value; only a line break could start another header line.
        if (std::strpbrk(user_agent, "\r\n")) {
            r.error = http_bad_url;
            return r;
        }
        request.append("User-Agent: ").append(user_agent).append("\r\n");
    }
    request.append("\r\n");

    const int c = Connect(host_part, port);
    if (c != http_ok) {
        r.error = c;
        return r;
    }
    // A failed send shows in the receive that follows.
    for (size_t at = 0; at < request.size(); at += kSendPiece) {
        if (!SendBytes(request.data() + at, std::min(kSendPiece, request.size() - at)))
            break;
    }

    BeginReply();
    bool received = false;
    int error = http_ok;
    for (;;) {
        // Header bytes are added behind the cut line still held, while body bytes are delivered at
        // once and can reuse the whole buffer.
        char* into = in_body_ ? buffer_ : buffer_ + used_;
        const size_t space = in_body_ ? buffer_size : buffer_size - used_;
        const long got = ReceiveBytes(into, space);
        if (got < 0) {
            error = http_receive;
            if (status_ == http_class_none && received)
                status_ = StatusClassOf(buffer_, used_);
            break;
        }
        if (got == 0) {
            error = Finish();
            break;
        }
        received = true;
        if (in_body_) {
            error = DeliverBody(buffer_, static_cast<size_t>(got));
            if (error != http_ok)
                break;
        } else {
            used_ += static_cast<size_t>(got);
            error = ParseHeaders();
            if (error != http_ok)
                break;
        }
    }
    // Ends the connection only. An HttpGetClient's file stays open, and its own Close has to be
    // called to learn whether the data was written out.
    HttpBase::Close();
    r.error = error;
    r.status = status_;
    return r;
}

// ---------------------------------------------------------------------------
// HttpGetClient

HttpGetClient::~HttpGetClient()
{
    // The result is lost here, so a caller who needs it calls Close first.
    Close();
}

int HttpGetClient::Open(const char* file_name, const char* mode)
{
    Close();
    file_ = file_name ? std::fopen(file_name, mode) : nullptr;
    // Cleared after Close, which may have set it for the previous file.
    write_error_ = 0;
    return file_ ? http_ok : http_file_open;
}

int HttpGetClient::Attach(int fd)
{
    Close();
    const int copy = fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    // Unlike fopen, fdopen does not truncate with "wb", so the descriptor's existing content
    // stays.
    file_ = copy < 0 ? nullptr : ::fdopen(copy, "wb");
    if (!file_ && copy >= 0)
        ::close(copy);
    write_error_ = 0;
    return file_ ? http_ok : http_file_open;
}

bool HttpGetClient::Close()
{
    if (!file_)
        return false;
    // fclose writes out what stdio still buffers, so a full disk may show only here. The stream is
    // gone even on failure, hence file_ is cleared either way.
    const bool ok = std::fclose(file_) == 0;
    if (!ok && write_error_ == 0)
        write_error_ = errno;
    file_ = nullptr;
    return ok;
}

bool HttpGetClient::OnBody(const char* bytes, size_t count)
{
    const bool ok = file_ && std::fwrite(bytes, 1, count, file_) == count;
    // Keeps the first error, and reads errno before sched_yield can change it.
    if (!ok && write_error_ == 0)
        write_error_ = file_ ? errno : EBADF;
    ::sched_yield();
    return ok;
}

} // namespace ZUV
