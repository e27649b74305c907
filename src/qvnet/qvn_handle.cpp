/*
 * Hands out handle ids under one lock and ties each to an object's lifetime: the base constructor
 * allocates, the destructor releases, so an id stays reserved while its handle exists.
 */
#include "qvnet/qvn_handle.h"

#include "viz/viz_singleton.h"

#include <climits>

t_handle_id_pool::t_handle_id_pool() : used_(100) {}

t_handle_id_pool* t_handle_id_pool::instance() { return VIZ_Singleton<t_handle_id_pool>::instance(); }

int32_t t_handle_id_pool::allocate()
{
    VIZ_Guard g(lock_);
    for (;;) {
        // Incrementing INT32_MAX would overflow a signed integer, so the counter restarts at -1
        // and the next pass tries 0.
        if (last_ == INT32_MAX) {
            last_ = -1;
            continue;
        }
        ++last_;
        // Negative values, possible after set_last, are stepped over.
        if (last_ >= 0 && !used_.contains(last_))
            break;
    }
    used_.insert(last_);
    return last_;
}

void t_handle_id_pool::release(int32_t id)
{
    VIZ_Guard g(lock_);
    used_.erase(id);
}

uint32_t t_handle_id_pool::in_use()
{
    VIZ_Guard g(lock_);
    return used_.size();
}

void t_handle_id_pool::set_last(int32_t last)
{
    VIZ_Guard g(lock_);
    last_ = last;
}

QVN_handle::QVN_handle(uint32_t type) : type_(type), id_(t_handle_id_pool::instance()->allocate()) {}

QVN_handle::~QVN_handle() { t_handle_id_pool::instance()->release(id_); }

QVN_event_handle::QVN_event_handle(uint32_t type, int socket, bool connected)
    : QVN_handle(type), socket_(socket), connected_(connected)
{
}
