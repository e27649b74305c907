/*
 * Writes an ELF core file of the running process from inside a signal handler, then lets the
 * signal end the process. The filter admits one thread, saves the prepared crash note and has
 * WriteDumpFile clone a snapshot child; there write_core reads the memory map, lays out headers,
 * notes and segments and copies the memory, while the parent waits for its exit code. Work unfit
 * for a handler is done ahead: InstallCrashFilter stores the local time offset and gives its own
 * thread an alternate stack; other threads must call PrepareThreadForCrashDump themselves.
 */
#include "platform/crashdump/crash_dump.h"

#include <asm/prctl.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/procfs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <mutex>
#include <cstring>

#include "viz/viz_exception.h"

#if !defined(__x86_64__)
#error "The crash dump writer knows the x86-64 register layout only."
#endif

namespace platform::crashdump {

namespace {

// A signal's index here is also its slot in g_previous, so both loops over the signals must use
// the same order.
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS};
constexpr int kSignalCount = sizeof kSignals / sizeof kSignals[0];
constexpr size_t kAltStackSize = 64 * 1024;
constexpr uint64_t kPage = 4096;

struct sigaction g_previous[kSignalCount];
// Read and written without a lock, so InstallCrashFilter and RestoreCrashFilter must not run at
// the same time.
bool g_installed = false;
// The local time offset, the moment it changes next and the offset after
// that, written under a sequence number that is odd while they change (a
// handler reading meanwhile retries a few times, then takes what it read).
std::mutex g_offset_writer;
std::atomic<uint32_t> g_offset_sequence{0};
std::atomic<int64_t> g_utc_offset{0};
std::atomic<int64_t> g_offset_change_at{INT64_MAX};
std::atomic<int64_t> g_offset_after{0};
// How far ahead a refresh looks for the next change.
constexpr int64_t kOffsetLookAheadSeconds = 48 * 3600;
// The thread writing a dump (0: none).
std::atomic<pid_t> g_dumping{0};
// The crash note: its text is complete before its descriptor is published.
constexpr size_t kCrashNoteMax = 1024;
std::mutex g_note_writer;
char g_note[kCrashNoteMax];
std::atomic<size_t> g_note_size{0};
std::atomic<int> g_note_fd{-1};

// The writer reads raw memory, redzones and all, so the sanitizers must
// neither check these functions nor see their system calls.
#define CRASHDUMP_RAW __attribute__((no_sanitize("address", "undefined", "thread"), noinline))

// syscall() turns a kernel error into -1 with errno set, which the callers test. Writing at an
// explicit offset leaves the descriptor's position alone, so the parts of the file can be written
// in any order.
CRASHDUMP_RAW ssize_t raw_pwrite(int fd, const void* data, size_t size, uint64_t offset)
{
    return ::syscall(SYS_pwrite64, fd, data, size, static_cast<off_t>(offset));
}

// The dump's own files are opened, read and closed the same way. The writer
// runs in a signal handler beside the process's other threads, and reads
// the process's files in a raw copy of the process that has none of them:
// a sanitizer tracking descriptors there would take a number reused by the
// kernel for a race with a thread that closed it (or no longer exists).
CRASHDUMP_RAW int raw_open(const char* path, int flags, mode_t mode = 0)
{
    return static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}

CRASHDUMP_RAW ssize_t raw_read(int fd, void* buffer, size_t size)
{
    return ::syscall(SYS_read, fd, buffer, size);
}

CRASHDUMP_RAW void raw_close(int fd)
{
    ::syscall(SYS_close, fd);
}

pid_t current_tid()
{
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

// --- Text without the C library's formatting ---------------------------------

char* put_uint(char* p, char* end, uint64_t value, int width)
{
    // Digits are collected from the lowest up and then written backwards: 7 with width 3 is stored
    // as '7', '0', '0' and comes out as "007". The do loop gives zero its one digit; a value wider
    // than width is not cut. 24 places suffice, as a 64-bit value has at most 20 digits.
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value && n < 24);
    while (n < width && n < 24)
        digits[n++] = '0';
    while (n && p < end)
        *p++ = digits[--n];
    return p;
}

char* put_text(char* p, char* end, const char* text)
{
    while (*text && p < end)
        *p++ = *text++;
    return p;
}

// Days since 1970-01-01 to year, month, day (proleptic Gregorian).
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d)
{
    // Counts from 0000-03-01, so that a leap day is the last day of its year, in eras of 400 years
    // or 146097 days. For z = 0: 719468 gives era 4, doe 135080, yoe 369 and doy 306; mp is 10, so
    // d = 1 and m = 1, and the year 1969 becomes 1970 because January belongs to the year that
    // began the March before.
    z += 719468;
    // Division truncates toward zero, so a negative z is shifted first to round down; doe then
    // stays within 0 to 146096.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += (m <= 2);
}

