#include "engine/database/database_manager.h"

#include <openssl/crypto.h>
#include <algorithm>
#include <chrono>
#include <sqlite3.h>
#include <thread>

#include "engine/context/engine_context.h"
#include "engine/database/database_adapters.h"
#include "engine/odbc/db_exception.h"
#include "engine/database/db_log.h"
#include "engine/database/db_server_log.h"
#include "engine/database/query_clients.h"
#include "engine/database/sqlite_adapter.h"
#include "engine/database/sqlite_exception.h"
#include "engine/odbc/odbc_log.h"
#include "engine/odbc/odbc_wrapper.h"
#include "viz/viz_singleton.h"

namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

[[noreturn]] void ThrowNotConnected() { throw DB_Exception(1, "Database is not connected"); }

// The SQLite index file (or its library) could not be opened: a failure of
// the connection, not of a statement.
bool OpenFailure(const std::exception& e)
{
    const auto* sqlite = dynamic_cast<const SQLiteException*>(&e);
    return sqlite && (sqlite->code() & 0xff) == SQLITE_CANTOPEN;
}

VIZ_String ErrorStatus(const VIZ_Exception& e)
{
    VIZ_String text(kDbStatusError);
    text += ": ";
    text += e.message();
    return text;
}

// Runs step again while it is rolled back as a deadlock (a lost lock
// conflict, or a cluster's certification), kDeadlockAttempts times in all,
// after undo() has let go of what the failed attempt left; any other
// failure, and the last one, is thrown.
template <class Step, class Undo>
void RunAgainWhileDeadlocked(const char* where, Step&& step, Undo&& undo)
{
    for (int attempt = 1;; ++attempt) {
        try {
            step();
            return;
        } catch (const ODBC_Exception& e) {
            if (!e.Deadlock() || attempt == DataBaseManager::kDeadlockAttempts)
                throw;
            VIZ_Debug_Print(dbm_group(), 2, "[DataBaseManager::%s] attempt %d rolled back: %s\n", where, attempt,
                            e.message().c_str());
            undo();
            std::this_thread::sleep_for(std::chrono::milliseconds(5 * attempt));
        }
    }
}

} // namespace

// The manager lock, always taken for writing (recursive for its holder).
class DataBaseManager::WriteHold {
public:
    explicit WriteHold(VIZ_RW_Lock& lock) : lock_(lock) { lock_.acquire_write(); }
    ~WriteHold() { lock_.release(); }
    WriteHold(const WriteHold&) = delete;
    WriteHold& operator=(const WriteHold&) = delete;

private:
    VIZ_RW_Lock& lock_;
};

DataBaseManager::DataBaseManager() : factory_(&EngineAdapters())
{
    // Singletons die in the reverse order of their creation. The log groups
    // that the pool's jobs and the back ends write to, and the query
    // clients whose shares a job gives back when it ends, are made here,
    // before the manager is, so they outlive the pool and the interface,
    // which go with the manager when the runtime stops.
    dbm_group();
    dbi_group();
    sqlite_group();
    odbc_group();
    dbsrv_group();
    QueryClients::instance();
}

DataBaseManager::~DataBaseManager() = default;

DataBaseManager* DataBaseManager::instance() { return VIZ_Singleton<DataBaseManager>::instance(); }

void DataBaseManager::SetAdapterFactory(DataBaseAdapterFactory* factory)
{
    WriteHold hold(lock_);
    factory_ = factory ? factory : &EngineAdapters();
}

void DataBaseManager::SetStatus(const VIZ_String& text)
{
    VIZ_Debug_Print(dbm_group(), 2, "DBM: status: %s\n", text.c_str());
    EngineContext::instance()->SetHostValue("status", "db", text);
}

int DataBaseManager::GetState()
{
    VIZ_Guard g(state_lock_);
    return state_;
}

void DataBaseManager::SetState(int state)
{
    VIZ_Guard g(state_lock_);
    state_ = state;
}

int DataBaseManager::GetServerType()
{
    VIZ_Guard g(state_lock_);
    return server_type_;
}

void DataBaseManager::SetServerType(int type)
{
    VIZ_Guard g(state_lock_);
    server_type_ = type;
}

bool DataBaseManager::IsStopping()
{
    VIZ_Guard g(state_lock_);
    return stopping_;
}

void DataBaseManager::RequestStop()
{
    {
        VIZ_Guard g(state_lock_);
        stopping_ = true;
    }
    SetStatus(kDbStatusStopping);
}

