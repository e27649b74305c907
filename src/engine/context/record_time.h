// A record's time: the calendar fields of its description (the standard
// broken-down time: year minus 1900, month 0..11) as seconds since 1970,
// read as UTC. The one rule of what a record's time may be: the index
// stores these seconds and searches by them, and the post-processing files
// a downloaded record only when it has them, so that no record lies in a
// dated folder where no search by date finds it.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>

// Years 1601 to 30827 of the proleptic Gregorian calendar, a day that the
// month has, hour 0..23, minute and second 0..59; nothing for any other
// field (an unset field is -1).
std::optional<int64_t> RecordTimeSeconds(const std::tm& time);
