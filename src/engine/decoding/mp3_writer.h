// The MP3 implementation of the audio sink: owns one Mp3Encoder, created on
// construction (throws as the encoder does), fed block by block, finished
// by close() or, without error reporting, by the destructor.
// One writer belongs to one thread.
#pragma once

#include "engine/decoding/lame_adapter.h"
#include "engine/decoding/mp3_encoder.h"
#include "engine/decoding/sound_file_writer.h"
#include "viz/viz_string.h"

class Mp3Writer : public SoundFileWriter {
public:
    // mp3_quality: VBR quality 0..9; mp3_bitrate: maximum kbit/s.
    Mp3Writer(const VIZ_String& path, int mp3_quality, int mp3_bitrate,
              const char* library = LameAdapter::kDefaultLibrary);
    // Encodes length mu-law bytes; throws when encoding or writing fails.
    int32_t write(const void* data, int32_t length) override;
    ~Mp3Writer() override;
    void close() override;

private:
    Mp3Encoder encoder_;
};
