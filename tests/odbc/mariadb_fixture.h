// The private MariaDB that scripts/servers.sh starts: its data source, the
// test account and its password file come in through the environment. A test
// without them is skipped with the reason.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "engine/odbc/odbc_wrapper.h"
#include "engine/odbc/schema_model.h"
#include "viz/lib_c_global.h"

namespace odbc_test {

struct Account {
    std::string dsn, user, password;
};

// False when the server was not started (the variables are absent).
inline bool ReadAccount(Account& a, std::string& why)
{
    const char* dsn = getenv("QVA_ODBC_DSN");
    const char* user = getenv("QVA_ODBC_USER");
    const char* file = getenv("QVA_ODBC_PASSWORD_FILE");
    if (!dsn || !user || !file) {
        why = "no test MariaDB: QVA_ODBC_DSN, QVA_ODBC_USER and QVA_ODBC_PASSWORD_FILE are set by "
              "scripts/servers.sh (servers_start)";
        return false;
    }
    std::ifstream in(file);
    if (!std::getline(in, a.password)) {
        why = std::string("cannot read the password file ") + file;
        return false;
    }
    a.dsn = dsn;
    a.user = user;
    return true;
}

class MariaDbTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!ReadAccount(account, why))
            GTEST_SKIP() << why;
        LibCGlobalInit();
        runtime = true;
        server = std::make_unique<Server>(account.dsn.c_str(), account.user.c_str(), account.password.c_str());
    }
    void TearDown() override
    {
        server.reset();
        if (runtime)
            LibCGlobalDone();
    }

    // Runs one statement on the test connection.
    void Sql(const std::string& sql) { server->Execute(sql.c_str()); }
    // A table name of this test alone, so test programs can run in parallel.
    std::string Name(const char* base) const
    {
        return std::string(base) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }

    Account account;
    bool runtime = false;
    std::unique_ptr<Server> server;
};

} // namespace odbc_test
