#include "viz/lib_c_global.h"

#include "viz/viz_exception.h"
#include "viz/viz_ip_endpoint.h"
#include "viz/viz_log_device.h"
#include "viz/viz_object_manager.h"
#include "viz/viz_winsock.h"

#include <ctime>

void LibCGlobalInit()
{
    const bool running = VIZ_Object_Manager::active();
    VIZ_ASSERT(!VIZ_Object_Manager::active());
    if (running) {
        VIZ_Start();
        return;
    }

    // Log devices named in the settings go through the factory, which
    // expands date fields in file names.
    InitUILogging();

    // The calling thread becomes the registered main thread.
    VIZ_Set_Debug_Options(1);

    VIZ_Start();

    // "%pe" prints a t_ip_endpoint in every log line of this deliverable.
    ip_endpoint_register_format();

    // Sockets stop with the runtime, after every singleton created later.
    // Without them the start goes on.
    if (WinSocketsInit())
        VIZ_Object_Manager::instance()->at_exit(&WinSocketsDone);
}

void LibCGlobalDone()
{
    VIZ_Stop();
    VIZ_Set_Debug_Options(0);
}

bool viz_split_local_time(int64_t t, int* year, int* month, int* day, int* hour, int* minute,
                          int* second)
{
    const time_t tt = static_cast<time_t>(t);
    struct tm tmv;
    if (!localtime_r(&tt, &tmv))
        return false;
    *year = tmv.tm_year + 1900;
    *month = tmv.tm_mon + 1;
    *day = tmv.tm_mday;
    *hour = tmv.tm_hour;
    *minute = tmv.tm_min;
    *second = tmv.tm_sec;
    return true;
}

bool viz_make_local_time(int year, int month, int day, int hour, int minute, int second,
                         int64_t* t)
{
    struct tm tmv = {};
    tmv.tm_year = year - 1900;
    tmv.tm_mon = month - 1;
    tmv.tm_mday = day;
    tmv.tm_hour = hour;
    tmv.tm_min = minute;
    tmv.tm_sec = second;
    tmv.tm_isdst = -1;
    const time_t r = mktime(&tmv);
    if (r == static_cast<time_t>(-1))
        return false;
    *t = static_cast<int64_t>(r);
    return true;
}
