// SQLiteDB and SQLiteStatement: one connection to one SQLite file, and one
// prepared statement with its result, over the SQLite binding.
//
// Statement texts are formatted by SQLite's own printf: "%q" writes a text
// with each single quote doubled and must stand between quotes in the
// statement; "%lld" takes a 64-bit integer and "%ld" a C long (64-bit here),
// so 32-bit values are passed as long. These formats are not checked by the
// compiler (it does not know "%q"): every caller passes exactly the width
// its format names.
//
// The engine's own statements stay prepared on the connection (Reuse): each
// has a slot of its own, is prepared at its first use and finalized when the
// connection closes (also when Drop opens a new file). Their values are
// bound, never written into the text.
//
// Every connection is opened hardened: no tokenizer registered from SQL,
// defensive mode (SQL cannot corrupt the file on purpose) and an untrusted
// schema.
//
// The file is opened in its folder as reached beneath its root without
// following a link (storage_env.h): the folder's descriptor is held for the
// connection's life and SQLite is handed "/proc/self/fd/N/<name>" over the
// binding's kBeneathVfs, with SQLITE_OPEN_NOFOLLOW, so that the file and
// its -journal, -wal and -shm beside it are made and opened in that folder
// and never through a link, whatever a name on the folder's path is turned
// into later. A folder that cannot be reached so opens no connection, and
// the error message says why.
//
// Failures raise SQLiteException with SQLite's result code; opening does not
// raise: the open flag tells. A connection over a binding that is not ready
// never opens, and its error message says why.
//
// Ownership: a statement belongs to the caller of CreateStatement and must
// not outlive its connection; a Use of a kept statement must end before the
// connection closes. Threads: a connection and its statements are
// used by one thread at a time (the adapter's mutex); the connection is
// opened without SQLite's own lock around each call, which would only
// repeat that rule.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/database/sqlite_binding.h"
#include "viz/viz_string.h"

class SQLiteStatement;

class SQLiteDB {
public:
    class Use;

    // existing_only: a missing file is not created (the open fails).
    explicit SQLiteDB(const VIZ_String& file_name,
                      std::shared_ptr<SQLiteBinding> binding = SQLiteBinding::instance(), bool existing_only = false);
    virtual ~SQLiteDB();
    SQLiteDB(const SQLiteDB&) = delete;
    SQLiteDB& operator=(const SQLiteDB&) = delete;

    bool IsOpen() const { return open_; }

    // Closes the connection, deletes the file (with any journal SQLite left
    // beside it) and opens a new, empty database of the same name.
    void Drop();
    // Runs a statement that has no answer.
    void Execute(const char* format, ...);
    // The first column of the first row as text (empty for NULL); code 101
    // "No lines in output" when there is no row.
    VIZ_String QueryValue(const char* format, ...);
    SQLiteStatement* CreateStatement(const char* text);
    // The kept statement of `slot` (below kMaxKept), prepared from text at
    // its first use; a slot always comes with the same text. One use at a
    // time per slot.
    Use Reuse(size_t slot, const char* text);
    static constexpr size_t kMaxKept = 32;
    int64_t GetLastInsertRowId();
    VIZ_String GetErrorMessage();

protected:
    // Closes the connection and opens the file its name names now (another
    // process may have made it anew meanwhile).
    void Reopen();
    SQLiteBinding* binding() const { return binding_.get(); }
    const std::shared_ptr<SQLiteBinding>& SharedBinding() const { return binding_; }
    sqlite3* handle() const { return db_; }

private:
    friend class SQLiteStatement;

    // A text formatted by SQLite, freed by SQLite.
    struct FreeText {
        SQLiteBinding* binding;
        void operator()(char* text) const { binding->free(text); }
    };
    using Text = std::unique_ptr<char, FreeText>;

    // How long a statement waits for another connection's lock.
    static constexpr int kBusyTimeoutMs = 10000;

    void Open();
    // Finalizes the kept statements, then closes the connection.
    void Close();
    // Opens the file in its folder (see above) with SQLite's flags; SQLite's
    // result, SQLITE_CANTOPEN without a connection when the folder cannot
    // be reached.
    int OpenFile(int flags);
    // Busy wait and the safety settings of a new connection; a connection
    // that refuses them counts as not opened.
    void Configure();
    // Raises "Cannot open db" without a connection.
    void CheckConnection();
    // Owns a text from vmprintf; raises when SQLite had no memory for it.
    Text Checked(char* text);

    // Held until the connection is closed (see SQLiteBinding).
    std::shared_ptr<SQLiteBinding> binding_;
    sqlite3* db_ = nullptr;
    // By slot; null where none is prepared.
    sqlite3_stmt* kept_[kMaxKept] = {};
    bool open_ = false;
    bool refused_ = false;
    bool existing_only_ = false;
    VIZ_String file_name_;
    // The file's folder (see above), -1 until it was reached.
    int folder_ = -1;
    // Why the folder could not be reached.
    VIZ_String folder_failure_;
};

// One use of a kept statement: its values bound, then its rows stepped
// through. When the use ends the statement is reset and its values cleared,
// so that no read stays open and no bound text is referred to any more.
// The file is opened in its folder as reached beneath its root without
// following a link (storage_env.h): the folder's descriptor is held for the
// connection's life and SQLite is handed "/proc/self/fd/N/<name>" over the
// binding's kBeneathVfs, with SQLITE_OPEN_NOFOLLOW, so that the file and
// its -journal, -wal and -shm beside it are made and opened in that folder
// and never through a link, whatever a name on the folder's path is turned
// into later. A folder that cannot be reached so opens no connection, and
// the error message says why.
//
// Failures raise SQLiteException with SQLite's code and message.
class SQLiteDB::Use {
public:
    ~Use();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

    // Parameters count from 1. A text is not copied: it must outlive the
    // use; it is taken up to its first NUL, a null pointer binds NULL.
    Use& Int(int index, int64_t value);
    Use& Text(int index, const char* text);
    Use& Text(int index, const VIZ_String& text) { return Text(index, text.c_str()); }
    Use& Null(int index);
    // True for a row, false when done.
    bool Step();
    // Columns of the current row, from 0, within the statement's columns.
    int64_t ColumnInt64(int index);
    // Null for a NULL value; valid until the next Step or the use's end.
    const char* ColumnText(int index);

private:
    friend class SQLiteDB;
    Use(SQLiteDB& db, sqlite3_stmt* statement) : db_(db), statement_(statement) {}
    void Check(int result);

    SQLiteDB& db_;
    sqlite3_stmt* statement_;
};

class SQLiteStatement {
public:
    SQLiteStatement(SQLiteDB& db, const char* text);
    ~SQLiteStatement();
    SQLiteStatement(const SQLiteStatement&) = delete;
    SQLiteStatement& operator=(const SQLiteStatement&) = delete;

    // True for a row, false when done.
    bool Step();
    // Text of a column of the current row; null for a NULL value.
    const char* GetColumnText(int index);
    int64_t GetColumnInt64(int index);
    VIZ_String GetColumnName(int index);
    int GetColumnCount() const { return columns_; }

private:
    void CheckIndex(int index) const;

    SQLiteDB& db_;
    sqlite3_stmt* statement_ = nullptr;
    int columns_ = -1;
    std::vector<VIZ_String> names_;
};
