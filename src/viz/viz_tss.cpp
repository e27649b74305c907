/*
 * Keeps the process-wide, doubly linked list of storage adaptors and the POSIX key behind each.
 * Linking and unlinking both take the thread manager's lock, which thread start and end hold while
 * they walk the list from its head.
 */
#include "viz/viz_tss.h"

#include "viz/viz_exception.h"
#include "viz/viz_thread.h"

VIZ_TSS_Adaptor_Base* VIZ_TSS_Adaptor_Base::head_ = nullptr;

void viz_tss_assert(bool ok, const char* text, const char* file, int line)
{
    if (!ok && VIZ_Assert_Failed(file, line, text))
        VIZ_Debug_Break();
}

VIZ_TSS_Adaptor_Base::VIZ_TSS_Adaptor_Base()
{
    // No key destructor is registered, so pthreads frees nothing at thread exit; on_thread_exit or
    // the adaptor's own destructor does.
    if (pthread_key_create(&tss_key_, nullptr) != 0) {
        VIZ_OS_Debug_Print("Cannot allocate TSS key\n");
        throw VIZ_Exception("Cannot allocate TSS key");
    }
}

VIZ_TSS_Adaptor_Base::~VIZ_TSS_Adaptor_Base()
{
    unlink();
    viz_tss_assert(pthread_key_delete(tss_key_) == 0, "VIZ_OS::destroy_tss_key(tss_key_)",
                   __FILE__, __LINE__);
}

void VIZ_TSS_Adaptor_Base::link()
{
    std::lock_guard<std::recursive_mutex> g(VIZ_Thread_Manager::instance()->lock());
    VIZ_ASSERT(!linked_);
    if (linked_)
        return;
    prev_ = nullptr;
    next_ = head_;
    if (head_)
        head_->prev_ = this;
    head_ = this;
    linked_ = true;
}

void VIZ_TSS_Adaptor_Base::unlink()
{
    // The lock is taken even when already unlinked, so the manager must outlive each adaptor.
    std::lock_guard<std::recursive_mutex> g(VIZ_Thread_Manager::instance()->lock());
    if (!linked_)
        return;
    if (prev_) {
        VIZ_ASSERT(prev_->next_ == this);
        prev_->next_ = next_;
    } else {
        VIZ_ASSERT(head_ == this);
        head_ = next_;
    }
    if (next_) {
        VIZ_ASSERT(next_->prev_ == this);
        next_->prev_ = prev_;
    }
    prev_ = next_ = nullptr;
    linked_ = false;
}
