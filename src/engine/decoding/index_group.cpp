#include "engine/decoding/index_group.h"

#include <errno.h>

#include <map>
#include <string>
#include <utility>

#include "engine/context/engine_context.h"
#include "engine/decoding/decode_queue.h"
#include "engine/storage/record_files.h"
#include "viz/viz_errno_text.h"

FolderFlushFailed::FolderFlushFailed(const char* folder, int error)
{
    VIZ_String text;
    text.format("Can't flush folder %s: %s", folder, ErrnoText(error).c_str());
    set_message(text);
}

IndexGroup::IndexGroup(AddFiles add, Gather gather, size_t max_group)
    : add_(std::move(add)), gather_(std::move(gather)), max_group_(max_group == 0 ? 1 : max_group)
{
}

void IndexGroup::Add(const VIZ_String& path, DescriptionParser& description, const VIZ_String& flush_folder)
{
    Waiting self;
    self.file = {path, &description};
    self.flush_folder = flush_folder;
    std::unique_lock<std::mutex> lock(lock_);
    waiting_.push_back(&self);
    if (leading_ && waiting_.size() >= max_group_)
        full_.notify_one();
    while (!self.done) {
        if (!leading_)
            Lead(lock);
        else
            settled_.wait(lock);
    }
    if (self.alone) {
        // Its group's add failed as a whole: the record is added again on
        // its own, so that what fails is its own failure.
        std::vector<std::exception_ptr> failures;
        add_({self.file}, failures);
        if (!failures.empty() && failures[0])
            std::rethrow_exception(failures[0]);
        return;
    }
    if (self.failure)
        std::rethrow_exception(self.failure);
}

void IndexGroup::Lead(std::unique_lock<std::mutex>& lock)
{
    leading_ = true;
    const auto until = std::chrono::steady_clock::now() + gather_();
    full_.wait_until(lock, until, [&] { return waiting_.size() >= max_group_; });
    std::vector<Waiting*> group;
    group.swap(waiting_);
    lock.unlock();
    // Each folder once, for every record of the group that names it: 0 or
    // the errno of its flush.
    std::map<std::string, int> flushed;
    std::vector<FileToAdd> files;
    std::vector<Waiting*> adding;
    files.reserve(group.size());
    adding.reserve(group.size());
    for (Waiting* record : group) {
        if (record->flush_folder.length() != 0) {
            const auto [folder, first] = flushed.try_emplace(record->flush_folder.c_str(), 0);
            if (first && !sync_parent_folder(folder->first.c_str()))
                folder->second = errno != 0 ? errno : EIO;
            if (folder->second != 0) {
                record->failure = std::make_exception_ptr(FolderFlushFailed(folder->first.c_str(), folder->second));
                continue;
            }
        }
        adding.push_back(record);
        files.push_back(record->file);
    }
    std::vector<std::exception_ptr> failures;
    bool failed = false;
    try {
        if (!files.empty())
            add_(files, failures);
    } catch (...) {
        failed = true;
    }
    lock.lock();
    for (size_t i = 0; i < adding.size(); ++i) {
        adding[i]->failure = i < failures.size() && !failed ? failures[i] : nullptr;
        adding[i]->alone = failed;
    }
    for (Waiting* record : group)
        record->done = true;
    leading_ = false;
    settled_.notify_all();
}

size_t IndexGroup::Queued()
{
    std::lock_guard<std::mutex> hold(lock_);
    return waiting_.size();
}

IndexGroup& IndexGroup::Engine()
{
    static IndexGroup group(
        [](const std::vector<FileToAdd>& files, std::vector<std::exception_ptr>& failures) {
            DataBaseManager::instance()->AddFiles(files, failures);
        },
        [] {
            return EngineContext::instance()->GetDecodeQueue() ? std::chrono::milliseconds(kEngineGatherMs)
                                                               : std::chrono::milliseconds(0);
        },
        size_t(DecodeQueue::kWorkers));
    return group;
}
