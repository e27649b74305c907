#include "engine/database/sqlite_binding.h"

#include <dlfcn.h>

#include <cstring>

#include "engine/database/db_log.h"
#include "viz/viz_singleton.h"

template <>
struct VIZ_Singleton_Traits<SQLiteBinding> {
    static SQLiteBinding* create() { return new SQLiteBinding(SQLiteBinding::kLibraryName); }
};

namespace {

template <class F>
bool Bind(void* library, const char* name, F& entry)
{
    entry = reinterpret_cast<F>(dlsym(library, name));
    return entry != nullptr;
}

// The file's name as given: a descriptor's folder in /proc stays that
// folder, where SQLite's own would resolve it to a path and follow it anew.
int NameAsGiven(sqlite3_vfs*, const char* name, int size, char* out)
{
    const size_t length = std::strlen(name);
    if (size <= 0 || length >= size_t(size))
        return SQLITE_CANTOPEN;
    std::memcpy(out, name, length + 1);
    return SQLITE_OK;
}

} // namespace

SQLiteBinding::SQLiteBinding(const char* library_name)
{
    library_ = dlopen(library_name, RTLD_NOW | RTLD_LOCAL);
    if (!library_) {
        failure_.format("the SQLite library %s could not be loaded", library_name);
        VIZ_Debug_Print(sqlite_group(), 1, "[SQLiteBinding] %s: %s\n", failure_.c_str(), dlerror());
        return;
    }
    // prepare_v2 reports the real cause of a failed step and prepares again
    // by itself when another connection changed the schema.
    // set_authorizer, db_config, limit and progress_handler keep a client's
    // SQL inside the index: without them no connection opens. The bind and
    // reset entries let the engine's own statements stay prepared.
    const bool all = Bind(library_, "sqlite3_open_v2", open) && Bind(library_, "sqlite3_exec", exec) &&
        Bind(library_, "sqlite3_close", close) && Bind(library_, "sqlite3_errmsg", errmsg) &&
        Bind(library_, "sqlite3_free", free) && Bind(library_, "sqlite3_vmprintf", vmprintf) &&
        Bind(library_, "sqlite3_last_insert_rowid", last_insert_rowid) &&
        Bind(library_, "sqlite3_prepare_v2", prepare) && Bind(library_, "sqlite3_step", step) &&
        Bind(library_, "sqlite3_finalize", finalize) &&
        Bind(library_, "sqlite3_column_count", column_count) &&
        Bind(library_, "sqlite3_column_name", column_name) &&
        Bind(library_, "sqlite3_column_text", column_text) &&
        Bind(library_, "sqlite3_column_int64", column_int64) &&
        Bind(library_, "sqlite3_busy_timeout", busy_timeout) &&
        Bind(library_, "sqlite3_set_authorizer", set_authorizer) && Bind(library_, "sqlite3_db_config", db_config) &&
        Bind(library_, "sqlite3_limit", limit) && Bind(library_, "sqlite3_progress_handler", progress_handler) &&
        Bind(library_, "sqlite3_bind_int64", bind_int64) && Bind(library_, "sqlite3_bind_text", bind_text) &&
        Bind(library_, "sqlite3_bind_null", bind_null) && Bind(library_, "sqlite3_reset", reset) &&
        Bind(library_, "sqlite3_clear_bindings", clear_bindings) && Bind(library_, "sqlite3_vfs_find", vfs_find) &&
        Bind(library_, "sqlite3_vfs_register", vfs_register) &&
        Bind(library_, "sqlite3_vfs_unregister", vfs_unregister);
    if (!all) {
        failure_.format("the SQLite library %s lacks an entry point", library_name);
        VIZ_Debug_Print(sqlite_group(), 1, "[SQLiteBinding] %s\n", failure_.c_str());
        return;
    }
    const sqlite3_vfs* own = vfs_find(nullptr);
    if (!own) {
        failure_.format("the SQLite library %s has no file layer", library_name);
        VIZ_Debug_Print(sqlite_group(), 1, "[SQLiteBinding] %s\n", failure_.c_str());
        return;
    }
    beneath_ = *own;
    beneath_.pNext = nullptr;
    beneath_.zName = kBeneathVfs;
    beneath_.xFullPathname = &NameAsGiven;
    registered_ = vfs_register(&beneath_, 0) == SQLITE_OK;
    if (!registered_) {
        failure_.format("the SQLite library %s refused the file layer %s", library_name, kBeneathVfs);
        VIZ_Debug_Print(sqlite_group(), 1, "[SQLiteBinding] %s\n", failure_.c_str());
        return;
    }
    ready_ = true;
}

SQLiteBinding::~SQLiteBinding()
{
    if (registered_)
        vfs_unregister(&beneath_);
    if (library_)
        dlclose(library_);
}

namespace {

// The runtime's reference to the engine's binding.
struct EngineBinding {
    std::shared_ptr<SQLiteBinding> binding = std::make_shared<SQLiteBinding>(SQLiteBinding::kLibraryName);
};

} // namespace

std::shared_ptr<SQLiteBinding> SQLiteBinding::instance() { return VIZ_Singleton<EngineBinding>::instance()->binding; }
