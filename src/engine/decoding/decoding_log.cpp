#include "engine/decoding/decoding_log.h"

#include <cstdarg>

#include "viz/viz_exception.h"

namespace {

// Until the runtime's log groups take these lines, they go where the
// runtime's own diagnostics go, at the groups' default level limit.
constexpr int kMaxLevel = 1;

void Print(int level, const char* format, va_list args) VIZ_PRINTF_FORMAT(2, 0);
void Print(int level, const char* format, va_list args) {
  if (level > kMaxLevel) return;
  VIZ_OS_Debug_VPrint(format, args);
}

}  // namespace

void DiruzidLog(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Print(level, format, args);
  va_end(args);
}

void WavLog(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Print(level, format, args);
  va_end(args);
}
