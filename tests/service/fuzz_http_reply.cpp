// Fuzz target over the HTTP reply parser: the input is cut into blocks at
// points taken from its first bytes and fed block by block. Checked against
// a plain reading of the same bytes: the header lines handed over, the body
// and the status class must not depend on where the blocks were cut.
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
    check(error == ZUV::http_ok || error == ZUV::http_header_too_long ||
          error == ZUV::http_header_cut);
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
    if (error == ZUV::http_ok) {
        check(ended);
        check(c.headers == lines);
        check(c.body == reply.substr(start));
    } else {
        check(!ended || error == ZUV::http_header_too_long);
        check(c.body.empty());
    }
    return 0;
}
