// Fuzz target: read_section with small buffers, for a wanted name taken from
// the input (its second byte selects one of a few names), then the leading
// lines and a whole-file load over the same text with each mode.
#include "ini_fuzz_common.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const char* const names[] = {"Net", "s", "Debug_Manager", "", "a b", "01"};
    const char* wanted = names[size > 1 ? data[1] % 6 : 0];
    ini_fuzz::run(data, size, [wanted](ini_parser_stream& s, char* buf, size_t n) {
        // Two sections in a row, as the file loader reads forward.
        const size_t first = read_section(s, wanted, buf, n);
        (void)first;
        return read_section(s, wanted, buf, n);
    });

    VIZ_Ini_File f;
    for (int mode = 0; mode < 4; ++mode) {
        f.load_from_buffer(reinterpret_cast<const char*>(data), size, mode);
        for (size_t i = 0; i < f.section_count(); ++i) {
            const VIZ_Ini_Section& sec = f.section(i);
            for (size_t j = 0; j < sec.lines.size(); ++j)
                if (!memchr(sec.lines[j].c_str(), '=', sec.lines[j].length()))
                    __builtin_trap();
        }
    }
    return 0;
}
