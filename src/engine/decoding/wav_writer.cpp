#include "engine/decoding/wav_writer.h"

WavWriter::WavWriter(const VIZ_String& path) { file_.Create(path); }

int32_t WavWriter::write(const void* data, int32_t length) { return file_.Write(data, length); }

// WavFile's own destructor closes without throwing.
WavWriter::~WavWriter() = default;

void WavWriter::close() { file_.Close(); }
