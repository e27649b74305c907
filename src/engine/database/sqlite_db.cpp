#include "engine/database/sqlite_db.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "engine/database/db_log.h"
#include "engine/database/sqlite_exception.h"
#include "engine/storage/storage_env.h"
#include "viz/viz_errno_text.h"

namespace {

constexpr int kRow = 100;
constexpr const char kRefused[] = "the connection refused its safety settings";
constexpr int kDone = 101;
// Read and write, created when missing. The connection is only ever used by
// one thread at a time (the adapter's mutex), so SQLite's own lock around
// each of its calls is left out.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;

} // namespace

SQLiteDB::SQLiteDB(const VIZ_String& file_name, std::shared_ptr<SQLiteBinding> binding, bool existing_only)
    : binding_(std::move(binding)), existing_only_(existing_only), file_name_(file_name)
{
    Open();
}

SQLiteDB::~SQLiteDB()
{
    Close();
    if (folder_ >= 0)
        ::close(folder_);
}

void SQLiteDB::Open()
{
    if (!binding_->ready())
        return;
    // A failed open still hands out a connection, which holds the reason.
    const int flags = existing_only_ ? kOpenFlags & ~SQLITE_OPEN_CREATE : kOpenFlags;
    open_ = OpenFile(flags) == 0;
    Configure();
}

int SQLiteDB::OpenFile(int flags)
{
    const std::string path = file_name_.c_str();
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (folder_ < 0) {
        const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
        folder_ = OpenStoragePath(folder.c_str(), O_PATH | O_DIRECTORY);
        if (folder_ < 0) {
            folder_failure_.format("the index folder %s cannot be reached without a link: %s",
                                   folder.empty() ? "." : folder.c_str(), ErrnoText(errno).c_str());
            VIZ_Debug_Print(sqlite_group(), 0, "[SQLiteDB] %s\n", folder_failure_.c_str());
            return SQLITE_CANTOPEN;
        }
        folder_failure_ = VIZ_String();
    }
    const std::string beneath = "/proc/self/fd/" + std::to_string(folder_) + "/" + name;
    return binding_->open(beneath.c_str(), &db_, flags | SQLITE_OPEN_NOFOLLOW, SQLiteBinding::kBeneathVfs);
}

void SQLiteDB::Configure()
{
    if (!db_)
        return;
    // Another program reading the index (a backup, the sqlite3 command)
    // holds its lock for a moment: a statement waits for it instead of
    // failing with "database is locked" and losing a record's rows.
    binding_->busy_timeout(db_, kBusyTimeoutMs);
    if (!open_)
        return; // keeps the reason of the failed open
    // No SQL may register a tokenizer from a pointer it made up (the
    // two-argument fts3_tokenizer), corrupt the file on purpose (writable
    // schema, journal off, raw page writes) or run functions named by the
    // schema. A connection whose settings do not take is not used.
    int hardened = 0;
    int value = -1;
    hardened += binding_->db_config(db_, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, &value) == 0 && value == 0;
    hardened += binding_->db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, &value) == 0 && value == 1;
    hardened += binding_->db_config(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, &value) == 0 && value == 0;
    if (hardened != 3) {
        VIZ_Debug_Print(sqlite_group(), 0, "[SQLiteDB] %s\n", kRefused);
        Close();
        refused_ = true;
    }
}

void SQLiteDB::Close()
{
    for (sqlite3_stmt*& statement : kept_) {
        if (statement)
            binding_->finalize(statement);
        statement = nullptr;
    }
    open_ = false;
    if (db_)
        binding_->close(db_);
    db_ = nullptr;
}

void SQLiteDB::Reopen()
{
    Close();
    refused_ = false;
    Open();
}

void SQLiteDB::Drop()
{
    VIZ_Debug_Print(sqlite_group(), 2, "[SQLiteDB::Drop]\n");
    Close();
    // A journal left by a crash would be played into the new database; the
    // names go from the folder the connection used.
    const std::string path = file_name_.c_str();
    const std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    for (const char* suffix : {"", "-journal", "-wal", "-shm"})
        if (folder_ >= 0)
            ::unlinkat(folder_, (name + suffix).c_str(), 0);
        else
            StorageFs().Unlink((path + suffix).c_str());
    if (!binding_->ready())
        throw SQLiteException(1, "Cannot reopen DB");
    const int result = OpenFile(kOpenFlags);
    if (result != 0)
        throw SQLiteException(result, "Cannot reopen DB");
    open_ = true;
    Configure();
    if (!db_)
        throw SQLiteException(1, "Cannot reopen DB");
}

void SQLiteDB::CheckConnection()
{
    if (!db_)
        throw SQLiteException(1, "Cannot open db: %s", GetErrorMessage().c_str());
}

SQLiteDB::Text SQLiteDB::Checked(char* text)
{
    if (!text)
        throw SQLiteException(7, "out of memory");
    return Text(text, Text::deleter_type{binding_.get()});
}

void SQLiteDB::Execute(const char* format, ...)
{
    CheckConnection();
    va_list args;
    va_start(args, format);
    const Text text = Checked(binding_->vmprintf(format, args));
    va_end(args);
    const int result = binding_->exec(db_, text.get(), nullptr, nullptr, nullptr);
    if (result != 0)
        throw SQLiteException(result, "%s", binding_->errmsg(db_));
}

