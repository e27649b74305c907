// libFuzzer target over both readers of the archive database: the first
// byte chooses the reader (even: record description, odd: call-associated
// data file), the rest is the file. The readers take a path, so each input
// is written to one private file first. A receiver that fails on the value
// named "fail" exercises the reader's way out of Expat.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "engine/database/cad_description_parser.h"
#include "engine/odbc/db_exception.h"
#include "engine/database/description_parser.h"
#include "viz/lib_c_global.h"

namespace {

class Counting_Receiver : public CadDescriptionParser::AddCallbackInterface {
public:
    size_t bytes = 0;
    void AddCad(int64_t, const VIZ_String& call_id, const VIZ_String& name, const VIZ_String& value,
                const VIZ_String& description) override
    {
        if (call_id.length() != 18)
            std::abort();
        if (name == "fail")
            throw DB_Exception(2, "refused");
        bytes += name.length() + value.length() + description.length();
    }
};

const std::string& InputPath()
{
    static const std::string path = [] {
        const char* base = std::getenv("TMPDIR");
        std::string p = std::string(base && *base ? base : "/tmp") + "/qva_fuzz_descr_XXXXXX";
        const int fd = ::mkstemp(p.data());
        if (fd < 0)
            std::abort();
        ::close(fd);
        return p;
    }();
    return path;
}

void WriteInput(const uint8_t* data, size_t size)
{
    const int fd = ::open(InputPath().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0)
        std::abort();
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n <= 0)
            std::abort();
        data += n;
        size -= static_cast<size_t>(n);
    }
    ::close(fd);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The log groups need a running runtime; it stays up for the process.
    static const bool started = (LibCGlobalInit(), true);
    (void)started;
    if (size == 0)
        return 0;
    const bool cad = data[0] & 1;
    WriteInput(data + 1, size - 1);
    if (cad) {
        Counting_Receiver receiver;
        CadDescriptionParser p(1, static_cast<int64_t>(size), InputPath().c_str(), &receiver);
        // The receiver's database failure is the caller's to handle.
        try {
            p.Parse();
        } catch (const DB_Exception&) {
        }
        return 0;
    }
    DescriptionParser p(InputPath().c_str());
    if (p.Parse()) {
        // A valid description names one folder below the archive root.
        const VIZ_String type = p.GetType();
        if (type.empty() || std::strpbrk(type.c_str(), "/\\") || type == "." || type == "..")
            std::abort();
        const auto& parties = p.GetParticipants();
        for (uint32_t i = 0; i < parties.size(); ++i)
            if (!parties[i]->IsValid())
                std::abort();
    }
    (void)p.GetRelativeDirectory();
    (void)p.GetFileExtension();
    return 0;
}
