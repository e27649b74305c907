/*
 * Checks the calendar fields, then counts days and seconds by integer arithmetic alone, so no time
 * zone setting affects the result.
 */
#include "engine/context/record_time.h"

std::optional<int64_t> RecordTimeSeconds(const std::tm& time)
{
    const int64_t year = int64_t(time.tm_year) + 1900;
    const int month = time.tm_mon + 1;
    if (year < 1601 || year > 30827 || month < 1 || month > 12)
        return std::nullopt;
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const int days_in_month = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
    if (time.tm_mday < 1 || time.tm_mday > days_in_month || time.tm_hour < 0 || time.tm_hour > 23 ||
        time.tm_min < 0 || time.tm_min > 59 || time.tm_sec < 0 || time.tm_sec > 59)
        return std::nullopt;
    // Days from the civil date.
    const int64_t y = year - (month <= 2 ? 1 : 0);
    const int64_t era = y / 400;
    const int64_t year_of_era = y - era * 400;
    // Months count from March, which puts a leap day last: 1 January 1970 gives y 1969, month
    // index 10, day_of_year 306.
    const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + time.tm_mday - 1;
    const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // For 1 January 1970, 4 * 146097 + 135080 - 719468 gives 0.
    const int64_t days = era * 146097 + day_of_era - 719468;
    return days * 86400 + time.tm_hour * 3600 + time.tm_min * 60 + time.tm_sec;
}
