/*
 * Copies build-information fields out of a block, either the one linked into this program or the
 * first one found in a file or memory image, and hands them out as terminated texts. Both record
 * readers find the block with the marker search and pass it to make_record, which copies it to the
 * heap; the own fields are copied once into a static. Every getter ends in Field_Texts::get. Texts
 * taken from a record lie inside its allocation, so they last only until stamp_record_free.
 */
#include "viz/viz_build_info.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

// Defined by the deliverable's stamped source (build_info.cmake), or by the
// unstamped default of this library when the program was not stamped.
extern "C" Viz_Build_Info_Block viz_build_info_block;

namespace {

// The marker, kept scrambled: a plain copy in read-only data would be found
// by the reader before the real block, which lies behind it in .data.
constexpr unsigned char scrambled_marker[viz_build_info_marker_size] = {
    0x6e, 0x68, 0x63, 0x6f, 0x69, 0x1f, 0x69, 0x1f, 0x77, 0x6c, 0x1c, 0x19,
    0x6c, 0x77, 0x6e, 0x63, 0x38, 0x6f, 0x77, 0x63, 0x63, 0x6c, 0x6e, 0x77,
    0x1c, 0x6c, 0x1c, 0x68, 0x18, 0x6e, 0x63, 0x6d, 0x6d, 0x6e, 0x1e, 0x6f};
constexpr unsigned char marker_key = 0x5a;

struct Marker {
    unsigned char bytes[viz_build_info_marker_size];
    Marker()
    {
        for (size_t i = 0; i < sizeof bytes; ++i)
            bytes[i] = scrambled_marker[i] ^ marker_key;
    }
};

const char unknown_text[] = "Unknown";
constexpr int field_count = 6;
// name is the widest field (52 bytes), so rows of 53 hold any field and its terminator. A field
// wider than name would overrun its row in fill().
constexpr size_t longest_field = sizeof(Stamp_Info::name);

// Each field as a terminated text, whatever the block holds.
struct Field_Texts {
    char text[field_count][longest_field + 1];

    void fill(const Stamp_Info& info)
    {
        // The order has to match Stamp_Field, because the getters use those values as row numbers;
        // sizes follows the same order.
        const char* fields[field_count] = {info.name, info.version, info.number,
                                           info.date, info.host, info.release_version};
        const size_t sizes[field_count] = {sizeof info.name, sizeof info.version,
                                           sizeof info.number, sizeof info.date,
                                           sizeof info.host, sizeof info.release_version};
        for (int i = 0; i < field_count; ++i) {
            // A field that fills its whole width has no NUL: a full 12-byte version gives n = 12,
            // and the terminator goes to text[i][12], still inside the row.
            const size_t n = strnlen(fields[i], sizes[i]);
            memcpy(text[i], fields[i], n);
            text[i][n] = '\0';
        }
    }

    const char* get(int index) const
    {
        // The index is checked before it selects a row. An empty field is returned as empty text,
        // not as "Unknown".
        if (index < 0 || index >= field_count || text[index][0] == '*')
            return unknown_text;
        return text[index];
    }
};

// What the readers allocate: the record first, so a record pointer is the
// allocation's start, then the texts the getters hand out.
struct Record_Storage {
    Stamp_Record record;
    Field_Texts texts;
};

const Field_Texts& own_fields()
{
    // Filled on the first call; other threads calling meanwhile wait for the initialiser, and the
    // pointers handed out stay valid afterwards.
    static const Field_Texts texts = [] {
        Field_Texts t;
        Stamp_Info info;
        // Skips the marker (36 bytes) and the sizes (12), then takes the 140 field bytes up to
        // offset 188.
        memcpy(&info, reinterpret_cast<const char*>(&viz_build_info_block) + viz_build_info_header_size,
               sizeof info);
        t.fill(info);
        return t;
    }();
    return texts;
}

// Reads block up to offset 188, so the caller must have checked its length. Nothing in the result
// points back into block, and a failed second allocation releases the first.
Stamp_Record* make_record(const char* source, const unsigned char* block)
{
    auto* storage = static_cast<Record_Storage*>(malloc(sizeof(Record_Storage)));
    if (!storage)
        return nullptr;
    auto* info = static_cast<Stamp_Info*>(malloc(sizeof(Stamp_Info)));
    if (!info) {
        free(storage);
        return nullptr;
    }
    memcpy(info, block + viz_build_info_header_size, sizeof(Stamp_Info));
    Stamp_Record& rec = storage->record;
    // A source longer than 255 characters is cut but stays terminated.
    snprintf(rec.source_name, sizeof rec.source_name, "%s", source);
    rec.info = info;
    storage->texts.fill(*info);
    return &rec;
}

const Field_Texts* texts_of(const Stamp_Record* record)
{
    // Works only for records from make_record, where the texts follow the record in the same
    // allocation.
    return record ? &reinterpret_cast<const Record_Storage*>(record)->texts : nullptr;
}

} // namespace

