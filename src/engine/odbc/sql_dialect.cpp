/*
 * Builds SQL text for two servers, Microsoft SQL Server and MySQL, and hands it back without
 * running it. SQLDialect::Find turns a DBMS name into a row of a constant table, and that row's id
 * then selects the quoting, the type names and the statement forms used by the writer. Table,
 * index and column names given as plain strings are quoted here, while queries, order lists and
 * column expressions passed as finished text go in unchanged, so the caller must have quoted them.
 * The tables are constant, so calls share no changing state.
 */
#include "engine/odbc/sql_dialect.h"

#include <string.h>
#include <strings.h>

#include "engine/odbc/odbc_wrapper.h"

namespace {

// Each row's id must equal its position: Row() indexes this array by id, and the type map's
// dialect entries are picked by the same number. The fields are filled by position, so a new one
// must go into both rows at the same place.
const SQLDialect dialects[2] = {
    {0, "Microsoft SQL Server", "mssql", "select @@IDENTITY", "create table %s (%s)", "alter table %s add %s",
     "IDENTITY(1,1)", "PRIMARY KEY", "UNIQUE", "SQL_Latin1_General_Cp437_CI_AI", "SQL_Latin1_General_Cp437_CS_AI",
     "alter table %s drop column %s", "alter table %s alter column %s"},
    {1, "MySQL", "mysql", "select LAST_INSERT_ID()", "create table %s (%s)", "alter table %s add column %s",
     "AUTO_INCREMENT", "PRIMARY KEY", "UNIQUE", "latin1_general_ci", "latin1_general_cs",
     "alter table %s drop column %s", "alter table %s modify column %s"},
};

// Each row gives the ODBC type, the C type, its width in bytes and one entry per dialect id. A
// tinyint travels as a two-byte short, which holds both SQL Server's 0 to 255 and MySQL's -128 to
// 127. The closing row with type 0 ends the search in SQLTypeInfo::Find and must stay last.
const SQLTypeInfo type_map[] = {
    {SQL_BIGINT, SQL_C_SBIGINT, 8, {{"bigint", -5, -5}, {"bigint", -5, -5}, {}}},
    {SQL_SMALLINT, SQL_C_SSHORT, 2, {{"smallint", 5, 5}, {"smallint", 5, 5}, {}}},
    {SQL_INTEGER, SQL_C_SLONG, 4, {{"integer", 4, 4}, {"integer", 4, 4}, {}}},
    {SQL_TINYINT, SQL_C_SSHORT, 2, {{"tinyint", -6, -6}, {"tinyint", -6, -6}, {}}},
    {SQL_CHAR, SQL_C_CHAR, 1, {{"char", 1, 1}, {"char", 1, 1}, {}}},
    {SQL_VARCHAR, SQL_C_CHAR, 1, {{"varchar", 12, 12}, {"varchar", 12, 12}, {}}},
    {SQL_LONGVARCHAR, SQL_C_CHAR, 1, {{"text", -1, -1}, {"text", -1, -1}, {}}},
    {SQL_TIMESTAMP, SQL_C_TIMESTAMP, 16, {{"datetime", 11, 9}, {"datetime", 11, 11}, {}}},
    {SQL_DATE, SQL_C_TIMESTAMP, 16, {{"datetime", 11, 9}, {"datetime", 11, 11}, {}}},
    {0, 0, 0, {}},
};

} // namespace

const SQLDialect* SQLDialect::Find(const char* dbmsName)
{
    for (const SQLDialect& d : dialects)
        if (strcasecmp(dbmsName, d.dbmsName) == 0)
            return &d;
    // MariaDB reports its own name but shares the MySQL row, so later tests of the dialect id
    // treat both alike.
    if (strcasecmp(dbmsName, "MariaDB") == 0)
        return &dialects[1];
    return nullptr;
}

const SQLDialect& SQLDialect::Row(int id) { return dialects[id]; }

VIZ_String SQLDialect::Quote(const char* name) const
{
    const char open = id == 0 ? '[' : '`';
    const char close = id == 0 ? ']' : '`';
    VIZ_String quoted;
    quoted += open;
    for (const char* p = name; *p; ++p) {
        // Only the closing character needs doubling, since it alone could end the identifier
        // early: a]b becomes [a]]b] on SQL Server.
        if (*p == close)
            quoted += close;
        quoted += *p;
    }
    quoted += close;
    return quoted;
}

const SQLTypeInfo* SQLTypeInfo::Find(SQLSMALLINT sqlType)
{
    for (const SQLTypeInfo* t = type_map; t->sqlType != 0; ++t)
        if (t->sqlType == sqlType)
            return t;
    return nullptr;
}

