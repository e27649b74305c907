/*
 * Decides line by line whether to write or only count, using a fixed window guarded by lock_.
 * VPrint closes a window that has run out, opens the next and spends its burst. No timer runs
 * here, so a due summary waits for the next enabled line, Flush or the destructor.
 */
#include "viz/bounded_lines.h"

#include <algorithm>

#include "viz/viz_time.h"

BoundedLines::BoundedLines(VIZ_Debug_Group& group, int level, const char* what)
    : BoundedLines(group, level, what, Limits{})
{
}

BoundedLines::BoundedLines(VIZ_Debug_Group& group, int level, const char* what, const Limits& limits)
    : group_(group), level_(level), what_(what), limits_(limits)
{
}

BoundedLines::~BoundedLines()
{
    std::lock_guard<std::mutex> guard(lock_);
    EndIntervalLocked(Now(), true);
}

int64_t BoundedLines::Now() const
{
    return limits_.clock ? limits_.clock() : VIZ_OS::monotonic_ms();
}

void BoundedLines::EndIntervalLocked(int64_t now, bool force)
{
    if (!open_ || (!force && now - start_ms_ < limits_.interval_ms))
        return;
    // Seconds are rounded up, so 1 ms gives (1 + 999) / 1000 = 1; a clock that went backwards
    // counts as 0.
    if (left_out_ > 0) {
        // The summary says how long the interval really lasted, which for the
        // last one (written at the end) may be shorter than the limit.
        const int64_t seconds = (std::max<int64_t>(now - start_ms_, 0) + 999) / 1000;
        VIZ_Debug_Print(group_, level_, "%s: %llu more lines left out in the last %lld s\n", what_,
                        static_cast<unsigned long long>(left_out_), static_cast<long long>(seconds));
    }
    open_ = false;
    written_ = 0;
    left_out_ = 0;
}

bool BoundedLines::Print(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const bool written = VPrint(format, args);
    va_end(args);
    return written;
}

bool BoundedLines::VPrint(const char* format, va_list args)
{
    if (!group_.is_enabled(level_))
        return false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        const int64_t now = Now();
        // Must come before the burst check, or a line arriving after the interval would be counted
        // against the old burst.
        EndIntervalLocked(now, false);
        if (!open_) {
            open_ = true;
            start_ms_ = now;
        }
        if (written_ >= limits_.burst) {
            ++left_out_;
            ++left_out_total_;
            return false;
        }
        ++written_;
    }
    // Written outside the lock: the log manager serialises lines itself.
    group_.vprint(level_, format, args);
    return true;
}

void BoundedLines::Flush()
{
    std::lock_guard<std::mutex> guard(lock_);
    EndIntervalLocked(Now(), false);
}

uint64_t BoundedLines::LeftOut() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return left_out_total_;
}
