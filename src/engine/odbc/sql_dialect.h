// The two SQL dialects (Microsoft SQL Server, MySQL) and the type map: the
// constant tables that carry everything that differs between the data
// sources, and the DDL texts written from them.
//
// Every name written into a DDL text is quoted in the dialect's way
// (`name` with ` doubled; [name] with ] doubled), so a catalog name that is a
// reserved word or holds quotes, blanks or ';' stays one identifier. Names
// come from catalogs of other databases (the CDR replication copies a peer's
// schema), so they are never trusted as SQL.
//
// Constant data; any thread.
#pragma once

#include <sql.h>

#include <cstdint>
#include <vector>

#include "viz/viz_string.h"
#include "viz/viz_value_vector.h"

struct SQLDialect {
    int id;
    const char* dbmsName;
    const char* key;
    const char* identityQuery;
    const char* createTableFormat;
    const char* addColumnFormat;
    const char* autoIncrement;
    const char* primaryKey;
    const char* unique;
    const char* collationCI;
    const char* collationCS;
    const char* dropColumnFormat;
    const char* alterColumnFormat;

    // The row whose DBMS name equals dbmsName apart from letter case; a
    // server that reports "MariaDB" speaks the MySQL dialect. Null for any
    // other name.
    static const SQLDialect* Find(const char* dbmsName);
    static const SQLDialect& Row(int id);

    // name quoted as one identifier of this dialect.
    VIZ_String Quote(const char* name) const;
};

struct SQLTypeInfo {
    struct PerDialect {
        const char* name;     // written in DDL
        SQLSMALLINT creation; // decides the DDL spelling and parameter type
        SQLSMALLINT reported; // what a column so created reports back
    };
    SQLSMALLINT sqlType;
    SQLSMALLINT cType;
    int32_t width;
    PerDialect dialect[3];

    // The first entry of the map for sqlType, or null.
    static const SQLTypeInfo* Find(SQLSMALLINT sqlType);
};

// What a column is asked to be.
struct ColumnDeclaration {
    ColumnDeclaration() = default;
    ColumnDeclaration(const char* name_, SQLSMALLINT sqlType_, int32_t size_, bool primaryKey_ = false,
                      bool autoIncrement_ = false, bool unique_ = false, bool caseInsensitive_ = false)
        : name(name_), sqlType(sqlType_), size(size_), primaryKey(primaryKey_), autoIncrement(autoIncrement_),
          unique(unique_), caseInsensitive(caseInsensitive_)
    {
    }

    VIZ_String name;
    SQLSMALLINT sqlType = 0;
    int32_t size = 0;
    bool primaryKey = false;
    bool autoIncrement = false;
    bool unique = false;
    bool caseInsensitive = false;
    // A MySQL column's whole type as its server states it, character set
    // and collation included ("int(10) unsigned", "varchar(8) character set
    // utf8mb4 collate utf8mb4_bin"); empty when not read from such a server.
    // The MySQL dialect writes it as it stands.
    VIZ_String native;
    // False when the type map's type of sqlType cannot hold every value of
    // native: another dialect then refuses the column rather than change
    // its values.
    bool portable = true;
};

// A name in ASCII lower case, as names are matched between catalogs.
VIZ_String Lower(const VIZ_String& name);

// The DDL texts of one dialect. ColumnDefinition raises ODBC_Exception for a
// type outside the map.
struct SQLDialectWriter {
    const SQLDialect& dialect;

    VIZ_String ColumnDefinition(const ColumnDeclaration& definition) const;
    VIZ_String CreateTable(const char* table, const VIZ_Value_Vector<VIZ_String>& columnTexts) const;
    VIZ_String AddColumn(const char* table, const ColumnDeclaration& definition) const;
    VIZ_String AlterColumn(const char* table, const ColumnDeclaration& definition) const;
    VIZ_String DropColumn(const char* table, const char* column) const;
    VIZ_String CreateIndex(const char* index, const char* table, const VIZ_Value_Vector<VIZ_String>& columns) const;

    // Query forms of the replication, around texts the caller built from
    // quoted names. A query giving 1 when query has a row, else 0.
    VIZ_String Exists(const VIZ_String& query) const;
    // The tail of a query reading rows offset to offset + rows - 1 in order.
    VIZ_String Page(const VIZ_String& order, unsigned rows, unsigned long offset) const;
    // The time seconds after the time in column.
    VIZ_String AddSeconds(const VIZ_String& column, long seconds) const;
    // The condition that the text in column is empty.
    VIZ_String IsEmptyText(const VIZ_String& column) const;
    // The time seconds before the server's clock (in the session's zone).
    VIZ_String SecondsAgo(long seconds) const;
    // The bytes of the value in column; NULL for NULL.
    VIZ_String Length(const VIZ_String& column) const;
    // A row's digest over the columns, an unsigned 64-bit integer: the
    // first half of the MD5 of each value's bytes as the server writes it
    // (times in the session's zone, a float as the double it is, whose
    // text keeps every bit), each with its length, a NULL apart from every
    // text; so NULL and '', 'a' and 'A', 'a' and 'a ' differ whatever the
    // collation. Empty for SQL Server, whose texts of times and numbers are
    // its own: no MySQL server computes the same.
    VIZ_String RowDigest(const std::vector<ColumnDeclaration>& columns) const;
    bool HasRowDigest() const { return dialect.id == 1; }
    // A query giving 1 when this session took the lock named prefix and the
    // connection's database, at once or never (0), and the statement that
    // gives it back. The lock is the session's: it also ends with it.
    VIZ_String TakeLock(const char* prefix) const;
    VIZ_String GiveLockBack(const char* prefix) const;
    // A query giving the host of the session that holds that lock (no row
    // when nobody does); empty where the server does not tell.
    VIZ_String LockHolder(const char* prefix) const;
    // The statements that set a session up (SetUpSession runs them): times
    // in UTC, repeatable reads (a consistent snapshot needs them) and, for
    // idleSeconds > 0, the idle time-out after which the server drops the
    // session and its locks; none where the server has no such settings.
    // The character set is the driver's own, named by the connection text
    // (a driver refuses "set names" behind its back).
    std::vector<VIZ_String> SessionSettings(int idleSeconds) const;
};
