#include "support/mariadb_session.h"

#include <strings.h>

namespace {

// The statements ended, once: without the blanks and ';' at their end, so
// that the call's own ';' ends the last one and no empty statement follows;
// after a closing "delimiter ;" command just the line's end.
std::string ended(const std::string& sql)
{
    size_t end = sql.size();
    while (end > 0 && (sql[end - 1] == ';' || sql[end - 1] == ' ' || sql[end - 1] == '\n' || sql[end - 1] == '\t' || sql[end - 1] == '\r'))
        --end;
    const size_t line = sql.rfind('\n', end == 0 ? 0 : end - 1);
    const std::string last = sql.substr(line == std::string::npos ? 0 : line + 1);
    if (strncasecmp(last.c_str(), "delimiter ", 10) == 0)
        return sql + "\n";
    return sql.substr(0, end) + ";\n";
}

} // namespace

Mariadb_Session::Mariadb_Session(std::vector<std::string> command) : command_(std::move(command))
{
    // Statements as they come, each answer written at once, and on after
    // a failed statement. An error names no line: its line in the
    // session's whole input would tell two calls with the same error apart.
    command_.insert(command_.end(), {"--batch", "--unbuffered", "--force", "--skip-line-numbers"});
}

bool Mariadb_Session::Exchange(const std::string& input, std::string* out, std::string* err, int timeout_ms)
{
    if (!process_)
        process_ = std::make_unique<Dialog_Process>(command_, false);
    const std::string marker = "mariadb-session-marker-" + std::to_string(++calls_);
    std::string end_line;
    if (!process_->Exchange(input + "select '" + marker + "';\n", marker, out, &end_line, err, timeout_ms)) {
        if (err->empty())
            *err = "the mariadb command ended or did not answer in time";
        return false;
    }
    return end_line == marker;
}

bool Mariadb_Session::Run(const std::string& db, const std::string& sql, std::string* out, std::string* err,
                          int timeout_ms)
{
    // The database first on its own: the statements must not run elsewhere.
    if (!db.empty()) {
        std::string name;
        for (char c : db)
            name += c == '`' ? std::string("``") : std::string(1, c);
        if (!Exchange("use `" + name + "`;\n", out, err, timeout_ms) || !err->empty() || !out->empty()) {
            const std::string why = err->empty() ? *out : *err;
            std::string ignored_out, ignored_err;
            Exchange("use information_schema;\n", &ignored_out, &ignored_err, timeout_ms);
            out->clear();
            *err = why.empty() ? "database " + db + " could not be used" : why;
            return false;
        }
    }
    return Exchange("set session time_zone = default;\n" + ended(sql) + "use information_schema;\n", out, err,
                    timeout_ms);
}
