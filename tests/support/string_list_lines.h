// The lines of a string list as standard strings, for comparing in tests.
#pragma once

#include <string>
#include <vector>

#include "viz/viz_string_list.h"

// Each line whole, embedded zeros included.
inline std::vector<std::string> lines_of(const VIZ_String_List& l)
{
    std::vector<std::string> out;
    for (size_t i = 0; i < l.size(); ++i)
        out.emplace_back(l[i].c_str(), l[i].length());
    return out;
}
