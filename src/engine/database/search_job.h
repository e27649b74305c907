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
// (one hold of the manager lock each, not one per record), on the job's
// thread; a record the query does not answer is asked for alone, which
// reports an unknown record as the back end does. Each file is read once,
// in blocks, and every word is looked for with memmem over each block
// (WordMatcher); reading stops as soon as the result is known.
//
// Threads: the job runs on a pool thread and reads its files on up to
// 1 + kExtraReaders threads: its own and at most kExtraReaders more that it
// starts for each batch of names and joins before it goes on, on every path
// (fewer when the process may run on fewer cores, none for a single
// message's worth of records). Reading a small file is three system calls
// (open below its day's folder, read, close), so one thread spends nearly
// all of its time in the kernel and only more threads make a search faster.
// Each reader takes the next 32 records (one message's worth) in turn, with
// descriptors, a block and a WordMatcher of its own; the job's thread sends
// the messages in record order as their records are done, so the client
// sees the same messages as from one thread. A cancel is seen by every
// reader before its next file and between its blocks.
//
// WordMatcher: several words over a stream of blocks; a word that spans two
// blocks is found too. An empty word is found from the start.
//
// Ownership: owns its TSearchText argument. Failures: reported to the
// client, never thrown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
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
    // Reading threads a search starts besides its own.
    static constexpr unsigned kExtraReaders = 3;
    static_assert(kLookupBatch % kRecordsPerMessage == 0, "a batch ends where a message does");

    SearchJob(DBServer_impl* servant, IPC_DA_DBServer::TSearchText* argument);
    ~SearchJob() override;
    void run() override;

    // The threads a search of `records` starts besides its own on this
    // machine: at most kExtraReaders, at most one less than the cores the
    // process may run on, one less than its messages' worth of records.
    static unsigned ExtraReaders(uint32_t records);

private:
    enum Result : uint8_t { kNoMatch,
                            kMatch,
                            kUnreadable,
                            kCancelled }; // read in part: a cancel came first
    class Reader;

    // The file names of recs [first, end) from one query; empty when the
    // query failed (each record is then asked for alone).
    void LookUp(uint32_t first, uint32_t end);
    VIZ_String FileName(uint32_t media_id);
    // The file names of recs [first, end) in order, fewer when a cancel
    // came or a name could not be had (its exception in *failure).
    std::vector<VIZ_String> Names(uint32_t first, uint32_t end, std::exception_ptr* failure);
    // Reads the files named on this thread and the extra readers, and calls
    // `done` on this thread for each run of kRecordsPerMessage of them (the
    // last one shorter) in their order, with their results. The count of
    // names done; fewer than all when a cancel came. A reader's exception is
    // thrown here once every reader has ended.
    uint32_t ReadAll(const std::vector<VIZ_String>& names,
                     const std::function<void(uint32_t begin, uint32_t end, const Result* results)>& done);
    void OpenRoots();

    struct Root {
        std::string prefix; // ends with '/'
        int fd;             // the root folder (one of folders_)
    };

    VURO_Value<IPC_DA_DBServer::TSearchText> argument_;
    WordMatcher matcher_; // each reader's copy starts as this one
    std::unordered_map<uint32_t, VIZ_String> names_;
    std::vector<Root> roots_;  // read by every reader, set before they start
    std::vector<int> folders_; // owned
};