// --- Small file helpers ---------------------------------------------------------

CRASHDUMP_RAW bool write_at(int fd, const void* data, size_t size, uint64_t offset)
{
    const char* p = static_cast<const char*>(data);
    while (size) {
        const ssize_t n = raw_pwrite(fd, p, size, offset);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero counts as failure too, since repeating a write that makes no progress could loop
        // forever. A short write goes on from where it stopped.
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

// Reads a whole small file into buffer; the byte count.
size_t read_small_file(const char* path, char* buffer, size_t size)
{
    // The result is not NUL-terminated, and a file longer than size is cut there. A file that
    // cannot be opened gives 0, just as an empty one does.
    const int fd = raw_open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    size_t used = 0;
    while (used < size) {
        const ssize_t n = raw_read(fd, buffer + used, size - used);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        used += static_cast<size_t>(n);
    }
    raw_close(fd);
    return used;
}

// --- The memory map --------------------------------------------------------------

struct Segment {
    uint64_t start;
    uint64_t end;
    uint32_t flags; // PF_R | PF_W | PF_X
    bool dump;      // false: the header only, no bytes
    // Set when smaps shows inode 0. Only such mappings are searched for untouched or all-zero
    // pages to leave as holes.
    bool anonymous;
    uint64_t rss_kb;
    uint64_t swap_kb; // pages of the mapping out in swap
    uint64_t offset;  // in the file
};

// Turns the lines of smaps into segments. An address line starts a new current mapping, the detail
// lines after it fill in its sizes and flags, and the next address line or the final flush stores
// it. The segment array belongs to the caller.
struct Map_Reader {
    Segment* segments;
    size_t capacity;
    size_t count = 0;
    uint64_t skip_start; // the writer's own scratch memory
    uint64_t skip_end;
    bool current_valid = false;
    Segment current{};

    // Leaves p on the first character that is not a lower-case hex digit, so that line can check
    // the separator there.
    uint64_t hex(const char*& p)
    {
        uint64_t v = 0;
        for (;; ++p) {
            const char c = *p;
            if (c >= '0' && c <= '9')
                v = v * 16 + uint64_t(c - '0');
            else if (c >= 'a' && c <= 'f')
                v = v * 16 + uint64_t(c - 'a' + 10);
            else
                return v;
        }
    }
    static uint64_t dec(const char* p)
    {
        while (*p == ' ' || *p == '\t')
            ++p;
        uint64_t v = 0;
        while (*p >= '0' && *p <= '9')
            v = v * 10 + uint64_t(*p++ - '0');
        return v;
    }
    static bool starts(const char* line, const char* key)
    {
        return std::strncmp(line, key, std::strlen(key)) == 0;
    }

    void flush()
    {
        // Anonymous memory never touched holds nothing but zeros.
        if (current.anonymous && current.rss_kb == 0 && current.swap_kb == 0)
            current.dump = false;
        // An unreadable mapping, or one that overlaps the scratch range, gets no segment at all;
        // one with dump false still gets its header, so its address range stays visible in the
        // core. Mappings beyond capacity are dropped.
        if (current_valid && count < capacity && (current.flags & PF_R) &&
            !(current.start < skip_end && current.end > skip_start))
            segments[count++] = current;
        current_valid = false;
    }

    // One line of /proc/self/smaps, NUL-terminated, without its line feed.
    void line(const char* s)
    {
        // Address lines begin with a lower-case hex digit and detail names such as "Rss:" with a
        // capital, so the first character tells them apart. The line "7f00a000-7f00c000 r-xp
        // 00000000 08:01 1234 /lib/x" gives 0x2000 bytes, PF_R | PF_X and, with inode 1234, a
        // mapping that is not anonymous.
        if ((*s >= '0' && *s <= '9') || (*s >= 'a' && *s <= 'f')) {
            flush();
            const char* p = s;
            Segment seg{};
            seg.start = hex(p);
            if (*p++ != '-')
                return;
            seg.end = hex(p);
            if (*p++ != ' ' || std::strlen(p) < 4)
                return;
            seg.flags = (p[0] == 'r' ? PF_R : 0) | (p[1] == 'w' ? PF_W : 0) | (p[2] == 'x' ? PF_X : 0);
            p += 4;
            // offset, device, inode, then the path.
            for (int field = 0; field < 3; ++field) {
                while (*p == ' ')
                    ++p;
                const char* f = p;
                while (*p && *p != ' ')
                    ++p;
                if (field == 2)
                    seg.anonymous = (p - f == 1 && *f == '0');
            }
            while (*p == ' ')
                ++p;
            // These pages belong to the kernel, not to the program's data. The return leaves
            // current_valid false, so the detail lines that follow are ignored as well.
            if (std::strcmp(p, "[vvar]") == 0 || std::strcmp(p, "[vsyscall]") == 0 ||
                std::strcmp(p, "[vvar_vclock]") == 0)
                return;
            seg.dump = true;
            current = seg;
            current_valid = true;
        } else if (current_valid) {
            // The colon is part of the key: "Swap:" must not match "SwapPss:", which would
            // overwrite the count.
            if (starts(s, "Swap:"))
                current.swap_kb = dec(s + 5);
            else if (starts(s, "Rss:"))
                current.rss_kb = dec(s + 4);
            else if (starts(s, "VmFlags:")) {
                // The flags are two-letter words, each after a space. "dd" marks memory the
                // program excluded from core dumps, "io" a device mapping, where reading can have
                // side effects. The check for a space or the end keeps the match to whole words.
                for (const char* p = s + 8; *p; ++p) {
                    if (p[0] == ' ' && ((p[1] == 'd' && p[2] == 'd') || (p[1] == 'i' && p[2] == 'o')) &&
                        (p[3] == ' ' || p[3] == 0))
                        current.dump = false;
                }
            }
        }
    }
};

bool read_maps(Map_Reader& reader, char* buffer, size_t size)
{
    const int fd = raw_open("/proc/self/smaps", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    size_t used = 0;
    for (;;) {
        // Each read is appended to the unfinished line kept from the last one, so a line split
        // between two reads is still parsed whole.
        const ssize_t n = raw_read(fd, buffer + used, size - 1 - used);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        used += static_cast<size_t>(n);
        size_t start = 0;
        for (size_t i = 0; i < used; ++i) {
            if (buffer[i] == '\n') {
                buffer[i] = 0;
                reader.line(buffer + start);
                start = i + 1;
            }
        }
        std::memmove(buffer, buffer + start, used - start);
        used -= start;
        // A full buffer would make the next read ask for 0 bytes and look like the end of the
        // file, losing the mappings after it.
        if (used == size - 1)
            used = 0; // a line longer than the buffer: not a line we need
    }
    raw_close(fd);
    // No address line follows the last mapping, so it is stored here.
    reader.flush();
    return true;
}

// --- The core file ---------------------------------------------------------------

struct Note_Builder {
    char* p;
    char* end;

    void add(uint32_t type, const void* desc, size_t size)
    {
        // Header 12, name padded to 8, description rounded up to 4: a description of 6 bytes needs
        // 12 + 8 + 8 = 28. A note that does not fit is left out whole, and a smaller one after it
        // may still go in.
        const size_t need = 12 + 8 + ((size + 3) & ~size_t(3));
        if (static_cast<size_t>(end - p) < need)
            return;
        // The name size is 5, "CORE" with its NUL; the padding to 8 is not counted but puts the
        // description at byte 20.
        Elf64_Nhdr h{5, static_cast<Elf64_Word>(size), type};
        std::memcpy(p, &h, sizeof h);
        std::memcpy(p + 12, "CORE\0\0\0", 8);
        std::memcpy(p + 20, desc, size);
        std::memset(p + 20 + size, 0, need - 20 - size);
        p += need;
    }
};

void registers_from(const ucontext_t* uc, uint64_t fs_base, elf_gregset_t regs)
{
    user_regs_struct r{};
    const greg_t* g = uc->uc_mcontext.gregs;
    r.r15 = g[REG_R15];
    r.r14 = g[REG_R14];
    r.r13 = g[REG_R13];
    r.r12 = g[REG_R12];
    r.rbp = g[REG_RBP];
    r.rbx = g[REG_RBX];
    r.r11 = g[REG_R11];
    r.r10 = g[REG_R10];
    r.r9 = g[REG_R9];
    r.r8 = g[REG_R8];
    r.rax = g[REG_RAX];
    r.rcx = g[REG_RCX];
    r.rdx = g[REG_RDX];
    r.rsi = g[REG_RSI];
    r.rdi = g[REG_RDI];
    // All ones means that the thread was not in a system call, so a debugger does not try to
    // restart one.
    r.orig_rax = ~0ull;
    r.rip = g[REG_RIP];
    // The context packs several selectors into one value, with cs in the low 16 bits. Fields of r
    // that are not set here stay zero.
    r.cs = static_cast<uint64_t>(g[REG_CSGSFS]) & 0xffff;
    r.eflags = g[REG_EFL];
    r.rsp = g[REG_RSP];
    unsigned long ss = 0;
    asm volatile("mov %%ss, %0"
                 : "=r"(ss));
    r.ss = ss;
    r.fs_base = fs_base;
    static_assert(sizeof r == sizeof(elf_gregset_t), "register layouts agree");
    std::memcpy(regs, &r, sizeof r);
}

// Filled in by the parent before the clone. The pointers stay valid in the child, whose address
// space is a copy.
struct Dump_Request {
    const siginfo_t* info;
    const ucontext_t* context;
    pid_t tid;
    uint64_t fs_base;
    // Of the crashed process (the snapshot child is another process).
    pid_t pid, ppid, pgrp, sid;
};

// Runs in the snapshot child: writes the core file, returns the exit code.
CRASHDUMP_RAW int write_core(int fd, const Dump_Request& rq)
{
    // A fault in here ends only this child.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s : kSignals)
        ::sigaction(s, &dfl, nullptr);

    constexpr size_t kMaxSegments = 32768;
    constexpr size_t kScratch = kMaxSegments * sizeof(Segment) + 256 * 1024;
    // Mapped rather than put on the stack or the heap: the segment table is larger than the 64 KiB
    // alternate stack, and another thread may have held the allocator's lock when the snapshot was
    // taken. The mapping shows up in smaps, hence skip_start and skip_end.
    void* scratch = ::mmap(nullptr, kScratch, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (scratch == MAP_FAILED)
        return 2;
    char* base = static_cast<char*>(scratch);
    Map_Reader reader;
    reader.segments = reinterpret_cast<Segment*>(base);
    reader.capacity = kMaxSegments;
    reader.skip_start = reinterpret_cast<uint64_t>(base);
    reader.skip_end = reader.skip_start + kScratch;
    char* text = base + kMaxSegments * sizeof(Segment); // 256 KiB: maps lines, then notes
    if (!read_maps(reader, text, 128 * 1024) || reader.count == 0)
        return 3;

    // Notes.
    Note_Builder nb{text, text + 128 * 1024};
    // The one thread status in the file: other threads' stacks are dumped as memory, but their
    // registers are not recorded.
    elf_prstatus st{};
    if (rq.info) {
        st.pr_info.si_signo = rq.info->si_signo;
        st.pr_info.si_code = rq.info->si_code;
        st.pr_info.si_errno = rq.info->si_errno;
        st.pr_cursig = static_cast<short>(rq.info->si_signo);
    }
    st.pr_pid = rq.tid;
    st.pr_ppid = rq.ppid;
    st.pr_pgrp = rq.pgrp;
    st.pr_sid = rq.sid;
    registers_from(rq.context, rq.fs_base, st.pr_reg);
    st.pr_fpvalid = rq.context->uc_mcontext.fpregs ? 1 : 0;
    nb.add(NT_PRSTATUS, &st, sizeof st);

    elf_prpsinfo ps{};
    ps.pr_sname = 'R';
    ps.pr_uid = ::getuid();
    ps.pr_gid = ::getgid();
    ps.pr_pid = rq.pid;
    ps.pr_ppid = rq.ppid;
    ps.pr_pgrp = st.pr_pgrp;
    ps.pr_sid = st.pr_sid;
    char small[ELF_PRARGSZ + 1];
    size_t n = read_small_file("/proc/self/comm", small, sizeof ps.pr_fname);
    for (size_t i = 0; i < n && small[i] != '\n'; ++i)
        ps.pr_fname[i] = small[i];
    // Reads one byte less than the zeroed field holds, so the text stays NUL-terminated. The NULs
    // between the arguments become spaces.
    n = read_small_file("/proc/self/cmdline", small, ELF_PRARGSZ - 1);
    for (size_t i = 0; i < n; ++i)
        ps.pr_psargs[i] = small[i] ? small[i] : ' ';
    nb.add(NT_PRPSINFO, &ps, sizeof ps);

    if (rq.info)
        nb.add(NT_SIGINFO, rq.info, sizeof(siginfo_t));
    char auxv[4096];
    n = read_small_file("/proc/self/auxv", auxv, sizeof auxv);
    if (n)
        nb.add(NT_AUXV, auxv, n);
    if (rq.context->uc_mcontext.fpregs)
        nb.add(NT_FPREGSET, rq.context->uc_mcontext.fpregs, sizeof(user_fpregs_struct));
    const size_t notes_size = static_cast<size_t>(nb.p - text);

    // Layout: ELF header, program headers, notes, then page-aligned memory.
    const size_t phnum = reader.count + 1;
    const uint64_t notes_offset = sizeof(Elf64_Ehdr) + phnum * sizeof(Elf64_Phdr);
    // Rounds up to the next page. With 3 segments phnum is 4, so the notes start at 64 + 4 * 56 =
    // 288; with 1000 bytes of notes, 1288 rounds up to 4096. Offsets are fixed before anything is
    // written, because the program headers must name them.
    uint64_t offset = (notes_offset + notes_size + kPage - 1) & ~(kPage - 1);
    for (size_t i = 0; i < reader.count; ++i) {
        Segment& s = reader.segments[i];
        s.offset = offset;
        if (s.dump)
            offset += s.end - s.start;
    }
    const uint64_t file_size = offset;

    Elf64_Ehdr eh{};
    std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = ELFCLASS64;
    eh.e_ident[EI_DATA] = ELFDATA2LSB;
    eh.e_ident[EI_VERSION] = EV_CURRENT;
    eh.e_ident[EI_OSABI] = ELFOSABI_NONE;
    eh.e_type = ET_CORE;
    eh.e_machine = EM_X86_64;
    eh.e_version = EV_CURRENT;
    eh.e_phoff = sizeof(Elf64_Ehdr);
    eh.e_ehsize = sizeof(Elf64_Ehdr);
    eh.e_phentsize = sizeof(Elf64_Phdr);
    // kMaxSegments keeps this at 32769 or less, which fits the 16-bit field and stays below
    // 0xffff, the value ELF reserves for larger counts.
    eh.e_phnum = static_cast<Elf64_Half>(phnum);
    if (!write_at(fd, &eh, sizeof eh, 0))
        return 4;
    Elf64_Phdr ph{};
    ph.p_type = PT_NOTE;
    ph.p_offset = notes_offset;
    ph.p_filesz = notes_size;
    ph.p_align = 4;
    if (!write_at(fd, &ph, sizeof ph, sizeof eh))
        return 4;
    for (size_t i = 0; i < reader.count; ++i) {
        const Segment& s = reader.segments[i];
        Elf64_Phdr p{};
        p.p_type = PT_LOAD;
        p.p_flags = s.flags;
        p.p_offset = s.offset;
        p.p_vaddr = s.start;
        // A file size of 0 beside the full memory size tells a debugger that the range existed but
        // its bytes are not in the core.
        p.p_filesz = s.dump ? s.end - s.start : 0;
        p.p_memsz = s.end - s.start;
        p.p_align = kPage;
        if (!write_at(fd, &p, sizeof p, sizeof eh + (i + 1) * sizeof p))
            return 4;
    }
    if (!write_at(fd, text, notes_size, notes_offset))
        return 4;

    // Memory: anonymous pages never touched (and not in swap) and pages of
    // zeros stay holes; the kernel copies everything else, so a page that
    // cannot be read fails the write instead of faulting here.
    unsigned char* residency = reinterpret_cast<unsigned char*>(text + 128 * 1024);
    // mincore fills one byte per page, so a chunk covers 65536 * 4096 bytes, or 256 MiB, with 64
    // KiB of residency bytes.
    constexpr uint64_t kChunkPages = 64 * 1024; // residency bytes available
    for (size_t i = 0; i < reader.count; ++i) {
        const Segment& s = reader.segments[i];
        if (!s.dump)
            continue;
        for (uint64_t chunk = s.start; chunk < s.end; chunk += kChunkPages * kPage) {
            const uint64_t chunk_end = chunk + kChunkPages * kPage < s.end ? chunk + kChunkPages * kPage : s.end;
            const uint64_t pages = (chunk_end - chunk) / kPage;
            bool known = false;
            // With nothing in swap, an anonymous page that is not resident was never touched and
            // reads as zeros. With swap in use that does not follow, so known stays false and the
            // pages are looked at one by one.
            if (s.anonymous && s.swap_kb == 0)
                known = ::mincore(reinterpret_cast<void*>(chunk), chunk_end - chunk, residency) == 0;
            if (!s.anonymous) {
                const void* from = reinterpret_cast<const void*>(chunk);
                // File mappings are first tried as a whole chunk. If that fails, for example
                // because the mapping reaches past the end of its file, the loop below goes page
                // by page and saves what can be read.
                if (write_at(fd, from, chunk_end - chunk, s.offset + (chunk - s.start)))
                    continue;
            }
            for (uint64_t pg = 0; pg < pages; ++pg) {
                const uint64_t addr = chunk + pg * kPage;
                if (known && !(residency[pg] & 1))
                    continue;
                // This scan reads the memory directly, so it is kept to readable anonymous pages;
                // touching a file page past the end of its file would raise SIGBUS.
                if (s.anonymous && (s.flags & PF_R)) {
                    const uint64_t* w = reinterpret_cast<const uint64_t*>(addr);
                    size_t k = 0;
                    while (k < kPage / 8 && w[k] == 0)
                        ++k;
                    if (k == kPage / 8)
                        continue;
                }
                const ssize_t written = raw_pwrite(fd, reinterpret_cast<const void*>(addr), kPage,
                                                   s.offset + (addr - s.start));
                // EFAULT means the source page cannot be read: it stays a hole and the dump goes
                // on. An error of the file itself, such as a full disk, ends it.
                if (written < 0 && errno != EFAULT && errno != EINTR)
                    return 5;
            }
        }
    }
    // Skipped pages at the end were never written, so the file is extended to the size the headers
    // promise; the gap reads as zeros.
    if (::syscall(SYS_ftruncate, fd, static_cast<off_t>(file_size)) != 0)
        return 5;
    return 0;
}

// The alternate signal stack of a thread, freed when the thread ends.
struct Alt_Stack {
    void* memory = nullptr;
    ~Alt_Stack()
    {
        if (memory) {
            // The stack is switched off before its memory goes, or a later signal on this thread
            // would be delivered onto unmapped pages.
            stack_t ss{};
            ss.ss_flags = SS_DISABLE;
            ::sigaltstack(&ss, nullptr);
            ::munmap(memory, kAltStackSize);
        }
    }
};

} // namespace

bool PrepareThreadForCrashDump()
{
    // An alternate stack belongs to one thread, so each thread calls this for itself; repeated
    // calls change nothing. Without it the handler would run on the ordinary stack, which has no
    // room left after a stack overflow.
    thread_local Alt_Stack alt;
    if (alt.memory)
        return true;
    void* m = ::mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (m == MAP_FAILED)
        return false;
    stack_t ss{};
    ss.ss_sp = m;
    ss.ss_size = kAltStackSize;
    if (::sigaltstack(&ss, nullptr) != 0) {
        ::munmap(m, kAltStackSize);
        return false;
    }
    // Recorded only after sigaltstack succeeded, so the destructor never disables or unmaps a
    // stack that was not installed.
    alt.memory = m;
    return true;
}

namespace {

bool offset_at(int64_t utc_seconds, int64_t& offset)
{
    // localtime_r may take locks and read time zone data, so it is called from the refresh and
    // never from the handler, which uses the stored atomics. tm_gmtoff is in seconds east of UTC.
    const time_t t = static_cast<time_t>(utc_seconds);
    struct tm local;
    if (!::localtime_r(&t, &local))
        return false;
    offset = local.tm_gmtoff;
    return true;
}

} // namespace

void RefreshLocalTimeOffset()
{
    RefreshLocalTimeOffset(static_cast<int64_t>(::time(nullptr)));
}

void RefreshLocalTimeOffset(int64_t now_utc)
{
    int64_t offset;
    if (!offset_at(now_utc, offset))
        return;
    // Hour by hour to the first hour with another offset, then to the
    // second within it.
    int64_t change_at = INT64_MAX, after = offset;
    // Only the first change within 48 hours is found, so a long-running process has to refresh
    // again to learn of later ones.
    for (int64_t t = now_utc + 3600; t <= now_utc + kOffsetLookAheadSeconds; t += 3600) {
        int64_t o;
        if (!offset_at(t, o) || o == offset)
            continue;
        int64_t before = t - 3600, at = t;
        // Before each step the offset at before is still the old one and at has a new one, until
        // they are a second apart. For a change 5400 s ahead, the hour at 3600 is unchanged and
        // the one at 7200 differs; the halving ends at 5400, after at most 12 steps.
        while (at - before > 1) {
            const int64_t mid = before + (at - before) / 2;
            int64_t m;
            if (offset_at(mid, m) && m != offset)
                at = mid;
            else
                before = mid;
        }
        change_at = at;
        offset_at(at, after);
        break;
    }
    std::lock_guard<std::mutex> lock(g_offset_writer);
    // A relaxed load is enough, since g_offset_writer keeps other writers out. The number goes
    // from even to odd and, once the fields are stored, on to the next even value.
    const uint32_t sequence = g_offset_sequence.load(std::memory_order_relaxed);
    g_offset_sequence.store(sequence + 1, std::memory_order_relaxed);
    // Release stores (no fences, which ThreadSanitizer cannot follow): a
    // reader that sees any new field also sees the odd sequence before it.
    g_utc_offset.store(offset, std::memory_order_release);
    g_offset_change_at.store(change_at, std::memory_order_release);
    g_offset_after.store(after, std::memory_order_release);
    g_offset_sequence.store(sequence + 2, std::memory_order_release);
}

int64_t LocalTimeOffsetAt(int64_t utc_seconds)
{
    int64_t offset = 0, change_at = INT64_MAX, after = 0;
    // The limit matters when the signal interrupted the writer on this very thread: the sequence
    // would stay odd for as long as the handler waited.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const uint32_t first = g_offset_sequence.load(std::memory_order_acquire);
        // Acquire loads keep the second look at the sequence after them.
        offset = g_utc_offset.load(std::memory_order_acquire);
        change_at = g_offset_change_at.load(std::memory_order_acquire);
        after = g_offset_after.load(std::memory_order_acquire);
        // The three values belong together only if the sequence was even and has not moved while
        // they were read.
        if ((first & 1) == 0 && g_offset_sequence.load(std::memory_order_relaxed) == first)
            break;
    }
    // With change_at 1000, offset 3600 and after 7200, second 999 gets 3600 and second 1000 gets
    // 7200. INT64_MAX stands for no known change.
    return utc_seconds >= change_at ? after : offset;
}

void FormatDumpName(char* buffer, size_t size, int64_t utc_seconds, unsigned milliseconds,
                    int64_t offset_seconds)
{
    if (!size)
        return;
    const int64_t t = utc_seconds + offset_seconds;
    int64_t days = t / 86400;
    int64_t rest = t % 86400;
    // Division truncates toward zero, so times before 1970 need a correction: t = -1 gives day 0
    // and rest -1, which become day -1 and 86399, the last second of 1969-12-31.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    int64_t year;
    unsigned month, day;
    civil_from_days(days, year, month, day);
    char* p = buffer;
    // One byte is kept for the final NUL, so a buffer that is too small gets a shortened name. UTC
    // second 0 with offset 3600 and 7 ms gives "./dump-1970_01_01-01_00_00_007.dmp", relative to
    // the current folder.
    char* end = buffer + size - 1;
    p = put_text(p, end, "./dump-");
    p = put_uint(p, end, static_cast<uint64_t>(year), 4);
    p = put_text(p, end, "_");
    p = put_uint(p, end, month, 2);
    p = put_text(p, end, "_");
    p = put_uint(p, end, day, 2);
    p = put_text(p, end, "-");
    p = put_uint(p, end, static_cast<uint64_t>(rest / 3600), 2);
    p = put_text(p, end, "_");
    p = put_uint(p, end, static_cast<uint64_t>(rest / 60 % 60), 2);
    p = put_text(p, end, "_");
    p = put_uint(p, end, static_cast<uint64_t>(rest % 60), 2);
    p = put_text(p, end, "_");
    p = put_uint(p, end, milliseconds % 1000, 3);
    p = put_text(p, end, ".dmp");
    *p = 0;
}

bool InstallCrashFilter()
{
    // Done before any handler is in place, so that a crash right afterwards already finds a local
    // offset for the file name.
    RefreshLocalTimeOffset();
    PrepareThreadForCrashDump();
    bool ok = true;
    for (int i = 0; i < kSignalCount; ++i) {
        struct sigaction sa {};
        sa.sa_sigaction = top_level_exception_filter;
        // SA_ONSTACK selects the thread's alternate stack if it has one. The mask stays empty, so
        // a different fault inside the handler can enter it again; the filter recognises that by
        // the thread id.
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&sa.sa_mask);
        // One signal that cannot be set does not stop the rest. The action replaced is stored for
        // RestoreCrashFilter.
        if (::sigaction(kSignals[i], &sa, &g_previous[i]) != 0)
            ok = false;
    }
    g_installed = true;
    return ok;
}

void RestoreCrashFilter()
{
    if (!g_installed)
        return;
    for (int i = 0; i < kSignalCount; ++i)
        ::sigaction(kSignals[i], &g_previous[i], nullptr);
    g_installed = false;
}

} // namespace platform::crashdump