VIZ_String SQLiteDB::QueryValue(const char* format, ...)
{
    CheckConnection();
    va_list args;
    va_start(args, format);
    const Text text = Checked(binding_->vmprintf(format, args));
    va_end(args);
    std::unique_ptr<SQLiteStatement> statement(CreateStatement(text.get()));
    if (!statement->Step())
        throw SQLiteException(kDone, "No lines in output");
    const char* value = statement->GetColumnText(0);
    return VIZ_String(value ? value : "");
}

SQLiteStatement* SQLiteDB::CreateStatement(const char* text)
{
    VIZ_Debug_Print(sqlite_group(), 2, "[SQLiteDB::CreateStatement] %s\n", text);
    return new SQLiteStatement(*this, text);
}

SQLiteDB::Use SQLiteDB::Reuse(size_t slot, const char* text)
{
    CheckConnection();
    if (slot >= kMaxKept)
        throw SQLiteException(1, "No statement slot %zu", slot);
    sqlite3_stmt*& statement = kept_[slot];
    if (!statement) {
        VIZ_Debug_Print(sqlite_group(), 2, "[SQLiteDB::Reuse] %s\n", text);
        const int result = binding_->prepare(db_, text, -1, &statement, nullptr);
        if (result != 0) {
            binding_->finalize(statement);
            statement = nullptr;
            throw SQLiteException(result, "Error during prepare: %s", binding_->errmsg(db_));
        }
    }
    return Use(*this, statement);
}

SQLiteDB::Use::~Use()
{
    db_.binding_->reset(statement_);
    db_.binding_->clear_bindings(statement_);
}

void SQLiteDB::Use::Check(int result)
{
    if (result != 0)
        throw SQLiteException(result, "%s", db_.binding_->errmsg(db_.db_));
}

SQLiteDB::Use& SQLiteDB::Use::Int(int index, int64_t value)
{
    Check(db_.binding_->bind_int64(statement_, index, value));
    return *this;
}

SQLiteDB::Use& SQLiteDB::Use::Text(int index, const char* text)
{
    Check(text ? db_.binding_->bind_text(statement_, index, text, -1, SQLITE_STATIC)
               : db_.binding_->bind_null(statement_, index));
    return *this;
}

SQLiteDB::Use& SQLiteDB::Use::Null(int index)
{
    Check(db_.binding_->bind_null(statement_, index));
    return *this;
}

bool SQLiteDB::Use::Step()
{
    const int result = db_.binding_->step(statement_);
    if (result == kRow)
        return true;
    if (result == kDone)
        return false;
    throw SQLiteException(result, "%s", db_.binding_->errmsg(db_.db_));
}

int64_t SQLiteDB::Use::ColumnInt64(int index) { return db_.binding_->column_int64(statement_, index); }

const char* SQLiteDB::Use::ColumnText(int index)
{
    return reinterpret_cast<const char*>(db_.binding_->column_text(statement_, index));
}

int64_t SQLiteDB::GetLastInsertRowId() { return db_ ? binding_->last_insert_rowid(db_) : 0; }

VIZ_String SQLiteDB::GetErrorMessage()
{
    if (!binding_->ready())
        return binding_->failure();
    if (!db_ && refused_)
        return VIZ_String(kRefused);
    if (!db_ && !folder_failure_.empty())
        return folder_failure_;
    return VIZ_String(binding_->errmsg(db_));
}

SQLiteStatement::SQLiteStatement(SQLiteDB& db, const char* text) : db_(db)
{
    VIZ_Debug_Print(sqlite_group(), 2, "[SQLiteStatement::SQLiteStatement] %s\n", text);
    db.CheckConnection();
    const int result = db.binding_->prepare(db.db_, text, -1, &statement_, nullptr);
    if (result != 0) {
        db.binding_->finalize(statement_);
        statement_ = nullptr;
        throw SQLiteException(result, "Error during prepare: %s", db.binding_->errmsg(db.db_));
    }
    columns_ = db.binding_->column_count(statement_);
}

SQLiteStatement::~SQLiteStatement()
{
    if (statement_)
        db_.binding_->finalize(statement_);
}

bool SQLiteStatement::Step()
{
    const int result = db_.binding_->step(statement_);
    if (result == kRow)
        return true;
    if (result == kDone)
        return false;
    throw SQLiteException(result, "Error during step: %s", db_.binding_->errmsg(db_.db_));
}

void SQLiteStatement::CheckIndex(int index) const
{
    if (index < 0 || index >= columns_)
        throw SQLiteOutOfRangeException(index, 0, columns_ - 1);
}

const char* SQLiteStatement::GetColumnText(int index)
{
    CheckIndex(index);
    return reinterpret_cast<const char*>(db_.binding_->column_text(statement_, index));
}

int64_t SQLiteStatement::GetColumnInt64(int index)
{
    CheckIndex(index);
    return db_.binding_->column_int64(statement_, index);
}

VIZ_String SQLiteStatement::GetColumnName(int index)
{
    if (names_.empty()) {
        names_.reserve(columns_);
        for (int i = 0; i < columns_; ++i) {
            const char* name = db_.binding_->column_name(statement_, i);
            names_.emplace_back(name ? name : "");
        }
    }
    CheckIndex(index);
    return names_[index];
}