void DataBaseManager::Stop()
{
    {
        WriteHold hold(lock_);
        std::unique_ptr<DataBaseInterface> gone;
        {
            VIZ_Guard g(state_lock_);
            gone = std::move(interface_);
            stopping_ = true;
            state_ = kDbNotInitialised;
            rebuilding_ = false;
            generation_ = 0;
            filled_generation_ = 0;
        }
        // The connection closes outside the state lock, still under the
        // manager lock, so no operation can reach the interface meanwhile.
        gone.reset();
    }
    // Outside the lock: jobs waiting for it now fail at once and end.
    if (!pool_.WaitIdle(kStopWaitForJobs))
        VIZ_Debug_Print(dbm_group(), 1, "[DataBaseManager::Stop] query jobs still running\n");
}

void DataBaseManager::Init(const ViviZuruvodSettings& settings)
{
    WriteHold hold(lock_);
    ProtectedInit(settings);
}

void DataBaseManager::InitWhenDown(const ViviZuruvodSettings& settings)
{
    WriteHold hold(lock_);
    if (GetState() == kDbNotInitialised)
        ProtectedInit(settings);
}

void DataBaseManager::ProtectedInit(const ViviZuruvodSettings& settings)
{
    VIZ_Debug_Print(dbm_group(), 2, "[DataBaseManager::ProtectedInit]\n");
    if (&settings != &settings_)
        settings_ = settings;
    {
        VIZ_Guard g(state_lock_);
        OPENSSL_cleanse(service_password_.data(), service_password_.size());
        service_password_ = settings_.service_password;
        archive_roots_.assign(1, settings_.storage_root + settings_.storage_path);
        for (const ViviZuruvodParams& a : settings_.GetArchives())
            archive_roots_.push_back(a.storage_root + a.storage_path);
    }
    // A failed statement's text stands until a record is indexed.
    if (Standing().empty())
        SetStatus(kDbStatusInitializing);
    storage_root_ = (settings_.storage_root + settings_.storage_path).c_str();
    VIZ_Debug_Print(dbm_group(), 2, "[DataBaseManager::ProtectedInit] storage root: %s\n", storage_root_.c_str());
    VIZ_Debug_Print(dbm_group(), 2, "[DataBaseManager::ProtectedInit] interface: %s\n",
                    settings_.db_interface.c_str());
    const VIZ_String folder((settings_.db_root + settings_.db_path).c_str());
    // What the overall status names while the index cannot be opened.
    index_name_ = VIZ_String();
    const auto open = [&] {
        if (settings_.db_interface == "odbc") {
            index_name_.format("ODBC source %s", settings_.db_source_name.c_str());
            int type = kServerUnknownOdbc;
            std::unique_ptr<DataBaseInterface> built =
                factory_->BuildOdbc(folder, settings_.db_source_name.c_str(), settings_.db_user_name.c_str(),
                                    settings_.db_password.c_str(), type);
            interface_ = std::move(built);
            SetServerType(type);
        } else if (settings_.db_interface == "sqlite") {
            VIZ_String file(folder);
            file += "archive.db";
            index_name_ = file;
            std::unique_ptr<DataBaseInterface> built = factory_->BuildSqlite(folder, file);
            interface_ = std::move(built);
            SetServerType(kServerSqlite);
        } else {
            VIZ_String why;
            why.format("db_interface \"%s\" names no index (odbc or sqlite)", settings_.db_interface.c_str());
            SetStatus(VIZ_String(kDbStatusError) + ": " + why);
            EngineContext::instance()->SetEntryProblem(kIndexProblemKey, why);
            return;
        }
        std::vector<VIZ_String> roots{storage_root_};
        std::vector<VIZ_String> own;
        for (const ViviZuruvodParams& archive : settings_.GetArchives()) {
            roots.emplace_back((archive.storage_root + archive.storage_path).c_str());
            if (std::find(own.begin(), own.end(), roots.back()) == own.end())
                own.push_back(roots.back());
        }
        interface_->SetArchiveRoots(std::move(roots));
        interface_->SetOwnRoots(std::move(own));
        if (Create(false)) {
            // A new index is filled by a rebuild; its marker lets a run
            // that is stopped half-way go on with it.
            interface_->StartRebuild();
            bool rebuilding;
            {
                VIZ_Guard g(state_lock_);
                ++generation_;
                rebuilding = rebuilding_;
            }
            SetState(rebuilding ? kDbRebuilding : kDbInitialising);
        } else if (rebuilding_) {
            // A reconnection during a rebuild: the rebuild goes on.
            SetState(kDbRebuilding);
        } else {
            SetState(kDbReady);
        }
        // The connection's failure is over. A failed statement stays shown
        // until a record is indexed again, and a rebuild that could not
        // start until it starts: a connection that opens says nothing of
        // the statements that wait on it (a lock held for minutes, a stuck
        // session).
        ShowStanding(true);
    };
    try {
        // A cluster's certification (or a lock conflict) rolls back what
        // another archiver's schema work overlapped: opened again, without a
        // status, as a record's insert would be.
        RunAgainWhileDeadlocked("ProtectedInit", open, [&] {
            if (interface_) {
                interface_->Destroy();
                interface_.reset();
            }
        });
    } catch (const VIZ_Exception& e) {
        SetStatus(ErrorStatus(e));
        EngineContext::instance()->SetEntryProblem(kIndexProblemKey, index_name_ + ": " + e.message());
    } catch (...) {
        SetStatus(kDbStatusError);
        EngineContext::instance()->SetEntryProblem(kIndexProblemKey, index_name_ + ": unknown failure");
    }
    VIZ_Debug_Print(dbm_group(), 2, "[DataBaseManager::ProtectedInit] Done\n");
}

