// ClientStatement: whether a query-server client's SQL text may run, on
// either index back end, read as the server reads it.
//
// A client runs exactly one statement of the kinds a user interface needs:
// a read (select, with, show, describe or desc, explain; pragma on SQLite,
// whose authorizer admits only the pragmas that describe the index) or a
// plain row write (insert, update, delete, replace). Any other kind is
// refused whatever it is (a compound block, execute, prepare, call, do,
// set, load, handler, lock, any definition, grant, ...), and so is, within
// the kinds admitted: a second statement, a result written to a file or
// variable (any "into" but an insert's target), load_file, a read that
// locks rows (its locks would hold the engine's inserts up while it runs
// outside the manager lock), and a write that names an engine table
// (archive_schema::kEngineTables) or the server's own schemas.
//
// The text is read in every way the server may read it, since a client
// cannot tell which (sql_mode, the server's version): a backslash escaping
// in strings or not, double quotes around names or strings, and on MySQL
// and MariaDB an executable comment (/*! ... */, /*!50000 ... */,
// /*M! ... */) whose text is statement text, or, where the server skips
// one of a later version, a comment; "#" and "-- " start comments there,
// while elsewhere "--" always does and brackets enclose names. A verdict
// holds for every reading: a statement refused in any is refused. Since a
// server skips or runs each versioned comment on its own, and may nest a
// plain comment in one it skips, a statement with more than one, with a
// comment inside one, or with an executable comment inside another is
// refused: no pair of readings would tell what runs.
//
// Bytes above 127 are read as the connection's character set reads them
// (HighBytes, MySQL and MariaDB): in UTF-8 as letters of names, which they
// are there; in a character set of one byte per character any of them may
// be a blank or a control character (latin1's 0xA0 is a blank), so they
// are refused outside strings, quoted names and comments; in any other
// set one may join the quote or backslash after it into one character, so
// they are refused anywhere.
//
// Threads: pure functions of the text, any thread. Failures: none; a
// refusal is a verdict.
#pragma once

#include <string>

class ClientStatement {
public:
    enum class Dialect { kMysql,
                         kSqlite,
                         kOther };

    // How the connection's character set reads bytes above 127 (see
    // above); other dialects read them as UTF-8 does.
    enum class HighBytes { kUtf8,
                           kSingleByte,
                           kMultiByte };

    struct Verdict {
        // Why the statement may not run; empty when it may.
        std::string refusal;
        // True when it is a row write (it then runs in step with the
        // engine's own writes, and on MySQL not in a read-only transaction).
        bool writes = false;
    };

    static Verdict Judge(const char* sql, Dialect dialect, HighBytes high = HighBytes::kUtf8);
};