ptrdiff_t viz_build_info_find_marker(const void* data, size_t length)
{
    static const Marker marker;
    if (!data || length < viz_build_info_marker_size)
        return -1;
    const auto* p = static_cast<const unsigned char*>(data);
    const auto* end = p + length;
    const auto* at = p;
    while (static_cast<size_t>(end - at) >= viz_build_info_marker_size) {
        // The search is limited to starts where a whole marker still fits, so memcmp stays inside
        // the buffer: 40 bytes left give 40 - 36 + 1 = 5 starts.
        at = static_cast<const unsigned char*>(
            memchr(at, marker.bytes[0], static_cast<size_t>(end - at) - viz_build_info_marker_size + 1));
        if (!at)
            return -1;
        if (memcmp(at, marker.bytes, viz_build_info_marker_size) == 0)
            return at - p;
        // Advances a single byte after a false hit, since the real marker may begin inside the
        // bytes just compared.
        ++at;
    }
    return -1;
}

const char* stamp_info_name() { return own_fields().get(stamp_field_name); }
const char* stamp_info_version() { return own_fields().get(stamp_field_version); }
const char* stamp_info_release_version() { return own_fields().get(stamp_field_release_version); }
const char* stamp_info_number() { return own_fields().get(stamp_field_number); }
const char* stamp_info_date() { return own_fields().get(stamp_field_date); }
const char* stamp_info_host() { return own_fields().get(stamp_field_host); }

Stamp_Record* stamp_record_read_memory(const void* image, size_t length)
{
    const ptrdiff_t at = viz_build_info_find_marker(image, length);
    // A found marker lies at least 36 bytes before the end, so the subtraction cannot wrap.
    if (at < 0 || length - static_cast<size_t>(at) < viz_build_info_block_size)
        return nullptr;
    return make_record("memory", static_cast<const unsigned char*>(image) + at);
}

Stamp_Record* stamp_record_read_file(const char* path)
{
    if (!path)
        return nullptr;
    FILE* f = fopen(path, "rb");
    if (!f)
        return nullptr;

    constexpr size_t chunk = 16384;
    auto* buffer = static_cast<unsigned char*>(malloc(chunk));
    Stamp_Record* result = nullptr;
    if (buffer) {
        const unsigned char* block = nullptr;
        for (;;) {
            const size_t got = fread(buffer, 1, chunk, f);
            // Fewer than 256 bytes cannot hold a whole block; this also ends the loop at the end
            // of the file or on a read error.
            if (got < viz_build_info_block_size)
                break;
            const ptrdiff_t at = viz_build_info_find_marker(buffer, got);
            if (at >= 0) {
                // When the block runs past the chunk, the file is moved back to the marker and the
                // block read again from there. A marker at 16300 of 16384 bytes leaves 84, so the
                // seek is -84.
                if (got - static_cast<size_t>(at) >= viz_build_info_block_size) {
                    block = buffer + at;
                } else if (fseek(f, static_cast<long>(at) - static_cast<long>(got), SEEK_CUR) == 0 &&
                           fread(buffer, 1, viz_build_info_block_size, f) == viz_build_info_block_size &&
                           viz_build_info_find_marker(buffer, viz_build_info_marker_size) == 0) {
                    block = buffer;
                }
                break;
            }
            // A marker cut by the chunk's end is found whole in the next one.
            if (fseek(f, -static_cast<long>(viz_build_info_marker_size), SEEK_CUR) != 0)
                break;
        }
        // block points into buffer, so the record has to be made before buffer is freed.
        if (block)
            result = make_record(path, block);
        free(buffer);
    }
    fclose(f);
    return result;
}

const char* stamp_record_field(const Stamp_Record* record, int index)
{
    const Field_Texts* t = texts_of(record);
    return t ? t->get(index) : unknown_text;
}

const char* stamp_record_name(const Stamp_Record* r) { return stamp_record_field(r, stamp_field_name); }
const char* stamp_record_version(const Stamp_Record* r) { return stamp_record_field(r, stamp_field_version); }
const char* stamp_record_number(const Stamp_Record* r) { return stamp_record_field(r, stamp_field_number); }
const char* stamp_record_date(const Stamp_Record* r) { return stamp_record_field(r, stamp_field_date); }
const char* stamp_record_host(const Stamp_Record* r) { return stamp_record_field(r, stamp_field_host); }
const char* stamp_record_release_version(const Stamp_Record* r)
{
    return stamp_record_field(r, stamp_field_release_version);
}

void stamp_record_free(Stamp_Record* record)
{
    if (!record)
        return;
    // info is reached through the record, so it goes first; freeing the storage then ends the
    // texts too.
    free(record->info);
    free(reinterpret_cast<Record_Storage*>(record));
}