bool DataBaseManager::Create(bool rebuild)
{
    WriteHold hold(lock_);
    if (!interface_)
        return false;
    const bool created = interface_->Create(rebuild);
    if (rebuild)
        interface_->StartRebuild();
    return created;
}

void DataBaseManager::CheckConnected()
{
    if (!interface_)
        ThrowNotConnected();
}

void DataBaseManager::Reconnect(const VIZ_Exception& failure)
{
    const VIZ_String text = ErrorStatus(failure);
    SetState(kDbNotInitialised);
    SetStatus(text);
    if (interface_) {
        interface_->Destroy();
        interface_.reset();
    }
    ProtectedInit(settings_);
    CheckConnected();
}

template <class Caught, class Op>
auto DataBaseManager::WithRetry(Op op)
{
    try {
        return op();
    } catch (const Caught& e) {
        Reconnect(e);
    } catch (const SQLiteException& e) {
        NoteUnusable(e);
        throw;
    }
    return op();
}

void DataBaseManager::NoteUnusable(const SQLiteException& failure)
{
    switch (failure.code() & 0xff) {
    case SQLITE_READONLY:
    case SQLITE_IOERR:
    case SQLITE_CORRUPT:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_NOTADB:
        SetState(kDbNotInitialised);
        SetStatus(ErrorStatus(failure));
        // A file that cannot be opened is over once it opens; a statement
        // that failed on an open file, once a record is indexed.
        if (OpenFailure(failure))
            EngineContext::instance()->SetEntryProblem(kIndexProblemKey, index_name_ + ": " + failure.message());
        else
            NoteIndexProblem(failure.message().c_str());
        break;
    default:
        break;
    }
}

void DataBaseManager::AddFile(const VIZ_String& path, DescriptionParser& description)
{
    WriteHold hold(lock_);
    VIZ_Debug_Print(dbm_group(), 5, "[DataBaseManager::AddFile] %s\n", path.c_str());
    // Once the engine stops, a record is not indexed (nor the database
    // opened again); it stays marked for the next run.
    if (IsStopping())
        throw DB_Exception(1, kDbStatusStopping);
    // An index that is not open fails the record as its opening failed:
    // shown by the initialisation (or NoteUnusable) and cleared by the next
    // open, not by a record.
    const bool open = GetState() != kDbNotInitialised;
    try {
        AddRecordOnce(path, description);
    } catch (const std::exception& e) {
        if (open && interface_ && !OpenFailure(e))
            NoteIndexProblem(e.what());
        throw;
    }
    NoteIndexProblem("");
    VIZ_Debug_Print(dbm_group(), 5, "[DataBaseManager::AddFile] exit\n");
}

void DataBaseManager::AddRecordOnce(const VIZ_String& path, DescriptionParser& description)
{
    if (!interface_) {
        ProtectedInit(settings_);
        CheckConnected();
    }
    const VIZ_String qv_id = QvIdentifier(path);
    const auto add = [&] {
        // A transaction that lost a lock conflict, or a cluster's
        // certification, was rolled back whole: it runs again, without a
        // reconnection and without a status. Any other failure is shown at
        // once, before the retry.
        Noting([&] {
            RunAgainWhileDeadlocked(
                "AddFile", [&] { interface_->AddRecord(qv_id, path, description); }, [] {});
        });
    };
    try {
        WithRetry<DB_Exception>(add);
    } catch (const SQLiteException& e) {
        // A file that is no database any more is moved aside and made anew
        // by the reconnection; nothing else of SQLite is retried.
        if (!SqliteDataBaseInterfaceAdapter::IsDamagedFileError(e))
            throw;
        Reconnect(e);
        add();
    }
}

