// A small HTTP/1.0 client: one request, the reply read until the server
// closes the connection.
//
// HttpBase owns one IPv4 TCP connection. Connecting and every receive are
// bounded by time-outs, the whole exchange optionally by a time limit (a
// server that drips its reply cannot hold the client), and end early when
// the cancel object is signalled;
// without a cancel object the calling VIZ_Thread's stop event cancels, so a
// download on the monitoring thread ends as soon as that thread is asked to
// stop.
//
// HttpClient::Request sends "<method> <path> HTTP/1.0" with a Host line and
// an optional User-Agent line, then hands each header line (the status line
// first, without its line feed) to OnHeader and the body bytes to OnBody.
// The result carries an error code (HttpError) and the class of the reply's
// status line (HttpStatusClass). The status class is taken from the
// received data once the whole first line is there, however the server
// split it across packets. The body ends when the server closes the
// connection; a body cut short is not detected here (HTTP/1.0 has no other
// end), so the receiver must check what it got.
//
// Input that does not fit (a host part of 264 bytes or more, a request line
// of 256 bytes or more, a port outside 1..65535, blanks or control
// characters in the URL, a header line longer than the receive buffer) is
// refused with its own error code; nothing is cut or overrun.
//
// Ownership and threads: an object serves one thread at a time, typically
// for a single request. The socket and the file of HttpGetClient are closed
// by the destructor at the latest. Failure is reported in the result only;
// no exception leaves Request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

class TCP_Socket;
class VIZ_Win32_Kernel_Object;

namespace ZUV {

// Error codes of a request.
enum HttpError : int {
    http_ok = 0,                 // request done, reply received to its end
    http_no_url = 2,             // no URL given
    http_bad_url = 3,            // the host part, the request line or the port does not fit
    http_file_open = 7,          // HttpGetClient::Open: the file cannot be opened
    http_socket = 9,             // creating the socket failed
    http_connect = 10,           // connecting failed, timed out or was cancelled
    http_resolve = 16,           // resolving the host name failed
    http_no_scheme = 18,         // the URL does not begin with "http://"
    http_receive = 19,           // receiving failed, timed out or was cancelled
    http_header_too_long = 23,   // a header line does not fit the receive buffer
    http_header_cut = 24,        // the connection ended inside the header section
    http_body_too_big = 25,      // the body is larger than the largest accepted
    http_body_refused = 27,      // OnBody refused bytes (HttpGetClient: the write failed)
    http_bad_length = 28,        // a malformed, negative, overflowing or repeated Content-Length
    http_body_cut = 29,          // the connection ended before Content-Length bytes
    http_body_too_long = 30,     // more body bytes than Content-Length
    http_transfer_encoding = 31, // a Transfer-Encoding (chunked or other) was sent
};

// A short text for an error code ("the connection ended inside the
// header section", ...).
const char* HttpErrorText(int error);

// Status classes of a reply.
enum HttpStatusClass : int {
    http_class_success = 0, // 2xx
    http_class_informational = 100,
    http_class_redirect = 300,
    http_class_client_error = 400, // 4xx other than 404
    http_class_not_found = 404,
    http_class_server_error = 500,
    http_class_no_status = 17, // no status line, or a first digit other than 1 to 5
    http_class_none = -2,      // no reply was read
};

struct Http_Result {
    int error = http_ok;
    int status = http_class_none;
};

// The status class of a status line's bytes (whatever follows the first
// line may be included): the character after the first blank decides, and
// at least three characters must follow that blank.
int StatusClassOf(const char* data, size_t length);

class HttpBase {
public:
    static constexpr int default_connect_timeout_ms = 30000;
    static constexpr int default_receive_timeout_ms = 60000;

    HttpBase();
    virtual ~HttpBase();
    HttpBase(const HttpBase&) = delete;
    HttpBase& operator=(const HttpBase&) = delete;

    // Connects to the host (dotted IPv4 text, or a name resolved to its
    // first IPv4 address) and port. Returns 0, http_resolve, http_socket or
    // http_connect (the socket is then closed).
    int Connect(const char* host, uint16_t port);
    void Close();
    bool IsOpen() const { return socket_ != nullptr; }

