// SearchJob: searches the files of the requested records for the client's
// words (exact bytes, case-sensitive) and reports the records that match,
// one TSearchProcess per 32 records examined and a final one. The words
// never reach SQL; a file outside the archive roots or that cannot be
// opened does not match.
//
// KmpMatcher: one word, matched byte by byte with its failure table, so
// every file is read once for all words.
//
// Ownership: owns its TSearchText argument. Threads: a pool thread.
// Failures: reported to the client, never thrown.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "engine/database/db_server_impl.h"
#include "vuro/ipc/vuro_ipc_support.h"

class KmpMatcher {
public:
    explicit KmpMatcher(const char* pattern);
    void Reset() { state_ = 0; }
    void Feed(unsigned char c);
    bool Found() const { return state_ == pattern_.size(); }

private:
    std::string pattern_;
    std::vector<size_t> failure_;
    size_t state_ = 0;
};

class SearchJob : public DBJob {
public:
    static constexpr size_t kBlock = 4096;
    static constexpr uint32_t kRecordsPerMessage = 32;

    SearchJob(DBServer_impl* servant, IPC_DA_DBServer::TSearchText* argument);
    void run() override;

private:
    bool Matches(uint32_t media_id);

    VURO_Value<IPC_DA_DBServer::TSearchText> argument_;
    std::vector<KmpMatcher> matchers_;
};
