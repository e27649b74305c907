// Start and stop of everything of the foundation runtime that a deliverable
// needs, in one fixed order. Each deliverable calls LibCGlobalInit before
// anything else and LibCGlobalDone last, on the same thread; the engine
// library does so once per engine run, so every run gets fresh singletons,
// log groups and log device.
//
// A LibCGlobalInit while the runtime runs is an assertion failure and then
// only counts as a nested start (it repeats none of the steps).
#pragma once

#include <cstdint>

void LibCGlobalInit();
void LibCGlobalDone();

// Local-time conversions (localtime_r and mktime): year as a full number,
// month 1-12. False when the value cannot be converted.
bool viz_split_local_time(int64_t t, int* year, int* month, int* day, int* hour, int* minute,
                          int* second);
bool viz_make_local_time(int year, int month, int day, int hour, int minute, int second,
                         int64_t* t);
