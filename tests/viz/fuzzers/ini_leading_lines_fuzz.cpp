// Fuzz target: read_leading_lines with small buffers.
#include "ini_fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ini_fuzz::run(data, size, [](ini_parser_stream& s, char* buf, size_t n) {
        return read_leading_lines(s, buf, n);
    });
    return 0;
}
