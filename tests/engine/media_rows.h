// The records in the index, counted through the engine's own connection:
// the sqlite3 command reading while decode workers insert would hold the
// file's lock against them. -1 when the query fails.
#pragma once

#include <cstdlib>

#include "engine/database/database_manager.h"

namespace engine_test {

inline int media_rows()
{
    DbRows rows;
    DbColumns columns;
    if (!DataBaseManager::instance()->ExecuteSql("select count(*) from media", &rows, &columns) || rows.empty())
        return -1;
    return std::atoi(rows[0][0].c_str());
}

} // namespace engine_test
