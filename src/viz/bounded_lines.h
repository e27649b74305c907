// Log lines that a peer can cause, bounded.
//
// A QV system, a user interface or a tunnel's far side can make the process
// log a line per frame, per connection or per failed proof. Left alone such
// a peer fills the disk with the log. BoundedLines stands for one kind of
// such line (for example "a proof failed"): within each interval the first
// `burst` lines are written as they come and the rest are only counted;
// when the interval has ended, the next line of that kind (or Flush) first
// writes one summary of what was left out:
//   "<what>: 1234 more lines left out in the last 60 s"
// so the log grows by at most burst + 1 lines per interval and kind,
// however many peers there are, and still tells how much happened. The
// destructor writes the summary of the last interval, ended or not.
//
// An interval begins with the first line after the previous one ended, so
// a quiet kind costs nothing. Counting takes one short lock; a line that
// the group would not write at that level is neither written nor counted,
// and its arguments are never formatted.
//
// Threads: any thread may call Print and Flush; the object must outlive
// every call. The group must outlive the object.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <mutex>

#include "viz/viz_debug.h"
#include "viz/viz_printf.h"

class BoundedLines {
public:
    struct Limits {
        // Lines written as they come in each interval.
        uint32_t burst = 5;
        // The interval's length.
        int64_t interval_ms = 60000;
        // The clock the intervals are measured on (tests set their own).
        int64_t (*clock)() = nullptr;
    };

    // what: the kind's name in the summary, a literal that outlives the
    // object (for example "failed proofs").
    BoundedLines(VIZ_Debug_Group& group, int level, const char* what);
    BoundedLines(VIZ_Debug_Group& group, int level, const char* what, const Limits& limits);
    ~BoundedLines();
    BoundedLines(const BoundedLines&) = delete;
    BoundedLines& operator=(const BoundedLines&) = delete;

    // Writes the line, or counts it when the interval's burst is used up.
    // True when the line was written.
    bool Print(const char* format, ...) VIZ_PRINTF_FORMAT(2, 3);
    bool VPrint(const char* format, va_list args) VIZ_PRINTF_FORMAT(2, 0);

    // Writes the summary now if the interval has ended and lines were left
    // out (for an owner with a timer of its own; Print does it anyway).
    void Flush();

    // Lines left out since the object was made, summarised or not.
    uint64_t LeftOut() const;

private:
    int64_t Now() const;
    // Ends the interval when it has run out (at now), writing its summary;
    // with force, ends it whatever its age. Called with lock_ held.
    void EndIntervalLocked(int64_t now, bool force);

    VIZ_Debug_Group& group_;
    const int level_;
    const char* const what_;
    const Limits limits_;

    mutable std::mutex lock_;
    bool open_ = false;
    int64_t start_ms_ = 0;
    uint32_t written_ = 0;
    uint64_t left_out_ = 0;
    uint64_t left_out_total_ = 0;
};