void DataBaseManager::AddFiles(const std::vector<FileToAdd>& files, std::vector<std::exception_ptr>& failures)
{
    failures.assign(files.size(), nullptr);
    WriteHold hold(lock_);
    if (files.size() > 1 && interface_ && !IsStopping()) {
        std::vector<DataBaseInterface::NewRecord> records;
        records.reserve(files.size());
        for (const FileToAdd& file : files)
            records.push_back({QvIdentifier(file.path), file.path, file.description});
        try {
            // The whole group again after a deadlock, a certification
            // failure or a transaction the cluster cut short, and once more
            // on a new connection after any other failure of the source.
            WithRetry<ODBC_Exception>([&] {
                Noting([&] {
                    RunAgainWhileDeadlocked(
                        "AddFiles", [&] { interface_->AddRecords(records); }, [] {});
                });
            });
            NoteIndexProblem("");
            return;
        } catch (const std::exception& e) {
            VIZ_Debug_Print(dbm_group(), 1, "[DataBaseManager::AddFiles] %zu records together: %s; each alone\n",
                            files.size(), e.what());
        }
    }
    for (size_t i = 0; i < files.size(); ++i) {
        try {
            AddFile(files[i].path, *files[i].description);
        } catch (...) {
            failures[i] = std::current_exception();
        }
    }
}

void DataBaseManager::NoteIndexProblem(const char* problem)
{
    WriteHold hold(lock_);
    if (problem[0] == 0) {
        // Each record indexed says so: the statuses change only when a
        // failure was shown.
        if (statement_failure_.empty()) {
            if (rebuild_failure_.empty())
                EngineContext::instance()->SetEntryProblem(kIndexProblemKey, VIZ_String());
            return;
        }
        statement_failure_ = VIZ_String();
        ShowStanding(true);
        return;
    }
    // The stop is no problem of the index.
    if (IsStopping())
        return;
    statement_failure_ = problem;
    ShowStanding(false);
}

void DataBaseManager::NoteRebuildProblem(const char* problem)
{
    WriteHold hold(lock_);
    if (problem[0] == 0) {
        const bool shown = !rebuild_failure_.empty();
        rebuild_failure_ = VIZ_String();
        ShowStanding(shown);
        return;
    }
    if (IsStopping())
        return;
    rebuild_failure_ = problem;
    // While the index cannot be opened, that failure says more than the
    // rebuild's, which waits for it: both statuses keep naming it.
    if (interface_)
        ShowStanding(false);
}

const VIZ_String& DataBaseManager::Standing() const
{
    return !statement_failure_.empty() ? statement_failure_ : rebuild_failure_;
}

void DataBaseManager::ShowStanding(bool cleared)
{
    const VIZ_String& standing = Standing();
    if (!standing.empty()) {
        SetStatus(VIZ_String(kDbStatusError) + ": " + standing);
        EngineContext::instance()->SetEntryProblem(kIndexProblemKey, index_name_ + ": " + standing);
        return;
    }
    EngineContext::instance()->SetEntryProblem(kIndexProblemKey, VIZ_String());
    if (cleared)
        SetStatus(GetState() == kDbReady ? kDbStatusReady : kDbStatusInitializing);
}

template <class Op>
void DataBaseManager::Noting(Op op)
{
    const bool open = GetState() != kDbNotInitialised;
    try {
        op();
    } catch (const std::exception& e) {
        if (open && !OpenFailure(e))
            NoteIndexProblem(e.what());
        throw;
    }
}

bool DataBaseManager::ExecuteSql(const char* sql, DbRows* rows, DbColumns* columns)
{
    if (!rows)
        return false;
    return ExecuteSql(sql, columns, [rows](DbRow& row) { rows->push_back(std::move(row)); });
}

bool DataBaseManager::ExecuteSql(const char* sql, DbColumns* columns, const DbRowSink& sink, const DbStopCheck& stop)
{
    WriteHold hold(lock_);
    CheckConnected();
    // On the interface for this call only (a reconnection builds a new one).
    struct StopHold {
        DataBaseManager& m;
        DataBaseInterface* on = nullptr;
        void Set(const DbStopCheck& stop)
        {
            on = m.interface_.get();
            on->SetClientStop([&m = m, stop] { return m.IsStopping() || (stop && stop()); });
        }
        ~StopHold()
        {
            if (on && on == m.interface_.get())
                on->SetClientStop({});
        }
    } stop_hold{*this};
    stop_hold.Set(stop);
    const size_t names = columns ? columns->size() : 0;
    bool delivered = false;
    const DbRowSink counted = [&](DbRow& row) {
        delivered = true;
        sink(row);
    };
    try {
        return interface_->ExecuteSql(sql, columns, counted);
    } catch (const SQLiteException& e) {
        NoteUnusable(e);
        throw;
    } catch (const DB_Exception& e) {
        // Rows already handed on cannot be taken back: such a failure is
        // the caller's, not repeated.
        if (delivered)
            throw;
        Reconnect(e);
    }
    if (columns)
        columns->resize(names);
    stop_hold.Set(stop);
    return interface_->ExecuteSql(sql, columns, counted);
}