VIZ_String SQLDialectWriter::ColumnDefinition(const ColumnDeclaration& definition) const
{
    // The type must be in the map even when the native text is written in its place, so an
    // unmapped type raises here on both servers.
    const SQLTypeInfo* type = SQLTypeInfo::Find(definition.sqlType);
    if (!type)
        throw ODBC_Exception("Server::ColumnDefinition: unsupported column type %d", (int)definition.sqlType);
    if (!definition.portable && dialect.id != 1)
        throw ODBC_Exception("column %s: the type %s has no exact form in this database", definition.name.c_str(),
                             definition.native.c_str());
    VIZ_String text = dialect.Quote(definition.name.c_str());
    text += ' ';
    // Native type text is MySQL's own wording, so it is used only when the target is MySQL too. It
    // then stands alone: no size or collation is added. Otherwise a varchar of size 40,
    // case-insensitive, gives varchar(40) COLLATE latin1_general_ci on MySQL.
    const bool native = !definition.native.empty() && dialect.id == 1;
    text += native ? definition.native.c_str() : type->dialect[dialect.id].name;
    if (!native && (definition.sqlType == SQL_CHAR || definition.sqlType == SQL_VARCHAR)) {
        VIZ_String size;
        size.format("(%d)", (int)definition.size);
        text += size;
        text += " COLLATE ";
        text += definition.caseInsensitive ? dialect.collationCI : dialect.collationCS;
    }
    if (definition.primaryKey) {
        text += ' ';
        text += dialect.primaryKey;
    }
    if (definition.autoIncrement) {
        text += ' ';
        text += dialect.autoIncrement;
    }
    if (definition.unique) {
        text += ' ';
        text += dialect.unique;
    }
    return text;
}

namespace {

// The dialect's statement forms hold two "%s": table, then the rest. They
// are filled by hand, so nothing in a name is ever read as a format.
VIZ_String Fill(const char* form, const VIZ_String& first, const VIZ_String& second)
{
    VIZ_String text;
    const VIZ_String* next[2] = {&first, &second};
    int used = 0;
    for (const char* p = form; *p; ++p) {
        // Inserted text is not scanned again, so a "%s" inside a table name stays as it is and
        // cannot take the second text's place.
        if (p[0] == '%' && p[1] == 's' && used < 2) {
            text += *next[used++];
            ++p;
        } else {
            text += *p;
        }
    }
    return text;
}

VIZ_String Join(const VIZ_Value_Vector<VIZ_String>& texts)
{
    VIZ_String joined;
    for (uint32_t i = 0; i < texts.size(); ++i) {
        if (i)
            joined += ',';
        joined += texts[i];
    }
    return joined;
}

} // namespace

VIZ_String SQLDialectWriter::CreateTable(const char* table, const VIZ_Value_Vector<VIZ_String>& columnTexts) const
{
    return Fill(dialect.createTableFormat, dialect.Quote(table), Join(columnTexts));
}

VIZ_String SQLDialectWriter::AddColumn(const char* table, const ColumnDeclaration& definition) const
{
    return Fill(dialect.addColumnFormat, dialect.Quote(table), ColumnDefinition(definition));
}

VIZ_String SQLDialectWriter::AlterColumn(const char* table, const ColumnDeclaration& definition) const
{
    return Fill(dialect.alterColumnFormat, dialect.Quote(table), ColumnDefinition(definition));
}

VIZ_String SQLDialectWriter::DropColumn(const char* table, const char* column) const
{
    return Fill(dialect.dropColumnFormat, dialect.Quote(table), dialect.Quote(column));
}

VIZ_String SQLDialectWriter::Exists(const VIZ_String& query) const
{
    // SQL Server cannot select a bare exists condition, so a case turns it into 1 or 0, the values
    // MySQL returns directly.
    if (dialect.id == 0)
        return "select case when exists (" + query + ") then 1 else 0 end";
    return "select exists (" + query + ")";
}

VIZ_String SQLDialectWriter::Page(const VIZ_String& order, unsigned rows, unsigned long offset) const
{
    // The text starts with a blank so that it can follow a query directly. The two forms take rows
    // and offset in opposite order, and the arguments must follow their format's types.
    VIZ_String text;
    if (dialect.id == 0)
        text.format(" order by %s offset %lu rows fetch next %u rows only", order.c_str(), offset, rows);
    else
        text.format(" order by %s limit %u offset %lu", order.c_str(), rows, offset);
    return text;
}

VIZ_String SQLDialectWriter::AddSeconds(const VIZ_String& column, long seconds) const
{
    VIZ_String text;
    if (dialect.id == 0)
        text.format("dateadd(second, %ld, %s)", seconds, column.c_str());
    else
        text.format("%s + interval %ld second", column.c_str(), seconds);
    return text;
}

VIZ_String SQLDialectWriter::IsEmptyText(const VIZ_String& column) const
{
    // SQL Server's text type cannot be compared with =, but datalength accepts it. A NULL column
    // satisfies neither form.
    return dialect.id == 0 ? "datalength(" + column + ") = 0" : column + " = ''";
}

VIZ_String SQLDialectWriter::SecondsAgo(long seconds) const
{
    VIZ_String text;
    // "now() - 1" would subtract from the number 20261214190000 and name no
    // time at a whole minute.
    if (dialect.id == 0)
        text.format("dateadd(second, %ld, getdate())", -seconds);
    else
        text.format("now() - interval %ld second", seconds);
    return text;
}

VIZ_String SQLDialectWriter::Length(const VIZ_String& column) const
{
    // Both functions count bytes, not characters.
    return (dialect.id == 0 ? "datalength(" : "length(") + column + ")";
}

