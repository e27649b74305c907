// Two databases of the private MariaDB per test, a source and a target,
// made and dropped by the test; a replicator connected to both; the
// `mariadb` client to look at either side independently, and the server's
// general log to see what the replicator sent.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../odbc/mariadb_fixture.h"
#include "engine/replicator/table_replicator.h"
#include "support/mariadb_session.h"
#include "viz/viz_thread.h"

namespace replicator_test {

struct Recorder : CdrStatusSink {
    void SetCdrStatus(const VIZ_String& text, const VIZ_String& entry) override
    {
        texts.push_back(text.c_str());
        EXPECT_EQ(entry, "10.0.0.1");
        if (onText)
            onText(texts.back());
    }
    bool Has(const std::string& text) const
    {
        for (const std::string& t : texts)
            if (t == text)
                return true;
        return false;
    }
    std::vector<std::string> texts;
    std::function<void(const std::string&)> onText;
};

// A running thread that only idles, so that its stop flag can be raised
// while a copy asks for it; it ends when the test is done with it.
struct StopFlag : VIZ_Thread {
    StopFlag() { start(); }
    ~StopFlag() override
    {
        release.signal();
        stop_and_wait();
    }
    void execute() override { release.wait(120000); }
    VIZ_Event release;
};

class ReplicatorTest : public odbc_test::MariaDbTest {
protected:
    void SetUp() override
    {
        odbc_test::MariaDbTest::SetUp();
        if (IsSkipped())
            return;
        // Database names hold at most 64 characters: one per test, by hash.
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        char id[32];
        snprintf(id, sizeof id, "%016zx",
                 std::hash<std::string>{}(std::string(info->test_suite_name()) + "." + info->name()));
        src = std::string("qvr_s_") + id;
        dst = std::string("qvr_t_") + id;
        for (const std::string& db : {src, dst}) {
            Sql("drop database if exists `" + db + "`");
            Sql("create database `" + db + "` character set utf8mb4");
        }
        made = true;
        // The log grows through the whole test run: Statements reads only
        // what this test's connections, all opened after this, wrote.
        if (const char* file = getenv("QVA_MARIADB_GENERAL_LOG")) {
            std::ifstream log(file, std::ios::ate);
            logStart = log ? (std::streamoff)log.tellg() : 0;
        }
    }
    void TearDown() override
    {
        if (made)
            for (const std::string& db : {src, dst})
                Sql("drop database if exists `" + db + "`");
        odbc_test::MariaDbTest::TearDown();
    }

    // options: further keywords of the connection text, ";"-separated;
    // word: an account whose user and password are both that word, instead
    // of the test's.
    void Connect(dbc& c, const std::string& db, const std::string& options = "", const std::string& word = "")
    {
        const std::string user = word.empty() ? account.user : word;
        const std::string password = word.empty() ? account.password : word;
        std::string text = "DSN=" + account.dsn + ";UID=" + user + ";PWD=" + password + ";DATABASE=" + db;
        if (!options.empty())
            text += ";" + options;
        char out[1024];
        SQLSMALLINT outLength = 0;
        ASSERT_TRUE(c.DriverConnect(text.c_str(), SQL_DRIVER_NOPROMPT, nullptr, out, sizeof out, &outLength));
    }

    // The `mariadb` client on db; its output, or "<failed>" and the
    // output with the error. One client process for the test's calls.
    std::string Client(const std::string& db, const std::string& sql)
    {
        std::string out, err;
        const bool ran = clients.Run(db, sql, &out, &err);
        return ran && err.empty() ? out : "<failed> " + out + err;
    }
    std::string ClientConfig() const
    {
        const char* file = getenv("QVA_ODBC_PASSWORD_FILE");
        const std::string path = file ? file : "";
        return path.substr(0, path.rfind('/')) + "/client.cnf";
    }
    Mariadb_Session clients{{"mariadb", "--defaults-extra-file=" + ClientConfig(), "-N"}};
    void SourceSql(const std::string& sql)
    {
        Sql("use `" + src + "`");
        Sql(sql);
    }
    void TargetSql(const std::string& sql)
    {
        Sql("use `" + dst + "`");
        Sql(sql);
    }

