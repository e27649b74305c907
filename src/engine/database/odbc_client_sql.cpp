#include "engine/database/odbc_client_sql.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <initializer_list>
#include <vector>

#include "engine/database/archive_schema.h"
#include "engine/database/db_log.h"
#include "engine/odbc/odbc_wrapper.h"

using ODBCWrapper::Statement;

namespace {

// One way a server may read a statement's text. A client can change how
// its own statement is read (sql_mode for one statement), and the servers
// differ, so every reading is checked: whether a backslash escapes a quote
// in a string, whether double quotes enclose a name or a string, and which
// comments there are. MySQL and MariaDB run the text of an executable
// comment (/*! ... */, /*!50000 ... */, /*M! ... */) as statement text, and
// so does every reading here; their "-- " comment needs a blank or a
// control character after the dashes and "#" starts one, while on other
// servers "--" always starts a comment and "#" belongs to a name.
struct Reading {
    bool backslash_escapes;
    bool double_quoted_names;
    bool mysql_comments;
};

// The words of a statement as `how` reads it, lower case: names (quoted
// ones without their quotes) and keywords; strings, numbers and comments
// are left out.
std::vector<std::string> Words(const char* sql, const Reading& how)
{
    std::vector<std::string> words;
    const char* p = sql;
    // Outside MySQL a "#" within a name is part of it (and begins none).
    const auto name_char = [&](unsigned char c) {
        return std::isalnum(c) || c == '_' || c == '$' || c >= 0x80 || (c == '#' && !how.mysql_comments);
    };
    while (*p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        const bool dashes = c == '-' && p[1] == '-' &&
            (!how.mysql_comments || p[2] == 0 || static_cast<unsigned char>(p[2]) <= ' ');
        if (dashes || (c == '#' && how.mysql_comments)) {
            while (*p && *p != '\n')
                ++p;
        } else if (c == '/' && p[1] == '*' && (p[2] == '!' || (p[2] == 'M' && p[3] == '!'))) {
            // Executable: the marker and its version go, the text counts.
            p += p[2] == '!' ? 3 : 4;
            while (std::isdigit(static_cast<unsigned char>(*p)))
                ++p;
        } else if (c == '/' && p[1] == '*') {
            p += 2;
            while (*p && !(p[0] == '*' && p[1] == '/'))
                ++p;
            if (*p)
                p += 2;
        } else if (c == '\'' || (c == '"' && !how.double_quoted_names)) {
            // A string (a doubled quote, or a backslash where it escapes,
            // stands for one).
            ++p;
            while (*p) {
                if (*p == '\\' && how.backslash_escapes && p[1])
                    p += 2;
                else if (p[0] == char(c) && p[1] == char(c))
                    p += 2;
                else if (*p == char(c))
                    break;
                else
                    ++p;
            }
            if (*p)
                ++p;
        } else if (c == '`' || c == '[' || c == '"') {
            const char close = c == '[' ? ']' : char(c);
            std::string word;
            for (++p; *p && *p != close; ++p)
                word += char(std::tolower(static_cast<unsigned char>(*p)));
            if (*p)
                ++p;
            words.push_back(word);
        } else if (name_char(c) && !std::isdigit(c) && c != '#') {
            std::string word;
            while (*p && name_char(static_cast<unsigned char>(*p)))
                word += char(std::tolower(static_cast<unsigned char>(*p++)));
            words.push_back(word);
        } else {
            ++p;
        }
    }
    return words;
}

// The statement's words in every reading the dialect allows.
std::vector<std::vector<std::string>> Readings(const char* sql, OdbcClientSql::Dialect dialect)
{
    std::vector<std::vector<std::string>> readings;
    for (const bool backslash : {true, false})
        for (const bool names : {false, true})
            readings.push_back(Words(sql ? sql : "", {backslash, names, dialect == OdbcClientSql::Dialect::kMysql}));
    return readings;
}

bool IsWriteVerb(const std::string& word)
{
    static const char* const kVerbs[] = {"insert", "update", "delete", "replace", "drop", "alter", "truncate",
                                         "rename", "create", "load", "merge", "lock", "grant", "revoke",
                                         "call", "handler", "optimize", "repair", "analyze"};
    for (const char* v : kVerbs)
        if (word == v)
            return true;
    return false;
}

} // namespace

bool OdbcClientSql::MentionsWriteVerb(const char* sql, Dialect dialect)
{
    // "with ... update" counts too: any writing verb as a word of its own.
    for (const std::vector<std::string>& words : Readings(sql, dialect))
        for (const std::string& w : words)
            if (IsWriteVerb(w))
                return true;
    return false;
}

