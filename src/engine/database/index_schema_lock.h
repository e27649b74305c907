// IndexSchemaLock: a lock of the database server around the check,
// creation and upgrade of the archive index schema in an external database,
// so that archivers starting together on one index create its tables once:
// the first holds the lock while it creates them, the others wait for it and
// then find the schema complete and use it.
//
// MySQL/MariaDB: GET_LOCK of a name made from the database's own name (such
// locks are server-wide there). Microsoft SQL Server: sp_getapplock owned by
// the session (such locks are per database there). Either lock belongs to
// the connection and ends with it, so an archiver that dies holding it holds
// up nobody. A data source of no known dialect is not locked. On a node of
// a Galera cluster, where GET_LOCK holds on that node only, the holder also
// claims the schema in the table qva_schema_claim (a row that the cluster
// lets one node commit; a claim older than the wait is taken over), removed
// at the release.
//
// Failures: the constructor raises ODBC_Exception when the server does not
// grant the lock within the wait, or when the statement fails; a failed
// release is logged and passed over (the lock still ends with the
// connection). Threads: the one thread that uses the connection.
#pragma once

#include "engine/odbc/schema_model.h"

// The statements of one dialect; each gives one row with one integer, 1
// when the lock was granted or released. acquire waits up to seconds_each
// and is asked again until the lock's whole wait has passed.
struct IndexSchemaLockSql {
    const char* acquire;
    const char* release;
    int seconds_each;
};

class IndexSchemaLock {
public:
    // How long a second archiver waits for the first to finish the schema.
    static constexpr int kWaitSeconds = 120;

    // The statements of dialect id (0 SQL Server, 1 MySQL); null for any
    // other id.
    static const IndexSchemaLockSql* SqlOf(int dialect_id);

    explicit IndexSchemaLock(Server& server);
    ~IndexSchemaLock();
    IndexSchemaLock(const IndexSchemaLock&) = delete;
    IndexSchemaLock& operator=(const IndexSchemaLock&) = delete;

private:
    void ClaimOnCluster();

    Server& server_;
    const IndexSchemaLockSql* sql_;
    bool claimed_ = false;
};
