#include "engine/decoding/index_group.h"

#include <utility>

#include "engine/context/engine_context.h"
#include "engine/decoding/decode_queue.h"

IndexGroup::IndexGroup(AddFiles add, Gather gather, size_t max_group)
    : add_(std::move(add)), gather_(std::move(gather)), max_group_(max_group == 0 ? 1 : max_group)
{
}

void IndexGroup::Add(const VIZ_String& path, DescriptionParser& description)
{
    Waiting self;
    self.file = {path, &description};
    std::unique_lock<std::mutex> lock(lock_);
    waiting_.push_back(&self);
    changed_.notify_all();
    while (!self.done) {
        if (!leading_)
            Lead(lock);
        else
            changed_.wait(lock);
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
    changed_.wait_until(lock, until, [&] { return waiting_.size() >= max_group_; });
    std::vector<Waiting*> group;
    group.swap(waiting_);
    lock.unlock();
    std::vector<FileToAdd> files;
    files.reserve(group.size());
    for (const Waiting* record : group)
        files.push_back(record->file);
    std::vector<std::exception_ptr> failures;
    bool failed = false;
    try {
        add_(files, failures);
    } catch (...) {
        failed = true;
    }
    lock.lock();
    for (size_t i = 0; i < group.size(); ++i) {
        group[i]->failure = i < failures.size() && !failed ? failures[i] : nullptr;
        group[i]->alone = failed;
        group[i]->done = true;
    }
    leading_ = false;
    changed_.notify_all();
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