using namespace platform::crashdump;

bool platform::crashdump::WriteDumpFile(const char* name, const siginfo_t* info,
                                        const ucontext_t* context)
{
    // Without a crash context the caller's own registers are recorded, and info is dropped because
    // it would not describe them; the core then carries no signal.
    ucontext_t own;
    if (!context) {
        ::getcontext(&own);
        context = &own;
        info = nullptr;
    }
    // Always a new file: an existing name (an earlier dump of the same
    // millisecond, or a link planted in a shared folder) is removed first,
    // never written through.
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = raw_open(name, flags, 0600);
    // Tried once more only. A folder of that name cannot be removed this way, and a name that
    // reappears meanwhile makes the second open fail.
    if (fd < 0 && errno == EEXIST && ::syscall(SYS_unlinkat, AT_FDCWD, name, 0) == 0)
        fd = raw_open(name, flags, 0600);
    if (fd < 0) {
        VIZ_OS_Debug_Output("CreateFile failed.");
        return false;
    }
    ::syscall(SYS_fchmod, fd, 0600);

    // The ids are taken here because the child would report its own. The context has no fs base,
    // so the kernel is asked for it; a debugger needs it to find thread-local variables.
    Dump_Request rq{info, context, current_tid(), 0, ::getpid(), ::getppid(), ::getpgrp(), ::getsid(0)};
    unsigned long fs_base = 0;
    if (::syscall(SYS_arch_prctl, ARCH_GET_FS, &fs_base) == 0)
        rq.fs_base = fs_base;

    bool ok = false;
    // A raw fork: no fork handlers, no allocator or stdio locks.
    const long child = ::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
    // The child has a copy-on-write image of the process and only this thread, so the other
    // threads may run on without changing what it saves. It leaves through exit_group, so no exit
    // handlers or destructors run in it.
    if (child == 0)
        ::syscall(SYS_exit_group, write_core(fd, rq));
    if (child > 0) {
        int status = 0;
        long r;
        do {
            r = ::syscall(SYS_wait4, child, &status, __WALL, 0);
        } while (r < 0 && errno == EINTR);
        // Children reaped automatically (SIGCHLD ignored) leave no status.
        ok = (r == child && WIFEXITED(status) && WEXITSTATUS(status) == 0) || (r < 0 && errno == ECHILD);
    }
    ::syscall(SYS_fsync, fd);
    raw_close(fd);
    if (!ok)
        VIZ_OS_Debug_Output("MiniDumpWriteDump failed.");
    return ok;
}

