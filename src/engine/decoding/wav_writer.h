// The WAV implementation of the audio sink: one WavFile, created on
// construction (throws as WavFile::Create does), written block by block,
// finished by close() or, without error reporting, by the destructor.
// One writer belongs to one thread.
#pragma once

#include "engine/decoding/sound_file_writer.h"
#include "engine/decoding/wav_file.h"
#include "viz/viz_string.h"

class WavWriter : public SoundFileWriter {
public:
    explicit WavWriter(const VIZ_String& path);
    // Appends the bytes; throws "fwrite error" when they cannot all be written.
    int32_t write(const void* data, int32_t length) override;
    ~WavWriter() override;
    void close() override;

    const WavFile& file() const { return file_; }

private:
    WavFile file_;
};
