// The archive index schema: the names every existing schema must hold to
// be kept, the schema versions, the creation script of its SQLite form and
// the key of its users and groups.
// The table and column names are read by clients through plain SQL and must
// not change.
#pragma once

#include <cstddef>
#include <cstdint>

namespace archive_schema {

// The version row of each form.
inline constexpr const char kSqliteVersion[] = "2.6.0";
inline constexpr const char kOdbcVersion[] = "2.7.0";
// The earlier ODBC version, upgraded in place.
inline constexpr const char kOdbcUpgradableVersion[] = "2.6.0";

// Tables and indexes (lower case) that must all exist for a schema to stay.
// The rebuild marker table is not among them.
inline constexpr const char* const kCheckList[] = {
    "users",
    "groups",
    "media",
    "participants",
    "version",
    "cad",
    "users_db_id_index",
    "group_db_id_index",
    "media_type_index",
    "media_call_id_index",
    "media_timestamp_index",
    "media_filename_index",
    "participants_media_index",
    "participants_user_id_index",
    "participants_address_index",
    "participants_role_index",
    "cad_call_id_index",
    "cad_name_index",
    "cad_value_index",
    "cad_values_unique_index",
};

// The SQLite form, statement by statement, on an empty file; the version
// row follows, written with kSqliteVersion.
inline constexpr const char* const kSqliteScript[] = {
    "pragma page_size=4096;",
    "create table users (USER_ID INTEGER PRIMARY KEY AUTOINCREMENT, DISPLAY_NAME TEXT, UNIQUE_ID INTEGER UNIQUE);",
    "create index users_db_id_index on users(UNIQUE_ID);",
    "create table groups (GROUP_ID INTEGER PRIMARY KEY AUTOINCREMENT, GROUP_NAME TEXT, DISPLAY_NAME TEXT, UNIQUE_ID "
    "INTEGER UNIQUE);",
    "create index group_db_id_index on groups(UNIQUE_ID);",
    "create table media (MEDIA_ID INTEGER PRIMARY KEY AUTOINCREMENT,MEDIA_TYPE TEXT, CALL_ID VARCHAR(18), TIMESTAMP "
    "INTEGER, DURATION INTEGER, FILENAME TEXT COLLATE NOCASE, QV_ID TEXT COLLATE NOCASE);",
    "create index media_filename_index on media(FILENAME);",
    "create index media_call_id_index on media(CALL_ID);",
    "create index media_timestamp_index on media(TIMESTAMP);",
    "create index media_type_index on media(MEDIA_TYPE);",
    "create table participants (PARTICIPANT_ID INTEGER PRIMARY KEY AUTOINCREMENT, MEDIA_ID INTEGER, USER_ID INTEGER, "
    "GROUP_ID INTEGER, EXTERNAL_ADDRESS TEXT, ROLE INTEGER);",
    "create index participants_address_index on participants(EXTERNAL_ADDRESS);",
    "create index participants_media_index on participants(MEDIA_ID);",
    "create index participants_role_index on participants(ROLE);",
    "create index participants_user_id_index on participants(USER_ID);",
    "create table cad (MEDIA_ID INTEGER, CALL_ID VARCHAR(18), NAME TEXT NOT NULL, VALUE TEXT, DESCRIPTION TEXT);",
    "create index cad_call_id_index on cad (CALL_ID asc);",
    "create index cad_name_index on cad (NAME asc);",
    "create index cad_value_index on cad (VALUE asc);",
    "create unique index cad_values_unique_index on cad (CALL_ID asc, NAME asc);",
    "create table version (VERSION TEXT);",
};
inline constexpr const char kSqliteVersionRow[] = "insert into version values('%q');";
inline constexpr const char kRebuildTable[] = "create table rebuild (flag integer);";

// The engine's own tables beside the archive's (lower case): the schema
// version, the rebuild marker, the claim of the schema and the claims of
// the QV systems (external index). A client's SQL may read them but never
// write them: a changed version drops and rebuilds the index at the next
// start, a changed claim stops a QV system's archiving. A new engine table
// is added here.
inline constexpr const char* const kEngineTables[] = {
    "version",
    "rebuild",
    "qva_schema_claim",
    "qva_system_claim",
};

// The users' and groups' key (UNIQUE_ID): box id above, database id below.
inline int64_t UniqueId(int32_t box_id, int32_t db_id)
{
    return int64_t((uint64_t(uint32_t(box_id)) << 32) | uint32_t(db_id));
}

} // namespace archive_schema