VIZ_String DataBaseManager::GetFileName(int64_t media_id)
{
    WriteHold hold(lock_);
    CheckConnected();
    return WithRetry<ODBC_Exception>([&] { return interface_->GetFileName(media_id); });
}

void DataBaseManager::DeleteRecord(int64_t media_id)
{
    WriteHold hold(lock_);
    CheckConnected();
    WithRetry<ODBC_Exception>([&] { interface_->DeleteRecord(media_id); });
}

VIZ_String DataBaseManager::GetLastProcessedFile(const VIZ_String& path)
{
    WriteHold hold(lock_);
    CheckConnected();
    return WithRetry<ODBC_Exception>([&] { return interface_->GetLastProcessedFile(path); });
}

bool DataBaseManager::HasRecord(const VIZ_String& file)
{
    WriteHold hold(lock_);
    if (!interface_)
        return false;
    return WithRetry<ODBC_Exception>([&] { return interface_->HasRecord(file); });
}

bool DataBaseManager::RebuildMarked()
{
    WriteHold hold(lock_);
    if (!interface_)
        return false;
    return WithRetry<ODBC_Exception>([&] { return interface_->RebuildMarked(); });
}

void DataBaseManager::DoneRebuild()
{
    WriteHold hold(lock_);
    CheckConnected();
    WithRetry<ODBC_Exception>([&] { interface_->DoneRebuild(); });
}

uint64_t DataBaseManager::BeginRebuild(bool force, bool& rows_kept)
{
    WriteHold hold(lock_);
    CheckConnected();
    rows_kept = true;
    if (force && Create(true)) {
        VIZ_Guard g(state_lock_);
        ++generation_;
    }
    if (force && GetServerType() == kServerSqlite)
        rows_kept = false;
    {
        VIZ_Guard g(state_lock_);
        rebuilding_ = true;
        state_ = kDbRebuilding;
    }
    // The rebuild started: what kept it from starting is over.
    rebuild_failure_ = VIZ_String();
    ShowStanding(true);
    return Generation();
}

bool DataBaseManager::EndRebuild(uint64_t& generation)
{
    WriteHold hold(lock_);
    {
        VIZ_Guard g(state_lock_);
        if (!rebuilding_)
            return true;
    }
    CheckConnected();
    // Asked on each try: the index may have been made anew since the walk,
    // or by the retry's reconnection. A new index keeps its marker, and its
    // rows are walked again.
    bool made_anew = false;
    WithRetry<ODBC_Exception>([&] {
        made_anew = Generation() != generation;
        if (made_anew)
            return;
        interface_->RemoveRowsWithoutFile();
        interface_->DoneRebuild();
    });
    if (made_anew) {
        generation = Generation();
        return false;
    }
    {
        VIZ_Guard g(state_lock_);
        rebuilding_ = false;
        filled_generation_ = generation;
        state_ = kDbReady;
    }
    // Its statements went through: a failed one is over.
    statement_failure_ = VIZ_String();
    ShowStanding(true);
    return true;
}

uint64_t DataBaseManager::Generation()
{
    VIZ_Guard g(state_lock_);
    return generation_;
}

uint64_t DataBaseManager::FilledGeneration()
{
    VIZ_Guard g(state_lock_);
    return filled_generation_;
}

void DataBaseManager::RepairMp3Names()
{
    WriteHold hold(lock_);
    if (interface_)
        interface_->RepairMp3Names();
}

VIZ_String DataBaseManager::QvIdentifier(const VIZ_String& path)
{
    const char* s = path.c_str();
    long pos = static_cast<long>(path.length()) - 1;
    for (int i = 0; i < 5; ++i) {
        while (pos >= 0 && !IsSeparator(s[pos]))
            --pos;
        if (pos < 0)
            return VIZ_String();
        --pos; // one character before the separator
        if (pos < 0)
            return VIZ_String();
    }
    const long end = pos + 1;
    long start = end;
    while (start > 0 && !IsSeparator(s[start - 1]))
        --start;
    return VIZ_String(s + start, static_cast<size_t>(end - start), 0);
}