    // One pass over every source table: structure, then rows.
    void Pass(Recorder& status, VIZ_Thread* thread = nullptr, int32_t* connectionId = nullptr)
    {
        TableReplicator r(status, "10.0.0.1");
        if (pageRows)
            r.SetPageRows(pageRows);
        if (pageBytes)
            r.SetPageBytes(pageBytes);
        if (overlap >= 0)
            r.SetOverlap(overlap);
        Connect(r.Source(), src);
        Connect(r.Target(), dst);
        sourceConnection = ConnectionId(r.Source());
        if (connectionId)
            *connectionId = ConnectionId(r.Target());
        Server source(&r.Source());
        Server target(&r.Target());
        for (uint32_t i = 0; i < source.Tables().size(); ++i) {
            Table& s = *source.Tables()[i];
            Table* t = source.FindOrCreateTable(s, target);
            r.ReplicateStructure(s, *t);
            r.ReplicateData(s, *t, thread);
        }
    }

    // A pass as the replication thread runs it, after its connections: the
    // creation-time check and upgrades, the bookkeeping, DB fix #2, then
    // every other table with the bookkeeping around each step. False when
    // the check ended it.
    bool FullPass(Recorder& status, VIZ_Thread* thread = nullptr)
    {
        TableReplicator r(status, "10.0.0.1");
        r.SetVersionPause(0);
        Connect(r.Source(), src);
        Connect(r.Target(), dst);
        {
            stmt zone(r.Source());
            zone.ExecDirect("set time_zone = '+00:00'");
        }
        Server source(&r.Source());
        Server target(&r.Target());
        if (!r.CheckVersion(source, target, thread))
            return false;
        Table* sv = source.FindTable("version");
        Table* tv = source.FindOrCreateTable(*sv, target);
        int64_t flags = r.ReplicateVersion(*sv, *tv);
        r.FixNulls(target, flags, thread);
        for (uint32_t i = 0; i < source.Tables().size(); ++i) {
            Table& s = *source.Tables()[i];
            if (&s == sv)
                continue;
            Table* t = source.FindOrCreateTable(s, target);
            r.ReplicateVersion(*sv, *tv);
            r.ReplicateStructure(s, *t);
            r.ReplicateVersion(*sv, *tv);
            r.ReplicateData(s, *t, thread);
        }
        return true;
    }

    static int32_t ConnectionId(dbc& c)
    {
        int32_t id = -1;
        stmt s(c);
        SQLLEN ind = 0;
        s.BindCol(SQL_C_SLONG, 1, &id, sizeof id, &ind);
        s.ExecDirect("select connection_id()");
        s.Fetch();
        return id;
    }

    // The statements the server's general log shows for one connection, sent
    // directly or as a prepared statement.
    std::vector<std::string> Statements(int32_t connectionId)
    {
        std::vector<std::string> found;
        const char* file = getenv("QVA_MARIADB_GENERAL_LOG");
        if (!file)
            return found;
        std::ifstream in(file);
        in.seekg(logStart);
        std::string text;
        // "<time>\t  <id> Query\t<statement>": parsed by hand, since other
        // tests leave statements of megabytes in the log, too long for a
        // backtracking regex's stack.
        while (std::getline(in, text)) {
            size_t at = text.find('\t');
            if (at == std::string::npos)
                continue;
            at = text.find_first_not_of(" \t", at + 1);
            if (at == std::string::npos)
                continue;
            const size_t digits = text.find_first_not_of("0123456789", at);
            if (digits == at || digits == std::string::npos || std::stol(text.substr(at, digits - at)) != connectionId)
                continue;
            for (const char* kind : {" Query\t", " Execute\t"})
                if (text.compare(digits, std::strlen(kind), kind) == 0)
                    found.push_back(text.substr(digits + std::strlen(kind)));
        }
        return found;
    }

    std::string src, dst;
    bool made = false;
    // Rows per page of the source read for Pass (0: the replicator's own).
    unsigned pageRows = 0;
    // Bytes per page for Pass (0: the replicator's own).
    int64_t pageBytes = 0;
    // Seconds of overlap for Pass (negative: the replicator's own).
    long overlap = -1;
    // The source connection of the last Pass.
    int32_t sourceConnection = -1;
    // The general log's size when the test began.
    std::streamoff logStart = 0;
};

} // namespace replicator_test
