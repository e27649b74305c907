// SearchJob: searches the files of the requested records for the client's
// words (exact bytes, case-sensitive) and reports the records that match,
// one TSearchProcess per 32 records examined and a final one. The words
// never reach SQL; a file outside the archive roots, or that is gone, does
// not match. A record file that is there but cannot be opened or read is
// counted: the final message then has status 4, the count as its value and
// "Error reading: " with the first such media id, so a failed read is never
// reported as "not found".
//
// The file names come from the index in one query per kLookupBatch records
// (one hold of the manager lock each, not one per record); a record the
// query does not answer is asked for alone, which reports an unknown record
// as the back end does. Each file is read once, in blocks, and every word
// is looked for with memmem over each block (WordMatcher); reading stops as
// soon as the result is known.
//
// WordMatcher: several words over a stream of blocks; a word that spans two
// blocks is found too. An empty word is found from the start.
//
// Ownership: owns its TSearchText argument. Threads: a pool thread.
// Failures: reported to the client, never thrown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <string>
#include <vector>

#include "engine/database/db_server_impl.h"
#include "vuro/ipc/vuro_ipc_support.h"

class WordMatcher {
public:
    explicit WordMatcher(std::vector<std::string> words);
    // Forgets everything fed so far.
    void Reset();
    void Feed(const unsigned char* data, size_t size);
    bool Found(size_t word) const { return found_[word] != 0; }
    bool AllFound() const { return left_ == 0; }
    bool AnyFound() const { return left_ < words_.size(); }
    size_t Words() const { return words_.size(); }

private:
    std::vector<std::string> words_;
    std::vector<char> found_;
    size_t left_ = 0;    // words not yet found
    size_t longest_ = 0; // length of the longest word
    std::string tail_;   // the last longest_ - 1 bytes fed
    std::string seam_;   // tail_ and the start of the next block
};

class SearchJob : public DBJob {
public:
    static constexpr size_t kBlock = 64 * 1024;
    static constexpr uint32_t kRecordsPerMessage = 32;
    static constexpr uint32_t kLookupBatch = 16384;

    SearchJob(DBServer_impl* servant, IPC_DA_DBServer::TSearchText* argument);
    ~SearchJob() override;
    void run() override;

private:
    // The file names of recs [first, end) from one query; empty when the
    // query failed (each record is then asked for alone).
    void LookUp(uint32_t first, uint32_t end);
    VIZ_String FileName(uint32_t media_id);
    enum Result { kNoMatch,
                  kMatch,
                  kUnreadable };
    Result Matches(const VIZ_String& file);
    // OpenConfined's answers other than a descriptor.
    static constexpr int kNoRecord = -1; // no record file in an archive root
    static constexpr int kFailed = -2;   // there, but it cannot be opened
    // A descriptor of the file when it lies inside an archive root.
    int OpenConfined(const char* path);
    static int OpenFailure(int error);
    void OpenRoots();

    struct Root {
        std::string prefix; // ends with '/'
        int fd;             // the root folder (one of folders_)
    };

    VURO_Value<IPC_DA_DBServer::TSearchText> argument_;
    WordMatcher matcher_;
    std::unordered_map<uint32_t, VIZ_String> names_;
    std::vector<Root> roots_;
    std::vector<int> folders_; // owned
    // The folder of the last record file opened, and its descriptor.
    std::string folder_;
    int folder_fd_ = -1;
    // The length of the root's prefix in folder_.
    size_t folder_prefix_ = 0;
    std::vector<unsigned char> block_;
};
