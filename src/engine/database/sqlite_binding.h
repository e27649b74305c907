// SQLiteBinding: the SQLite library, opened by name at run time and never
// linked. It binds the entry points the archive index uses, in a fixed
// order, and stops at the first one that is missing; it is ready only when
// all were found. A binding that is not ready calls nothing: every
// connection over it counts as not opened, and its error text says why.
//
// The engine's binding (instance()) opens "libsqlite3.so.0" at first use.
// It is shared: the runtime holds it until it stops, and every connection
// over it until the connection is closed, so a connection that outlives the
// runtime's reference (the database manager is torn down after it) still
// closes over a loaded library. The library is closed with the last holder.
// Tests build their own over another name.
//
// A ready binding registers kBeneathVfs with the library: SQLite's own
// file layer, except that a file's name is taken as given instead of being
// made absolute with every link on its way resolved, so that a name of the
// form "/proc/self/fd/N/archive.db" keeps naming the file in the folder the
// descriptor N holds (sqlite_db.h). The binding unregisters it when it goes.
//
// Threads: the entry points are set while the binding is built and only
// read afterwards.
#pragma once

#include <sqlite3.h>

#include <cstdarg>
#include <memory>

#include "viz/viz_string.h"

class SQLiteBinding {
public:
    static constexpr const char kLibraryName[] = "libsqlite3.so.0";
    static constexpr const char kBeneathVfs[] = "beneath";

    explicit SQLiteBinding(const char* library_name);
    ~SQLiteBinding();
    SQLiteBinding(const SQLiteBinding&) = delete;
    SQLiteBinding& operator=(const SQLiteBinding&) = delete;

    // The engine's binding over kLibraryName.
    static std::shared_ptr<SQLiteBinding> instance();

    bool ready() const { return ready_; }
    // Why the binding is not ready (empty when it is).
    const VIZ_String& failure() const { return failure_; }

    int (*open)(const char*, sqlite3**, int, const char*) = nullptr;
    int (*exec)(sqlite3*, const char*, int (*)(void*, int, char**, char**), void*, char**) = nullptr;
    int (*close)(sqlite3*) = nullptr;
    const char* (*errmsg)(sqlite3*) = nullptr;
    void (*free)(void*) = nullptr;
    char* (*vmprintf)(const char*, va_list) = nullptr;
    sqlite3_int64 (*last_insert_rowid)(sqlite3*) = nullptr;
    int (*prepare)(sqlite3*, const char*, int, sqlite3_stmt**, const char**) = nullptr;
    int (*step)(sqlite3_stmt*) = nullptr;
    int (*finalize)(sqlite3_stmt*) = nullptr;
    int (*column_count)(sqlite3_stmt*) = nullptr;
    const char* (*column_name)(sqlite3_stmt*, int) = nullptr;
    const unsigned char* (*column_text)(sqlite3_stmt*, int) = nullptr;
    sqlite3_int64 (*column_int64)(sqlite3_stmt*, int) = nullptr;
    int (*busy_timeout)(sqlite3*, int) = nullptr;
    int (*set_authorizer)(sqlite3*, int (*)(void*, int, const char*, const char*, const char*, const char*),
                          void*) = nullptr;
    int (*db_config)(sqlite3*, int, ...) = nullptr;
    int (*limit)(sqlite3*, int, int) = nullptr;
    void (*progress_handler)(sqlite3*, int, int (*)(void*), void*) = nullptr;
    int (*bind_int64)(sqlite3_stmt*, int, sqlite3_int64) = nullptr;
    int (*bind_text)(sqlite3_stmt*, int, const char*, int, void (*)(void*)) = nullptr;
    int (*bind_null)(sqlite3_stmt*, int) = nullptr;
    int (*reset)(sqlite3_stmt*) = nullptr;
    int (*clear_bindings)(sqlite3_stmt*) = nullptr;

    sqlite3_vfs* (*vfs_find)(const char*) = nullptr;
    int (*vfs_register)(sqlite3_vfs*, int) = nullptr;
    int (*vfs_unregister)(sqlite3_vfs*) = nullptr;

private:
    void* library_ = nullptr;
    sqlite3_vfs beneath_{};
    bool registered_ = false;
    bool ready_ = false;
    VIZ_String failure_;
};
