// DownloadJob: streams the files of the requested records to the client in
// TDownloadProcess messages of up to 4096 file bytes. A G.711 mu-law WAV
// ("RIFF"/"WAVE", a first "fmt " chunk of format tag 7, then "data") is
// sent as 16-bit PCM with a rewritten 44-byte header in four messages;
// every other file as stored. Each record ends with an empty message; the
// download ends with rec 0xFFFFFFFF and the final status (4 "Error
// reading: ID" for a file that cannot be opened, lies outside the archive
// roots, fails to read or ends before the size it had when opened; 5
// "Cancelled: ID"; 2 database failure).
//
// WavChunkReader: reads a file's RIFF header and chunk headers and puts the
// file position back when closed.
//
// Ownership: owns its TDownload argument. Threads: a pool thread.
// Failures: reported to the client, never thrown.
#pragma once

#include <cstdint>
#include <cstdio>

#include "engine/database/db_server_impl.h"
#include "vuro/ipc/vuro_ipc_support.h"

// The G.711 mu-law expansion to a 16-bit sample (the 14-bit value times 4).
int16_t MuLawToLinear(uint8_t code);

class DownloadJob : public DBJob {
public:
    static constexpr size_t kBlock = 4096;
    static constexpr uint32_t kEndOfDownload = 0xFFFFFFFFu;

    DownloadJob(DBServer_impl* servant, IPC_DA_DBServer::TDownload* argument);
    void run() override;

private:
    // The record's result: 0 sent, 4 not opened, 5 cancelled.
    int SendRecord(uint32_t media_id);
    void Send(uint32_t rec, const uint8_t* data, size_t size, int code, int value, const char* text);

    VURO_Value<IPC_DA_DBServer::TDownload> argument_;
};
