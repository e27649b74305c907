// The block of a program that was not stamped: every field reads "Unknown".
//
// Kept alone in its own object file on purpose. The linker takes it from the
// static library only when nothing else defines viz_build_info_block, so a
// stamped deliverable (build_info.cmake) carries exactly one block and the
// reader never finds this one first.
#include "viz/viz_build_info.h"

extern "C" {
__attribute__((used)) Viz_Build_Info_Block viz_build_info_block = {
    {'4', '2', '9', '5', '3', 'E', '3', 'E', '-', '6', 'F', 'C', '6', '-', '4', '9', 'b', '5',
     '-', '9', '9', '6', '4', '-', 'F', '6', 'F', '2', 'B', '4', '9', '7', '7', '4', 'D', '5'},
    "256   48",
    "*",
    "*",
    "*",
    "*",
    "*",
    "*",
    {0}};
}
