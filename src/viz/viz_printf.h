// The runtime's printf engine.
//
// All formatted text of the runtime (log lines, exception messages,
// VIZ_String::format, the debugger-output messages) goes through vformatter.
// It writes into a caller-supplied buffer and calls a flush function when the
// buffer is full, so one engine serves fixed buffers, growing strings and C
// streams. It allocates nothing.
//
// Conversions are the C library's (d i u o x X b B c s n % f F e E g G a A,
// and C S for lc ls), with its LP64 sizes: hh, h, l (long, 64-bit), ll, q
// and L (64-bit with an integer conversion), z and Z (size_t), j, t, L.
// Every conversion that the compiler's format check accepts takes the
// argument the C library takes, so the arguments after it stay in step.
// Differences from the C library, all deliberate:
//  - the ' (grouping) and I (locale digits) flags are accepted and ignored:
//    the output is always the C locale's;
//  - wide characters and texts (lc, ls, C, S) are converted with the
//    current locale's wcrtomb; a character it cannot represent becomes '?'
//    (the C library fails the whole call);
//  - %m is an unknown conversion (it takes no argument in both);
//  - the precision of f, e and a is capped at 512, that of g at 400;
//  - VIZ_snprintf returns the buffer size when the output was cut, not the
//    length the output would have had;
//  - 'g'/'G' use the runtime's own layout (".5", "1.e-5", no exponent for a
//    seven-digit integer at precision 6);
//  - texts (c, s, %, the %p forms, unknown conversions) are always padded
//    with blanks; a negative '*' precision means 0;
//  - an unknown conversion character is written as '%' and the character and
//    takes no argument; a format ending right after '%' or "%p" ends there;
//  - every %p form takes one pointer-sized argument:
//      %pa  IPv4 address (low 32 bits, host order) as dotted decimal;
//      %pA  the same for an address in network byte order;
//      %pb  IPv6 text of 16 bytes at the pointer, "::ffff:" dropped;
//      %pB  IPv6 text of 16 bytes at the pointer;
//      %pp  the pointer in lower-case hex without prefix;
//      %p<letter> a registered extension, else "bogus %p";
//      %p<non-letter> "bogus %p"; the character after the 'p' is consumed.
//    The precision cuts the text of %pa/%pA/%pb/%pB and of extensions.
//    Pass IPv4 addresses through VIZ_IP4 so that the format check holds.
//
// Threads: every function here is reentrant. The extension table is
// process-wide (one per deliverable); registration may happen while other
// threads format.
//
// Formats must be literals of the program: never pass outside text as the
// format (%n writes through a pointer). The format attribute and
// -Werror=format check every call.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#define VIZ_PRINTF_FORMAT(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))

// Output state of the engine. Embed it as the first member of a larger
// structure when the flush function needs more state.
struct VIZ_Vformatter_Buffer {
    char* curpos; // next byte to write
    char* endpos; // the engine never writes at or past this
};

// Called with curpos == endpos. Make room (move curpos and/or endpos) and
// return 0, or return non-zero to stop the engine with the result -1.
typedef int (*VIZ_Vformatter_Flush)(VIZ_Vformatter_Buffer* buffer);

// Formats into buffer; returns the number of characters produced (no
// terminating zero is written) or -1 when the flush function refused. With
// no flush function the output simply stops at endpos (result -1).
int vformatter(VIZ_Vformatter_Flush flush, VIZ_Vformatter_Buffer* buffer,
               const char* format, va_list args) VIZ_PRINTF_FORMAT(3, 0);

// size 0: writes nothing, returns 0. Otherwise writes at most size-1
// characters and a terminating zero, and returns the number of characters
// written, or size when the output had to be cut.
int VIZ_snprintf(char* buffer, size_t size, const char* format, ...) VIZ_PRINTF_FORMAT(3, 4);
int VIZ_vsnprintf(char* buffer, size_t size, const char* format, va_list args)
    VIZ_PRINTF_FORMAT(3, 0);

// Formats through a 420-byte stack buffer, one fwrite per full buffer.
// Returns the number of characters formatted; write errors are not reported.
int VIZ_vfprintf(FILE* stream, const char* format, va_list args) VIZ_PRINTF_FORMAT(2, 0);
int VIZ_fprintf(FILE* stream, const char* format, ...) VIZ_PRINTF_FORMAT(2, 3);

// A %p<letter> extension: gets the argument, a work buffer and its size
// (VIZ_VFORMATTER_EXTENSION_BUFFER), and returns the start of its text and
// stores the text's length. The text may live in the work buffer or be a
// static text.
constexpr size_t VIZ_VFORMATTER_EXTENSION_BUFFER = 512;
typedef const char* (*VIZ_Vformatter_Extension)(uintptr_t value, char* buffer,
                                                size_t buffer_size, size_t* length);

// Registers the extension for letter 'A'-'Z' or 'a'-'z'. The first function
// registered for a letter stays; registering another one writes "Extension
// '%c' already registered" to the debugger output and returns false.
// Registering the same function again is accepted silently (runtime starts
// may repeat). Any other character writes "Attempt to register bogus %d
// vformatter extension" and returns false.
bool vformatter_register_extension(char letter, VIZ_Vformatter_Extension extension);
// Empties a letter's entry (for tests and for a library that unloads).
void vformatter_unregister_extension(char letter);

// An IPv4 address (host order) as the pointer-sized argument of %pa.
inline const void* VIZ_IP4(uint32_t address) { return (const void*)(uintptr_t)address; }

// The low 32 bits of an object's address, as log lines name objects
// ("TCPStr.0x%x").
inline unsigned viz_short_address(const void* p) { return (unsigned)(uintptr_t)p; }
