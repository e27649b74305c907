// The independent sqlite3 command, for building fixture files and reading
// back what the engine wrote.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <string>

namespace db_test {

// Runs a shell command and returns what it prints.
inline std::string RunCommand(const std::string& command)
{
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

inline bool HaveSqliteCli() { return system("command -v sqlite3 >/dev/null 2>&1") == 0; }

// Runs `sql` on the file `db` (in batch mode, errors included in the output)
// and returns what it prints.
inline std::string Sqlite3(const std::string& db, const std::string& sql)
{
    const std::string script = db + ".cli.sql";
    std::ofstream(script, std::ios::binary) << sql << "\n";
    const std::string command = "sqlite3 -batch '" + db + "' < '" + script + "' 2>&1";
    const std::string out = RunCommand(command);
    remove(script.c_str());
    return out;
}

} // namespace db_test
