// The wait set of the QVN node: one thread waits until any of its sockets is
// ready for input or output, has failed, or until another thread wakes it,
// and then walks the ready sockets one by one.
//
// Interest masks and ready bits share one layout: INPUT_MASK (data, an
// incoming connection), OUTPUT_MASK (the socket can be written, a connect
// completed, or the entry was triggered by hand) and ERROR_MASK (ready bit
// only: the peer closed or the socket failed).
//
// A pass: wait(), then while curr_handle() != -1 read curr_events() and
// curr_mask(), handle the socket, next(). The set never owns or closes the
// sockets it watches. Threads: see the implementation (poll_handle_set.h).
#pragma once

#include <cstdint>

enum : uint32_t {
    INPUT_MASK = 1,
    OUTPUT_MASK = 2,
    ERROR_MASK = 4,
};

class IO_Handle_Set {
public:
    virtual ~IO_Handle_Set() = default;

    // False (and a level-0 line) when the set is full; the socket is then
    // not watched.
    virtual bool add(int handle, uint32_t mask) = 0;
    virtual void remove(int handle) = 0;
    virtual void clear() = 0;
    virtual void modify(int handle, uint32_t set_bits, uint32_t clear_bits) = 0;
    virtual void modify(int handle, uint32_t mask) = 0;
    // The interest mask, 0 when the handle is not in the set.
    virtual uint32_t io_mask(int handle) = 0;
    // Time-out in ms, -1 infinite; 0, or a negated Winsock error code.
    virtual int wait(int timeout_ms) = 0;
    virtual void signal() = 0;
    virtual bool next() = 0;
    virtual int curr_handle() = 0;
    virtual uint32_t curr_events() = 0;
    virtual uint32_t curr_mask() = 0;
    virtual void modify_curr(uint32_t set_bits, uint32_t clear_bits) = 0;
    virtual void modify_curr(uint32_t mask) = 0;
};
