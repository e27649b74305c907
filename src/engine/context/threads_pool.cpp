/*
 * Starts worker threads and keeps them until the pool is destroyed, so that one call can stop them
 * all. Each StartThread overload asks kinds_ for a thread and starts it, all under lock_.
 * StopAndJoin serves both the public stop and the destructor; it removes nothing from the lists,
 * so it can run more than once.
 */
#include "engine/context/threads_pool.h"

#include <utility>

#include "viz/viz_exception.h"
#include "viz/viz_singleton.h"

namespace {

constexpr size_t kInitialCapacity = 16;

// Once room is reserved the push cannot throw. If start throws, the list is unchanged and the
// thread object is released here.
void start_into(std::unique_ptr<VIZ_Thread> thread, std::vector<std::unique_ptr<VIZ_Thread>>& list)
{
    // Room first, so that a started thread is always kept.
    list.reserve(list.size() + 1);
    thread->start();
    list.push_back(std::move(thread));
}

} // namespace

DiruZidhivingThreadsPool::DiruZidhivingThreadsPool()
{
    archiving_.reserve(kInitialCapacity);
    replication_.reserve(kInitialCapacity);
}

DiruZidhivingThreadsPool::~DiruZidhivingThreadsPool()
{
    // Normally every thread has ended here. After a run that ended by an
    // exception some may not have, and a running thread cannot be deleted.
    StopAndJoin(false);
    encoding_.reset();
    for (auto& t : replication_)
        t.reset();
    for (auto& t : archiving_)
        t.reset();
}

DiruZidhivingThreadsPool* DiruZidhivingThreadsPool::instance()
{
    return VIZ_Singleton<DiruZidhivingThreadsPool>::instance();
}

// The lock keeps a start in progress from losing its kinds halfway. Threads already started stay
// in the pool.
void DiruZidhivingThreadsPool::SetThreadKinds(std::unique_ptr<PoolThreadKinds> kinds)
{
    VIZ_Guard g(lock_);
    kinds_ = std::move(kinds);
}

void DiruZidhivingThreadsPool::StartThread(const ViviZuruvodParams& entry, bool master)
{
    VIZ_Guard g(lock_);
    VIZ_OS_Debug_Print("[DiruZidhivingThreadsPool::StartThread] ViviZuruvod\n");
    if (auto thread = kinds_ ? kinds_->NewArchivingThread(entry, master) : nullptr)
        start_into(std::move(thread), archiving_);
}

void DiruZidhivingThreadsPool::StartThread(const CdrParams& entry)
{
    VIZ_Guard g(lock_);
    VIZ_OS_Debug_Print("[DiruZidhivingThreadsPool::StartThread] Cdr\n");
    if (auto thread = kinds_ ? kinds_->NewReplicationThread(entry) : nullptr)
        start_into(std::move(thread), replication_);
}

void DiruZidhivingThreadsPool::StartThread(const ViviZuruvodSettings& settings)
{
    VIZ_Guard g(lock_);
    VIZ_OS_Debug_Print("[DiruZidhivingThreadsPool::StartThread] Encoding\n");
    auto thread = kinds_ ? kinds_->NewEncodingThread(settings) : nullptr;
    // Returning here leaves an encoding thread held before running and in place.
    if (!thread)
        return;
    // The old thread is joined before the new one starts, so the two do not encode side by side.
    // If start then throws, encoding_ stays empty.
    if (encoding_) {
        encoding_->stop_and_wait();
        encoding_.reset();
    }
    thread->start();
    encoding_ = std::move(thread);
}

void DiruZidhivingThreadsPool::StopArchivingThreads()
{
    // The lock is held through the joins, so a pool thread must not call StartThread while it is
    // being stopped: it would wait for the lock while this call waits for it.
    VIZ_Guard g(lock_);
    try {
        StopAndJoin(true);
    } catch (...) {
        VIZ_OS_Debug_Print("[DiruZidhivingThreadsPool::StopArchivingThreads] Exception!!!\n");
    }
}

// Takes no lock itself: StopArchivingThreads holds lock_ around it, the destructor does not.
void DiruZidhivingThreadsPool::StopAndJoin(bool report)
{
    const auto line = [report](const char* what) {
        if (report)
            VIZ_OS_Debug_Print("[DiruZidhivingThreadsPool::StopArchivingThreads] %s\n", what);
    };
    for (auto& t : archiving_) {
        line("stopping archiving thread");
        t->stop();
    }
    for (auto& t : replication_) {
        line("stopping cdr thread");
        t->stop();
    }
    line("stopping encoding thread");
    if (encoding_)
        encoding_->stop();
    // Joining starts only after each thread has been asked to stop, so the wait is about that of
    // the slowest thread, not the sum of all.
    for (auto& t : archiving_) {
        line("waiting for archive thread");
        t->stop_and_wait();
    }
    for (auto& t : replication_) {
        line("waiting for cdr thread");
        t->stop_and_wait();
    }
    line("waiting for encoding thread");
    if (encoding_)
        encoding_->stop_and_wait();
    line("all threads stopped");
}