bool OdbcClientSql::LocksRows(const char* sql, Dialect dialect)
{
    for (const std::vector<std::string>& w : Readings(sql, dialect)) {
        const auto at = [&](size_t i, std::initializer_list<const char*> seq) {
            for (const char* s : seq)
                if (i >= w.size() || w[i++] != s)
                    return false;
            return true;
        };
        for (size_t i = 0; i < w.size(); ++i) {
            if (at(i, {"for", "update"}) || at(i, {"for", "share"}) || at(i, {"lock", "in", "share", "mode"}) ||
                w[i] == "serializable" || w[i] == "tx_isolation" || w[i] == "transaction_isolation")
                return true;
        }
    }
    return false;
}

bool OdbcClientSql::ChangesReadOnly(const char* sql, Dialect dialect)
{
    for (const std::vector<std::string>& words : Readings(sql, dialect))
        for (const std::string& w : words)
            if (w == "tx_read_only" || w == "transaction_read_only")
                return true;
    return false;
}

const char* OdbcClientSql::EngineTableWritten(const char* sql, Dialect dialect)
{
    for (const std::vector<std::string>& words : Readings(sql, dialect)) {
        bool writes = false;
        const char* table = nullptr;
        for (const std::string& w : words) {
            writes = writes || IsWriteVerb(w);
            for (const char* t : archive_schema::kEngineTables)
                if (!table && w == t)
                    table = t;
        }
        if (writes && table)
            return table;
    }
    return nullptr;
}

OdbcClientSql::OdbcClientSql(const std::string& source, const std::string& user, const std::string& password)
    : server_(std::make_unique<Server>(source.c_str(), user.c_str(), password.c_str())),
      dialect_(server_->GetDialectId() == 1 ? Dialect::kMysql : Dialect::kOther)
{
    if (dialect_ == Dialect::kMysql) {
        Statement id(*server_, "select connection_id()");
        id.ExecuteDirect();
        ODBCWrapper::Value* value = id.CreateTextValueForResultColumn(1);
        if (id.Fetch())
            connection_id_ = std::atoll(value->ToString().c_str());
        // Opened here, on the caller's thread: the driver's connects must
        // not run at the same time as others.
        control_ = std::make_unique<Server>(source.c_str(), user.c_str(), password.c_str());
    }
}

OdbcClientSql::~OdbcClientSql()
{
    statement_.reset();
    server_.reset();
    control_.reset();
}

void OdbcClientSql::Prepare(const char* sql, DbColumns* columns)
{
    if (const char* table = EngineTableWritten(sql, dialect_))
        throw ODBC_Exception("The table %s is the engine's own: a client may only read it", table);
    if (ChangesReadOnly(sql, dialect_))
        throw ODBC_Exception("A statement may not change whether its transaction is read-only");
    if (LocksRows(sql, dialect_))
        throw ODBC_Exception("A locking read (for update, for share, lock in share mode, serializable) would hold up "
                             "the index's own writes: a client may not lock rows");
    sql_ = sql;
    columns_ = columns;
    writes_ = MentionsWriteVerb(sql, dialect_);
}

void OdbcClientSql::Run(const DbRowSink& sink, const DbStopCheck& stop)
{
    // A read runs read-only: a write that the reading missed fails on the
    // server, outside the manager lock or not.
    if (!writes_ && dialect_ == Dialect::kMysql)
        server_->Execute("set session transaction read only");
    statement_ = std::make_unique<Statement>(*server_, sql_.c_str());
    if (interrupted_.load())
        throw ODBC_Exception("Interrupted");
    statement_->ExecuteDirect();
    const int count = statement_->GetNumColumns();
    std::vector<ODBCWrapper::Value*> values;
    for (int i = 1; i <= count; ++i) {
        if (columns_)
            columns_->push_back(statement_->GetColumnName(i));
        // A computed column or any type outside the value classes comes
        // back as its text.
        ODBCWrapper::Value* value = nullptr;
        try {
            value = statement_->CreateValueForResultColumn(i);
        } catch (const ODBC_Exception&) {
            value = statement_->CreateTextValueForResultColumn(i);
        }
        values.push_back(value);
    }
    // A statement killed on the server may still end normally (a sleep
    // returns early): the stop check tells.
    if (stop())
        throw ODBC_Exception("Query execution was interrupted");
    if (count == 0)
        return; // no result set to fetch from
    DbRow row;
    while (statement_->Fetch()) {
        if (stop())
            throw ODBC_Exception("Query execution was interrupted");
        row.clear();
        row.reserve(values.size());
        for (ODBCWrapper::Value* v : values)
            row.push_back(v->ToString());
        sink(row);
    }
}

void OdbcClientSql::Interrupt()
{
    const bool again = interrupted_.exchange(true);
    if (connection_id_ <= 0 || !control_)
        return; // the fetch loop's stop check ends it at the next row
    // Sent again at each call: a "kill query" that came before the
    // statement reached the server ended nothing.
    try {
        char sql[64];
        std::snprintf(sql, sizeof sql, "kill query %lld", connection_id_);
        control_->Execute(sql);
    } catch (const ODBC_Exception& e) {
        if (!again)
            VIZ_Debug_Print(dbi_group(), 1, "[OdbcClientSql::Interrupt] %s\n", e.what());
    }
}
