// The wait set on poll(2), with an eventfd as the wake-up entry.
//
// Position 0 is the notify entry (an eventfd): signal() makes a wait in
// progress, or the next one, return. Sockets follow from position 1 in the
// order they were added. remove() only marks an entry (fd -1); the next
// wait() purges marked entries, so positions stay fixed for a whole pass
// even when handlers remove sockets during it.
//
// Readiness is reported as a Winsock event selection reports it, because
// the node's handles are written for that:
//  - input is level-triggered: reported while data waits and input is of
//    interest;
//  - output is edge-style: reported once after the entry was (re)bound (add,
//    a modify, a trigger) or after a send on the socket would have blocked
//    (arm_output), then not again until re-armed. Plain level-triggered
//    output would report an idle writable socket on every pass and spin;
//  - ERROR_MASK when the socket failed or the peer closed, whatever the
//    interest. A close that arrives behind unread data is first reported as
//    input, so the handle reads the data and then sees the end itself;
//  - an entry triggered by hand (trigger_curr_output_event) is reported at
//    the next wait with OUTPUT_MASK added to whatever else it has, so a
//    triggered output is never lost behind arriving input.
//
// Limit: at most `limit` entries in use, the notify entry included (64 by
// default, the number of objects one Winsock wait covers). A removed entry
// no longer counts, though it keeps its position until the next wait: a
// socket removed in a pass leaves its place to one added in the same pass.
//
// Threads: every operation takes the set's recursive lock. wait() releases
// it during poll. remove, clear, modify, io_mask, signal, arm_output and
// trigger_curr_output_event may be called from any thread while another
// waits (follow a change of interest with signal() so the wait sees it);
// add() and wait() run on the waiting thread only.
#pragma once

#include "qvnet/io_handle_set.h"
#include "viz/viz_critical_section.h"

#include <poll.h>

#include <vector>

class Poll_Handle_Set : public IO_Handle_Set {
public:
    static constexpr int default_limit = 64;

    // Throws VIZ_Win32_Error when the eventfd cannot be created.
    explicit Poll_Handle_Set(int maximum_handles, int limit = default_limit);
    ~Poll_Handle_Set() override;
    Poll_Handle_Set(const Poll_Handle_Set&) = delete;
    Poll_Handle_Set& operator=(const Poll_Handle_Set&) = delete;

    bool add(int handle, uint32_t mask) override;
    void remove(int handle) override;
    void clear() override;
    void modify(int handle, uint32_t set_bits, uint32_t clear_bits) override;
    void modify(int handle, uint32_t mask) override;
    uint32_t io_mask(int handle) override;
    int wait(int timeout_ms) override;
    void signal() override;
    bool next() override;
    int curr_handle() override;
    uint32_t curr_events() override;
    uint32_t curr_mask() override;
    void modify_curr(uint32_t set_bits, uint32_t clear_bits) override;
    void modify_curr(uint32_t mask) override;

    // The current entry is reported again, with OUTPUT_MASK, at the next wait.
    void trigger_curr_output_event();
    // A send on the socket would have blocked: report output once it can
    // be written again. Unknown handles are ignored.
    void arm_output(int handle);

    // Entries in the set, the notify entry and marked entries included.
    int size();
    // Entries the set takes at most, the notify entry included.
    int limit() const noexcept { return limit_; }

private:
    struct Entry {
        int fd;
        uint32_t events;  // interest mask
        uint32_t revents; // ready bits of the last report
        bool out_armed;   // output is reported once the socket is writable
        bool triggered;   // reported at the next wait whatever poll says
        bool hup_seen;    // a close behind unread data was reported already
        short ready;      // poll's result for this entry in the current pass
    };

    int find(int handle) const;
    void bind(Entry& e);
    void purge();
    bool interpret_event();
    void set_mask(size_t i, uint32_t mask);

    VIZ_Critical_Section lock_;
    std::vector<Entry> set_;
    std::vector<pollfd> fds_;
    int notify_fd_;
    size_t idx_ = 0;
    int deleted_ = 0;
    int limit_;
};