VIZ_String SQLDialectWriter::RowDigest(const std::vector<ColumnDeclaration>& columns) const
{
    if (!HasRowDigest() || columns.empty())
        return VIZ_String();
    VIZ_String values;
    for (size_t i = 0; i < columns.size(); ++i) {
        // A float's own text holds six digits: two floats may share it.
        const VIZ_String name = dialect.Quote(columns[i].name.c_str());
        const bool single = strncmp(columns[i].native.c_str(), "float", 5) == 0;
        const VIZ_String bytes = "cast(" + (single ? "(" + name + " + 0e0)" : name) + " as binary)";
        // The length prefix keeps neighbouring values apart: 'ab','c' gives 2:ab1:c, while
        // 'a','bc' gives 1:a2:bc. A NULL makes the inner concat NULL and becomes N, which no value
        // can produce because its text begins with a digit.
        values += VIZ_String(i ? ", " : "") + "coalesce(concat(length(" + bytes + "), ':', " + bytes + "), 'N')";
    }
    // The first 16 hex digits of the MD5 are 64 bits, which just fit an unsigned 64-bit integer.
    // Column order enters the digest, so rows compare only when both sides list their columns
    // alike.
    return "cast(conv(left(md5(concat(" + values + ")), 16), 16, 10) as unsigned)";
}

namespace {

// A text constant of the prefix: it is the program's own, never a quote.
// MySQL takes lock names of at most 64 characters: the database's name
// enters as its digest, so two names never share one lock.
VIZ_String LockName(const SQLDialect& dialect, const char* prefix)
{
    // The digest takes 32 characters, which leaves at most 32 for the prefix on MySQL.
    return dialect.id == 0 ? "concat(N'" + VIZ_String(prefix) + "', db_name())"
                           : "concat('" + VIZ_String(prefix) + "', md5(database()))";
}

} // namespace

VIZ_String SQLDialectWriter::TakeLock(const char* prefix) const
{
    // Yields one value, 1 when the lock was obtained and 0 otherwise, without waiting. The nocount
    // setting keeps row counts from arriving ahead of that result. sp_getapplock reports success
    // as 0 or more, and the session owns the lock, so it outlasts a transaction's end.
    if (dialect.id == 0)
        return "set nocount on; declare @n nvarchar(255) = " + LockName(dialect, prefix) +
            "; declare @r int; exec @r = sp_getapplock @Resource = @n, @LockMode = 'Exclusive', "
            "@LockOwner = 'Session', @LockTimeout = 0; select case when @r >= 0 then 1 else 0 end";
    return "select coalesce(get_lock(" + LockName(dialect, prefix) + ", 0), 0)";
}

VIZ_String SQLDialectWriter::GiveLockBack(const char* prefix) const
{
    // Must run on the session that took the lock, with the same prefix and the same current
    // database, because the name is computed again from both.
    if (dialect.id == 0)
        return "declare @n nvarchar(255) = " + LockName(dialect, prefix) +
            "; exec sp_releaseapplock @Resource = @n, @LockOwner = 'Session'";
    return "do release_lock(" + LockName(dialect, prefix) + ")";
}

VIZ_String SQLDialectWriter::LockHolder(const char* prefix) const
{
    // SQL Server shows an application lock by a digest of its name only.
    if (dialect.id == 0)
        return VIZ_String();
    // is_used_lock gives the holder's connection id, or NULL when the lock is free, in which case
    // the query returns no row.
    return "select HOST from information_schema.PROCESSLIST where ID = is_used_lock(" + LockName(dialect, prefix) +
        ")";
}

std::vector<VIZ_String> SQLDialectWriter::SessionSettings(int idleSeconds) const
{
    std::vector<VIZ_String> settings;
    if (dialect.id != 1)
        return settings;
    settings.push_back("set session transaction isolation level repeatable read");
    VIZ_String text = "set session time_zone = '+00:00'";
    // Both time-outs are set because the server picks one or the other by the kind of client. They
    // join the same set statement, hence the leading comma.
    if (idleSeconds > 0) {
        VIZ_String idle;
        idle.format(", session wait_timeout = %d, session interactive_timeout = %d", idleSeconds, idleSeconds);
        text += idle;
    }
    settings.push_back(text);
    return settings;
}

VIZ_String Lower(const VIZ_String& name)
{
    VIZ_String s(name);
    s.to_lower();
    return s;
}

// Writes a plain index on whole columns in key order, with no unique keyword and no prefix
// lengths. At least one column is needed, or the parentheses stay empty and the server rejects the
// statement.
VIZ_String SQLDialectWriter::CreateIndex(const char* index, const char* table,
                                         const VIZ_Value_Vector<VIZ_String>& columns) const
{
    VIZ_Value_Vector<VIZ_String> quoted;
    for (uint32_t i = 0; i < columns.size(); ++i)
        quoted.push_back(dialect.Quote(columns[i].c_str()));
    VIZ_String text = "create index ";
    text += dialect.Quote(index);
    text += " on ";
    text += dialect.Quote(table);
    text += " (";
    text += Join(quoted);
    text += ")";
    return text;
}
