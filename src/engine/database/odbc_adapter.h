// OdbcDataBaseInterfaceAdapter: the archive index in an external database
// (Microsoft SQL Server or MySQL/MariaDB) behind an ODBC data source.
//
// Every text from a record description, a call-associated data file or the
// index itself reaches SQL as a bound parameter; only fixed texts and the
// client's own SQL are run as SQL; a client's statement runs on a
// connection of its own (OpenClientSql). The rows of one record
// (AddRecord) are written in one transaction, so a connection lost half-way
// leaves nothing of the record behind and the manager's repetition of the
// operation adds no duplicate. Files named by the index are deleted or
// probed only inside an archive root (SetArchiveRoots).
//
// Shared index: other archivers may write to the same database. A rebuild
// (Create with force) removes only the rows under this archiver's own roots
// (SetOwnRoots; their FILENAME prefix) and their participants; users,
// groups and call-associated values are shared and kept. The tables are
// dropped and created anew only when they are missing or of another
// version, and then only while no row of another archiver is present;
// otherwise Create refuses with a DB_Exception that says why.
//
// Ownership: built (and connected) by the database manager, which owns it;
// the statements, then the connection, are freed with it. Threads: one at a
// time, under the manager's lock and the interface's mutex. Failures: every
// ODBC failure leaves as ODBC_Exception, upon which the manager builds a new
// adapter (with empty caches) and repeats the operation once; AddCad's
// failures reach the reader of call-associated data; RepairMp3Names and the
// rows of ExecuteSql drop theirs.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/database/database_interface.h"
#include "engine/odbc/odbc_statement.h"
#include "engine/odbc/schema_model.h"

class OdbcDataBaseInterfaceAdapter : public DataBaseInterface {
public:
    // How long a statement of the index's own session may go without an
    // answer from a MySQL/MariaDB server before it fails as a lost
    // connection (the driver's READ_TIMEOUT and WRITE_TIMEOUT). A server
    // that stopped without closing its connections (a node's process
    // stopped, its machine gone) or a table that an administrator keeps
    // locked would otherwise hold every record's indexing for good; longer
    // than the server's own lock waits (50 s), and no engine statement
    // waits longer in the server (the schema lock asks every 10 s). A
    // group that a cluster rolled back runs again at once on the same
    // session (a statement whose result the abort cut short is prepared
    // anew, ODBCWrapper::Statement). Other drivers pass over the keywords.
    static constexpr int kAnswerSeconds = 60;

    // Connects to source with user and password and reads its tables;
    // raises ODBC_Exception when that fails. folder is not used.
    OdbcDataBaseInterfaceAdapter(const VIZ_String& folder, const VIZ_String& source, const VIZ_String& user,
                                 const VIZ_String& password, int answer_seconds = kAnswerSeconds);
    ~OdbcDataBaseInterfaceAdapter() override;

    // 1 for Microsoft SQL Server, 2 for MySQL, -1 for no known dialect.
    int GetServerType() const;

    void AddCad(int64_t media_id, const VIZ_String& call_id, const VIZ_String& name, const VIZ_String& value,
                const VIZ_String& description) override;
    void RepairMp3Names() override;
    // A new connection to the same source for one client statement
    // (OdbcClientSql).
    std::unique_ptr<ClientSqlConnection> OpenClientSql() override;

protected:
    void UpdateFileName(int32_t media_id, const VIZ_String& file_name) override;
    int64_t AddMedia(const VIZ_String& qv_id, const VIZ_String& path, DescriptionParser& description) override;
    int64_t GetUserId(int32_t box_id, int32_t db_id, const char* name) override;
    int64_t GetGroupId(GroupParticipant& group) override;
    void AddUserParticipant(int64_t media_id, int64_t user_id, int32_t role) override;
    void AddUserGroupParticipant(int64_t media_id, int64_t user_id, int64_t group_id, int32_t role) override;
    void AddGroupParticipant(int64_t media_id, int64_t group_id, int32_t role) override;
    void AddExternalParticipant(int64_t media_id, const char* address, int32_t role) override;
    bool DoCreate(bool force) override;
    bool DoDestroy() override;
    bool AddImText(int64_t media_id, const VIZ_String& text) override;
    bool DoExecuteSql(const char* sql, DbColumns* columns, const DbRowSink& sink) override;
    VIZ_String DoGetFileName(int64_t media_id) override;
    void DoDeleteRecord(int64_t media_id) override;
    VIZ_String DoGetLastProcessedFile(const VIZ_String& path) override;
    void DoDoneRebuild() override;
    void DoStartRebuild() override;
    int64_t DoFindFile(const VIZ_String& path) override;
    bool DoHasFileBetween(const VIZ_String& low, const VIZ_String& high) override;
    void DoFilesBetween(const VIZ_String& low, const VIZ_String& high,
                        const std::function<void(int64_t, const char*)>& each) override;
    void DoRemoveRows(const std::vector<int64_t>& ids) override;
    bool DoRebuildMarked() override;
    void BeginRecord() override;
    void CommitRecord() override;
    void AbandonRecord() noexcept override;

private:
    struct Cached {
        VIZ_String name;
        int64_t id;
    };
    enum Fixed {
        kSelectCad,
        kUpdateCad,
        kInsertCad,
        kSelectFileName,
        kDeleteMedia,
        kDeleteParticipants,
        kDeleteCadOfMedia,
        kInsertIm,
        kInsertMedia,
        kSelectUser,
        kUpdateUser,
        kInsertUser,
        kSelectGroup,
        kUpdateGroup,
        kInsertGroup,
        kInsertUserParticipant,
        kInsertGroupParticipant,
        kInsertUserGroupParticipant,
        kInsertExternalParticipant,
        kSelectMediaByFile,
        kSelectMediaBetween,
        kSelectUserLatest,
        kSelectGroupLatest,
        kSelectFilesBetween,
        kSelectMediaIds,
        kFixedCount
    };

    ODBCWrapper::Statement& At(Fixed which) { return *statements_[which]; }
    // The row of a user (group) read with `select` into the cache; end()
    // when there is none.
    std::unordered_map<int64_t, Cached>::iterator LoadUser(int64_t unique_id, Fixed select);
    std::unordered_map<int64_t, Cached>::iterator LoadGroup(int64_t unique_id, Fixed select);
    void CreateSchema();
    // Rows of media whose FILENAME begins with none of the own roots.
    int64_t ForeignRows();
    void SetAutoCommit(bool on);
    // Of ids, those that have no media row as the connection sees them now
    // (inside its open transaction, if any).
    std::vector<int64_t> MissingMedia(const std::vector<int64_t>& ids);
    static constexpr size_t kIdsPerCheck = 8;
    // The failure that a transaction found cut short raises (a
    // serialisation failure, retried as a deadlock).
    ODBC_Exception CutTransaction(size_t missing, size_t written, const char* when);

    std::map<VIZ_String, bool> found_;
    // The media ids that the open transaction inserted.
    std::vector<int64_t> written_;
    std::unordered_map<int64_t, Cached> users_;
    std::unordered_map<int64_t, Cached> groups_;
    std::unique_ptr<Server> server_;
    // The source and account, for the clients' own connections.
    std::string source_, user_, password_;
    std::unique_ptr<ODBCWrapper::Statement> statements_[kFixedCount];
};
