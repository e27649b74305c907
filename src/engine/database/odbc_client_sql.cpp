#include "engine/database/odbc_client_sql.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/database/client_statement.h"
#include "engine/database/db_log.h"
#include "engine/odbc/odbc_wrapper.h"

using ODBCWrapper::Statement;

OdbcClientSql::OdbcClientSql(const std::string& source, const std::string& user, const std::string& password)
    : server_(std::make_unique<Server>(source.c_str(), user.c_str(), password.c_str())),
      mysql_(server_->GetDialectId() == 1)
{
    if (mysql_) {
        // The character set the server reads the client's text in, and the
        // most bytes a character of it takes (none known: the most).
        Statement id(*server_, "select connection_id(), @@character_set_client, (select MAXLEN from "
                               "information_schema.CHARACTER_SETS where CHARACTER_SET_NAME = @@character_set_client)");
        id.ExecuteDirect();
        ODBCWrapper::Value* value = id.CreateTextValueForResultColumn(1);
        ODBCWrapper::Value* set = id.CreateTextValueForResultColumn(2);
        ODBCWrapper::Value* longest = id.CreateTextValueForResultColumn(3);
        if (id.Fetch()) {
            connection_id_ = std::atoll(value->ToString().c_str());
            const VIZ_String name = set->ToString();
            high_ = std::strncmp(name.c_str(), "utf8", 4) == 0 ? ClientStatement::HighBytes::kUtf8
                : longest->ToString() == "1"                   ? ClientStatement::HighBytes::kSingleByte
                                                               : ClientStatement::HighBytes::kMultiByte;
        }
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
    const ClientStatement::Verdict verdict = ClientStatement::Judge(
        sql, mysql_ ? ClientStatement::Dialect::kMysql : ClientStatement::Dialect::kOther, high_);
    if (!verdict.refusal.empty())
        throw ODBC_Exception(VIZ_String(verdict.refusal.c_str()));
    sql_ = sql;
    columns_ = columns;
    writes_ = verdict.writes;
}

void OdbcClientSql::Run(const DbRowSink& sink, const DbStopCheck& stop)
{
    // A read runs read-only: a write that the reading missed fails on the
    // server, outside the manager lock or not.
    if (!writes_ && mysql_)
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