bool CreateMiniDump(const siginfo_t* info, const ucontext_t* context)
{
    ucontext_t own;
    if (!context) {
        ::getcontext(&own);
        context = &own;
        info = nullptr;
    }
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    char name[260];
    // Only stored atomics and plain arithmetic are used for the name, so it can be made inside the
    // handler.
    FormatDumpName(name, sizeof name, now.tv_sec, static_cast<unsigned>(now.tv_nsec / 1000000),
                   LocalTimeOffsetAt(now.tv_sec));
    return WriteDumpFile(name, info, context);
}

void platform::crashdump::SetCrashNote(int fd, const char* text, size_t size)
{
    std::lock_guard<std::mutex> g(g_note_writer);
    // The old note is withdrawn before its text changes, and the new descriptor is stored last. A
    // negative fd just withdraws the note; text longer than 1024 bytes is cut.
    g_note_fd.store(-1);
    if (fd < 0)
        return;
    size = std::min(size, kCrashNoteMax);
    std::memcpy(g_note, text, size);
    g_note_size.store(size);
    g_note_fd.store(fd);
}

void top_level_exception_filter(int signal, siginfo_t* info, void* context)
{
    const int saved_errno = errno;
    const pid_t self = current_tid();
    pid_t expected = 0;
    // When the exchange fails, expected holds the thread that is writing. If that is this thread,
    // the dump itself crashed: no second dump is tried and the process ends below. g_dumping is
    // never reset, so the filter starts one dump per process.
    if (!g_dumping.compare_exchange_strong(expected, self)) {
        // Another thread writes the dump and then ends the process.
        if (expected != self)
            for (;;)
                ::pause();
    } else {
        VIZ_OS_Debug_Output("Vectored crash exception\n");
        // Taking the descriptor out means the note is written once. It goes first, so that it is
        // on disk even if the dump fails.
        const int note = g_note_fd.exchange(-1);
        if (note >= 0) {
            raw_pwrite(note, g_note, g_note_size.load(), 0);
            ::syscall(SYS_fsync, note);
        }
        CreateMiniDump(info, static_cast<const ucontext_t*>(context));
    }
    // End the process by the same signal, as it would have ended without
    // the filter.
    struct sigaction dfl {};
    // The signal is blocked while its own handler runs, so the one sent here stays pending until
    // it is unblocked below; then the default action ends the process, and its parent sees the
    // original signal.
    dfl.sa_handler = SIG_DFL;
    ::sigaction(signal, &dfl, nullptr);
    ::syscall(SYS_tgkill, ::getpid(), self, signal);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    errno = saved_errno;
}
