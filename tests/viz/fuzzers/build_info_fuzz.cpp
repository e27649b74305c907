// Fuzz target for the build-information readers: the memory reader on the
// raw input, and the file reader on the input placed behind a run of filler
// whose length comes from the first two bytes, so that markers and blocks
// land on and around the file reader's 16384-byte read boundaries.
#include "viz/viz_build_info.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

void check(Stamp_Record* rec)
{
    if (!rec)
        return;
    for (int i = -1; i <= 6; ++i) {
        const char* f = stamp_record_field(rec, i);
        if (strlen(f) > 52)
            __builtin_trap();
    }
    stamp_record_free(rec);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    check(stamp_record_read_memory(data, size));
    if (size < 2)
        return 0;

    const size_t pad = (size_t(data[0]) | size_t(data[1]) << 8) % 40000;
    std::vector<uint8_t> file(pad, 0x42);
    file.insert(file.end(), data + 2, data + size);

    static int fd = memfd_create("build_info_fuzz", 0);
    if (fd < 0)
        return 0;
    if (ftruncate(fd, 0) != 0 || pwrite(fd, file.data(), file.size(), 0) != ssize_t(file.size()))
        return 0;
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    check(stamp_record_read_file(path));
    return 0;
}