    // Time-outs in milliseconds (-1: no limit) and the cancel object (null:
    // the calling thread's stop event). The object must outlive the calls.
    void SetTimeouts(int connect_ms, int receive_ms);
    void SetCancel(const VIZ_Win32_Kernel_Object* cancel) { cancel_ = cancel; }
    // Ends every connect, send and receive from now on after total_ms in
    // all (-1: no limit, the default).
    void SetTimeLimit(int total_ms);

protected:
    // Sends everything; false when the connection failed.
    bool SendBytes(const void* data, size_t size);
    // Receives at least one byte: the count; 0 when the peer closed the
    // connection; -1 on failure, time-out or cancel.
    long ReceiveBytes(void* buffer, size_t capacity);

private:
    // The time-out of one step: the step's own, cut to what is left of
    // the time limit; 0 once the limit has passed.
    int StepTimeout(int step_ms) const;

    TCP_Socket* socket_ = nullptr;
    int64_t deadline_ms_ = -1; // monotonic; -1: no time limit
    int connect_timeout_ms_ = default_connect_timeout_ms;
    int receive_timeout_ms_ = default_receive_timeout_ms;
    const VIZ_Win32_Kernel_Object* cancel_ = nullptr;
};

class HttpClient : public HttpBase {
public:
    static constexpr size_t buffer_size = 10240;
    static constexpr size_t host_buffer_size = 264;
    static constexpr size_t request_line_size = 256;
    static constexpr uint16_t default_port = 80;

    HttpClient() = default;
    ~HttpClient() override = default;

    // The bytes of the body as they arrive; false stops the request with
    // http_body_refused. Writes them to standard output.
    virtual bool OnBody(const char* bytes, size_t count);
    // One header line without its line feed (the status line first).
    virtual void OnHeader(const char* line, size_t length);

    // url: "http://host[:port][/path]"; user_agent may be null.
    Http_Result Request(const char* method, const char* url, const char* user_agent);
    Http_Result Get(const char* url, const char* user_agent) { return Request("GET", url, user_agent); }

    // The reply parser behind Request, fed with received blocks; public so
    // that it can be driven without a socket. Feed returns http_ok to go on,
    // or the error that ends the reply; Finish is called once the peer has
    // closed the connection.
    void BeginReply();
    int Feed(const char* data, size_t count);
    int Finish();
    int StatusClass() const { return status_; }
    // The reply's first line without its line end (at most 200 bytes).
    const std::string& StatusLine() const { return status_line_; }
    // The largest body accepted (default: no limit).
    void SetMaxBodySize(uint64_t bytes) { max_body_ = bytes; }

private:
    int ParseHeaders();
    int HeaderLine(const char* line, size_t length);
    int DeliverBody(const char* data, size_t count);

    char buffer_[buffer_size];
    size_t used_ = 0; // bytes held in buffer_ (header section only)
    bool in_body_ = false;
    int status_ = http_class_none;
    bool first_line_ = true;
    std::string status_line_;
    int64_t content_length_ = -1; // -1: none given
    uint64_t body_bytes_ = 0;
    uint64_t max_body_ = UINT64_MAX;
};

// Writes the body of a reply into a file, at most a given number of bytes
// (a longer body is refused with http_body_refused, so a server cannot fill
// the disk).
class HttpGetClient : public HttpClient {
public:
    HttpGetClient() = default;
    ~HttpGetClient() override;

    // Opens the file with fopen's mode ("w+b" for a new download); 0 or
    // http_file_open.
    int Open(const char* file_name, const char* mode = "w+b");
    // Writes into an open descriptor (from its current offset) through a
    // duplicate; the caller keeps fd. 0 or http_file_open.
    int Attach(int fd);
    // Closes the file; false when it was not open or its data could not be
    // written out.
    bool Close();
    // Writes the bytes; true only when the file is open and all of them
    // were written. Yields the processor afterwards.
    bool OnBody(const char* bytes, size_t count) override;
    // The error number of the last failed write or close (0: none).
    int WriteError() const { return write_error_; }

private:
    FILE* file_ = nullptr;
    int write_error_ = 0;
};

} // namespace ZUV
