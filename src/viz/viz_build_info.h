// Build-information record: who built this file, from which version, when.
//
// Every deliverable carries one 256-byte block in its initialised data: a
// fixed 36-byte marker, then text fields that the build writes (see
// build_info.cmake, qva_stamp_build_info). The own block is read through
// the stamp_info_* getters; the block of another file or of a memory image
// is found by searching for the marker, so a program can learn the version
// of a library without loading it.
//
// A field whose first character is '*' was not written by the build; every
// getter then returns "Unknown". Getters never read beyond their field, so a
// foreign block whose fields fill their whole width is safe to read.
//
// Threads: the own getters may be called from any thread at any time. A
// Stamp_Record belongs to its caller; reading one is free of side effects.
// Failure: no function here throws; the record readers return NULL.
#pragma once

#include <cstddef>
#include <cstdint>

// The block as it lies in a file. All members are char arrays, so the
// layout has no padding.
struct Viz_Build_Info_Block {
    char marker[36]; // "42953E3E-6FC6-49b5-9964-F6F2B49774D5", no NUL
    char sizes[12];  // "256   48": block size and header size
    char name[52];   // the deliverable's file name
    char version[12];
    char number[8]; // build number
    char date[24];  // "YYYY/MM/DD hh:mm:ss"
    char host[32];  // build host name
    char release_version[12];
    char zero[68];
};
static_assert(sizeof(Viz_Build_Info_Block) == 256, "the block is 256 bytes");

constexpr size_t viz_build_info_block_size = 256;
constexpr size_t viz_build_info_marker_size = 36;
constexpr size_t viz_build_info_header_size = 48;

// The 140 bytes from the block's offset 48: name to release version.
struct Stamp_Info {
    char name[52];
    char version[12];
    char number[8];
    char date[24];
    char host[32];
    char release_version[12];
};
static_assert(sizeof(Stamp_Info) == 140, "Stamp_Info is 140 bytes");

// A block read from a file or an image. Allocated by the readers and freed
// with stamp_record_free only.
struct Stamp_Record {
    char source_name[256]; // the path read, or "memory"
    Stamp_Info* info;      // heap copy of the block's fields
};

// Field indexes of stamp_record_field.
enum Stamp_Field : int {
    stamp_field_name = 0,
    stamp_field_version = 1,
    stamp_field_number = 2,
    stamp_field_date = 3,
    stamp_field_host = 4,
    stamp_field_release_version = 5,
};

// The own block's fields (or "Unknown").
const char* stamp_info_name();
const char* stamp_info_version();
const char* stamp_info_release_version();
const char* stamp_info_number();
const char* stamp_info_date();
const char* stamp_info_host();

// Reads the first block found in a file. NULL for a NULL path, a file that
// cannot be opened or read, no complete block (the marker must be followed
// by the rest of the 256 bytes), or no memory.
Stamp_Record* stamp_record_read_file(const char* path);

// The first block in an image of the given length; NULL when the marker is
// absent or fewer than 256 bytes follow it. The source name is "memory".
Stamp_Record* stamp_record_read_memory(const void* image, size_t length);

// A field by index (Stamp_Field); "Unknown" for any other index, for a
// field that starts with '*', and for a NULL record.
const char* stamp_record_field(const Stamp_Record* record, int index);
const char* stamp_record_name(const Stamp_Record* record);
const char* stamp_record_version(const Stamp_Record* record);
const char* stamp_record_number(const Stamp_Record* record);
const char* stamp_record_date(const Stamp_Record* record);
const char* stamp_record_host(const Stamp_Record* record);
const char* stamp_record_release_version(const Stamp_Record* record);

// Frees a record and its copy; NULL is allowed.
void stamp_record_free(Stamp_Record* record);

// Where the first marker starts in a buffer, or -1.
ptrdiff_t viz_build_info_find_marker(const void* data, size_t length);
