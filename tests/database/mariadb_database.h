// A database of one test on the private MariaDB that scripts/servers.sh
// starts: created fresh as qvi_<hash of the test's name and process>, with
// a data source of the same name in an ODBC file of the test's folder
// (pointed to by ODBCINI while the object lives), and the independent
// mariadb command to prepare it and read back what the engine wrote.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "database/sqlite_cli.h"
#include "odbc/mariadb_fixture.h"
#include "support/mariadb_session.h"

namespace db_test {

class Mariadb_Database {
public:
    Mariadb_Database() = default;
    Mariadb_Database(const Mariadb_Database&) = delete;
    Mariadb_Database& operator=(const Mariadb_Database&) = delete;
    ~Mariadb_Database()
    {
        if (!old_ini_.empty())
            setenv("ODBCINI", old_ini_.c_str(), 1);
        if (made_)
            Client("drop database if exists " + name + ";", "");
    }

    // Creates the database and its data source, writing files into folder.
    // "" when ready; else why the test cannot run (a failure on the way is
    // also a test failure).
    std::string Open(const std::string& folder)
    {
        std::string why;
        if (!odbc_test::ReadAccount(account, why))
            return why;
        if (system("command -v mariadb >/dev/null 2>&1") != 0)
            return "the mariadb command is not installed";
        folder_ = folder;
        // Database names hold at most 64 characters. The process id keeps
        // the same test of two builds running at once apart.
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        char id[32];
        snprintf(id, sizeof id, "%016zx",
                 std::hash<std::string>{}(std::string(info->test_suite_name()) + "." + info->name() + "." +
                                          std::to_string(getpid())));
        name = std::string("qvi_") + id;
        const std::string created = Client(
            "drop database if exists " + name + "; create database " + name + " character set utf8mb4;", "");
        if (!created.empty()) {
            ADD_FAILURE() << created;
            return "the test database could not be created";
        }
        made_ = true;
        const char* ini = getenv("ODBCINI");
        if (!ini) {
            ADD_FAILURE() << "ODBCINI is not set";
            return "no ODBC file";
        }
        old_ini_ = ini;
        std::ifstream in(old_ini_);
        std::string line, text = "[" + name + "]\n";
        bool section = false;
        while (std::getline(in, line)) {
            if (!line.empty() && line[0] == '[') {
                section = line == "[" + account.dsn + "]";
                continue;
            }
            if (section && line.rfind("DATABASE=", 0) != 0)
                text += line + "\n";
        }
        text += "DATABASE=" + name + "\n";
        ini_ = text;
        const std::string own = folder_ + "/odbc.ini";
        std::ofstream(own) << ini_;
        setenv("ODBCINI", own.c_str(), 1);
        return "";
    }

    // A second data source of the database, source, that reaches the
    // server at a TCP port of 127.0.0.1 (a relay's) instead of its socket.
    void AddSourceAtPort(const std::string& source, int port)
    {
        std::string text = "[" + source + "]\n";
        std::istringstream lines(ini_.substr(ini_.find('\n') + 1));
        std::string line;
        while (std::getline(lines, line))
            if (line.rfind("SERVER=", 0) != 0 && line.rfind("SOCKET=", 0) != 0)
                text += line + "\n";
        text += "SERVER=127.0.0.1\nPORT=" + std::to_string(port) + "\n";
        std::ofstream(folder_ + "/odbc.ini", std::ios::app) << text;
    }

    // The mariadb command on database db (none when empty): tab-separated
    // fields become '|', NULL becomes empty, as the sqlite3 command shows
    // them; an error's text follows the rows. One command for the test's
    // calls.
    std::string Client(const std::string& sql, const std::string& db)
    {
        const char* file = getenv("QVA_ODBC_PASSWORD_FILE");
        const std::string path = file ? file : "";
        if (!clients_)
            clients_ = std::make_unique<Mariadb_Session>(std::vector<std::string>{
                "mariadb", "--defaults-extra-file=" + path.substr(0, path.rfind('/')) + "/client.cnf", "-N", "-B",
                "-r"});
        std::string out, err;
        clients_->Run(db, sql, &out, &err);
        out += err;
        std::string result, field;
        for (char c : out) {
            if (c == '\t' || c == '\n') {
                result += field == "NULL" ? "" : field;
                result += c == '\t' ? '|' : '\n';
                field.clear();
            } else {
                field += c;
            }
        }
        return result + field;
    }
    // The mariadb command on this test's database.
    std::string Sql(const std::string& sql) { return Client(sql, name); }

    odbc_test::Account account;
    std::string name; // of the database and its data source
private:
    std::unique_ptr<Mariadb_Session> clients_;
    std::string folder_;
    std::string ini_; // the database's data source
    std::string old_ini_;
    bool made_ = false;
};

} // namespace db_test
