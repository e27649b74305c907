// The `mariadb` command kept running for a test's many looks at its
// databases: each call writes its statements to the command's standard
// input, followed by a select of a marker line, and answers what the command
// printed up to the marker. One client process for the test instead of one
// per statement.
//
// A call runs as a fresh `mariadb ... DB -e SQL` would: in database DB (with
// none, in information_schema) and in the server's time zone, the one session setting the
// tests change for a call. Between calls the session rests in
// information_schema, so it never shows up in the process list as a client
// of a test's database. What a call gives back is what the command printed:
// the rows on the standard output, any error on the standard error. The
// statements after a failed one still run (--force); a failed call fails
// its test anyway.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/dialog_process.h"

class Mariadb_Session {
public:
    // `command`: the command and its options, without a database.
    explicit Mariadb_Session(std::vector<std::string> command);

    // Runs `sql` (statements, the last one's ';' optional) in `db`. False
    // when the database could not be used, or the command could not be
    // started, ended or did not answer within the deadline.
    bool Run(const std::string& db, const std::string& sql, std::string* out, std::string* err,
             int timeout_ms = 300000);
    // Ends the command; the next call starts another.
    void Close() { process_.reset(); }

private:
    bool Exchange(const std::string& input, std::string* out, std::string* err, int timeout_ms);

    std::vector<std::string> command_;
    std::unique_ptr<Dialog_Process> process_;
    unsigned calls_ = 0;
};
