// Fuzz target over the HTTP reply parser: the input is cut into blocks at
// points taken from its first bytes and fed block by block. Checked against
// a plain reading of the same bytes: the header lines handed over, the body,
// the status class and the body's framing (Content-Length, Transfer-Encoding)
// must not depend on where the blocks were cut.
#include <cctype>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "service/http_client.h"

namespace {

class Collecting_Client : public ZUV::HttpClient {
public:
    bool OnBody(const char* bytes, size_t count) override
    {
        body.append(bytes, count);
        return true;
    }
    void OnHeader(const char* line, size_t length) override { headers.emplace_back(line, length); }
    std::string body;
    std::vector<std::string> headers;
};

void check(bool ok)
{
    if (!ok)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const size_t cut = 1 + data[0] % 64; // block length, up to 64 bytes
    const std::string reply(reinterpret_cast<const char*>(data + 1), size - 1);

    Collecting_Client c;
    c.BeginReply();
    int error = 0;
    for (size_t at = 0; at < reply.size() && error == 0; at += cut)
        error = c.Feed(reply.data() + at, std::min(cut, reply.size() - at));
    if (error == 0)
        error = c.Finish();
    const int status = c.StatusClass();
    check(status == 0 || status == 100 || status == 300 || status == 400 || status == 404 ||
          status == 500 || status == 17);

    // The plain reading: lines up to the first one beginning with CR.
    std::vector<std::string> lines;
    size_t start = 0;
    bool ended = false;
    for (;;) {
        const size_t lf = reply.find('\n', start);
        if (lf == std::string::npos)
            break;
        if (lf - start >= ZUV::HttpClient::buffer_size)
            break;
        if (start == 0)
            check(status == ZUV::StatusClassOf(reply.data(), lf + 1));
        if (reply[start] == '\r') {
            ended = true;
            start = lf + 1;
            break;
        }
        lines.push_back(reply.substr(start, lf - start));
        start = lf + 1;
    }
    // The framing lines, in order: a Transfer-Encoding, or a second or
    // malformed Content-Length, ends the reply at that line.
    int framing = ZUV::http_ok;
    int64_t length = -1;
    for (size_t i = 1; i < lines.size() && framing == ZUV::http_ok; ++i) {
        const std::string& line = lines[i];
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string name = line.substr(0, colon);
        for (char& ch : name)
            ch = char(std::tolower(static_cast<unsigned char>(ch)));
        if (name == "transfer-encoding") {
            framing = ZUV::http_transfer_encoding;
        } else if (name == "content-length") {
            std::string value = line.substr(colon + 1);
            value.erase(0, std::min(value.find_first_not_of(" \t"), value.size()));
            value.erase(std::min(value.find_last_not_of(" \t\r") + 1, value.size()));
            bool good = length < 0 && !value.empty();
            int64_t v = 0;
            for (char ch : value) {
                good = good && ch >= '0' && ch <= '9' && v <= (INT64_MAX - 9) / 10;
                if (good)
                    v = v * 10 + (ch - '0');
            }
            if (good)
                length = v;
            else
                framing = ZUV::http_bad_length;
        }
        if (framing != ZUV::http_ok)
            lines.resize(i + 1);
    }
    if (framing != ZUV::http_ok) {
        check(error == framing);
        check(c.headers == lines);
        check(c.body.empty());
    } else if (error == ZUV::http_ok || error == ZUV::http_body_cut || error == ZUV::http_body_too_long) {
        check(ended);
        check(c.headers == lines);
        const std::string body = reply.substr(start);
        const int expected = length < 0 || body.size() == size_t(length) ? ZUV::http_ok
            : body.size() < size_t(length)                               ? ZUV::http_body_cut
                                                                         : ZUV::http_body_too_long;
        check(error == expected);
        check(c.body == (expected == ZUV::http_body_too_long ? body.substr(0, size_t(length)) : body));
    } else {
        check(error == ZUV::http_header_too_long || error == ZUV::http_header_cut);
        check(!ended || error == ZUV::http_header_too_long);
        check(c.body.empty());
    }
    return 0;
}
