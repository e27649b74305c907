/*
 * Forwards the audio sink's calls to one Mp3Encoder, whose exceptions pass through.
 */
#include "engine/decoding/mp3_writer.h"

Mp3Writer::Mp3Writer(const VIZ_String& path, int mp3_quality, int mp3_bitrate, const char* library)
    : encoder_(path, mp3_quality, mp3_bitrate, library) {}

int32_t Mp3Writer::write(const void* data, int32_t length)
{
    encoder_.EncodeChunk(static_cast<const uint8_t*>(data), length);
    // Failures throw, so this is the length given, even zero or negative.
    return length;
}

// The encoder's destructor closes without throwing.
Mp3Writer::~Mp3Writer() = default;

void Mp3Writer::close() { encoder_.Close(); }
