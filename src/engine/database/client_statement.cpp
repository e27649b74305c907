#include "engine/database/client_statement.h"

#include <cctype>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "engine/database/archive_schema.h"

namespace {

// One way a server may read a statement's text.
struct Reading {
    bool backslash_escapes;
    bool double_quoted_names;
    // "#" and "-- " comments, executable comments, no bracketed names.
    bool mysql;
    // An executable comment with a version (or MariaDB's marker) is a
    // plain comment: the server is older, or not MariaDB.
    bool versioned_skipped;
    ClientStatement::HighBytes high;
};

struct Token {
    enum Kind { kWord,   // a keyword or a plain name, lower case
                kName,   // a quoted name, lower case, without its quotes
                kString, // a string (its text is not kept)
                kNumber,
                kPunct };
    Kind kind;
    std::string text;

    bool Is(const char* word) const { return kind == kWord && text == word; }
    bool Names(const char* name) const { return (kind == kWord || kind == kName) && text == name; }
};

// A name in lower case as a server that folds table names (MySQL's
// lower_case_table_names) folds it: that also turns a capital dotted I
// into a plain "i".
std::string Folded(const std::string& name)
{
    std::string folded;
    for (size_t i = 0; i < name.size(); ++i) {
        if (name.compare(i, 2, "\xc4\xb0") == 0) {
            folded += 'i';
            ++i;
        } else {
            folded += char(std::tolower(static_cast<unsigned char>(name[i])));
        }
    }
    return folded;
}

bool Blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The tokens of a statement as `how` reads it; comments and blanks go.
// ambiguous is set where two readings cannot tell what a server runs: a
// server skips or runs each versioned executable comment on its own, so
// two of them mix readings, and one it skips may nest a plain comment
// (MariaDB) or not (MySQL). unplaced is set where a byte above 127 stands
// that the connection's character set may read as a blank or a control
// character (outside strings, quoted names and comments, or after "--").
std::vector<Token> Tokens(const char* sql, const Reading& how, bool* ambiguous, bool* unplaced)
{
    const bool high_letters = !how.mysql || how.high == ClientStatement::HighBytes::kUtf8;
    int optional_comments = 0;
    std::vector<Token> tokens;
    const auto name_char = [&](unsigned char c) {
        return std::isalnum(c) || c == '_' || c == '$' || (c >= 0x80 && high_letters) || (c == '#' && !how.mysql);
    };
    bool in_executable = false;
    const char* p = sql;
    while (*p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (Blank(c)) {
            ++p;
            continue;
        }
        // MySQL's "-- " needs a blank or a control character after it.
        if (c == '-' && p[1] == '-' && static_cast<unsigned char>(p[2]) >= 0x80 && !high_letters)
            *unplaced = true;
        const bool dashes = c == '-' && p[1] == '-' &&
            (!how.mysql || static_cast<unsigned char>(p[2]) <= ' ' || p[2] == 0x7f);
        if (dashes || (c == '#' && how.mysql)) {
            while (*p && *p != '\n')
                ++p;
            continue;
        }
        if (c == '/' && p[1] == '*') {
            const bool marker = how.mysql && (p[2] == '!' || (p[2] == 'M' && p[3] == '!'));
            const char* text = p + (p[2] == '!' ? 3 : 4);
            const bool versioned = p[2] == 'M' || std::isdigit(static_cast<unsigned char>(*text));
            if (marker && (in_executable || (versioned && ++optional_comments > 1)))
                *ambiguous = true;
            if (marker && !in_executable && !(versioned && how.versioned_skipped)) {
                // Its text is statement text, up to its "*/".
                while (std::isdigit(static_cast<unsigned char>(*text)))
                    ++text;
                p = text;
                in_executable = true;
                continue;
            }
            p += 2;
            while (*p && !(p[0] == '*' && p[1] == '/')) {
                if (marker && p[0] == '/' && p[1] == '*')
                    *ambiguous = true;
                ++p;
            }
            if (*p)
                p += 2;
            continue;
        }
        if (in_executable && c == '*' && p[1] == '/') {
            p += 2;
            in_executable = false;
            continue;
        }
        if (c == '\'' || (c == '"' && !how.double_quoted_names)) {
            // A doubled quote, or a backslash where it escapes, stands for
            // one.
            for (++p; *p; ++p) {
                if (*p == '\\' && how.backslash_escapes && p[1])
                    ++p;
                else if (p[0] == char(c) && p[1] == char(c))
                    ++p;
                else if (*p == char(c))
                    break;
            }
            if (*p)
                ++p;
            tokens.push_back({Token::kString, ""});
            continue;
        }
        if (c == '`' || c == '"' || (c == '[' && !how.mysql)) {
            const char close = c == '[' ? ']' : char(c);
            std::string name;
            for (++p; *p; ++p) {
                if (*p == close && close != ']' && p[1] == close)
                    ++p;
                else if (*p == close)
                    break;
                name += *p;
            }
            if (*p)
                ++p;
            tokens.push_back({Token::kName, Folded(name)});
            continue;
        }
        if (c >= 0x80 && !high_letters)
            *unplaced = true;
        if (std::isdigit(c)) {
            // Letters right after digits are read as a word of their own as
            // well: a server may read "1into" as a number and a keyword.
            const char* begin = p;
            while (std::isdigit(static_cast<unsigned char>(*p)) || *p == '.')
                ++p;
            tokens.push_back({Token::kNumber, std::string(begin, p)});
            continue;
        }
        if (name_char(c)) {
            const char* begin = p;
            while (*p && name_char(static_cast<unsigned char>(*p)))
                ++p;
            tokens.push_back({Token::kWord, Folded(std::string(begin, p))});
            continue;
        }
        tokens.push_back({Token::kPunct, std::string(1, char(c))});
        ++p;
    }
    return tokens;
}

bool OneOf(const std::string& word, std::initializer_list<const char*> words)
{
    for (const char* w : words)
        if (word == w)
            return true;
    return false;
}

constexpr const char* kKinds = "select, with, show, describe, explain, insert, update, delete or replace";

// The refusal of the statement as one reading has it (empty: it may run);
// writes tells whether it is a row write.
std::string Refusal(const std::vector<Token>& t, ClientStatement::Dialect dialect, bool* writes)
{
    size_t first = 0;
    while (first < t.size() && t[first].kind == Token::kPunct && t[first].text == "(")
        ++first;
    if (first == t.size())
        return "A statement of nothing but parentheses";
    if (t[first].kind != Token::kWord)
        return std::string("A client may run one ") + kKinds + " statement; it does not begin with a keyword";
    const std::string& kind = t[first].text;
    const bool read = OneOf(kind, {"select", "with", "show", "describe", "desc", "explain"}) ||
        (kind == "pragma" && dialect == ClientStatement::Dialect::kSqlite);
    const bool write = OneOf(kind, {"insert", "update", "delete", "replace"});
    if (!read && !write)
        return std::string("A client may run one ") + kKinds + " statement, not " + kind;
    if (first > 0 && kind != "select" && kind != "with")
        return "Only a select or with statement may begin with a parenthesis";
    // The verb of the statement: a with's first writing verb outside the
    // parentheses of its common tables.
    size_t verb = first;
    if (kind == "with") {
        int depth = 0;
        for (size_t i = first + 1; i < t.size() && verb == first; ++i) {
            if (t[i].kind == Token::kPunct)
                depth += t[i].text == "(" ? 1 : t[i].text == ")" ? -1
                                                                 : 0;
            else if (depth == 0 && t[i].kind == Token::kWord && OneOf(t[i].text, {"insert", "update", "delete", "replace"}))
                verb = i;
        }
    }
    *writes = write || verb != first;
    bool target = OneOf(t[verb].text, {"insert", "replace"});
    for (size_t i = first; i < t.size(); ++i) {
        const Token& w = t[i];
        if (w.kind == Token::kPunct && w.text == ";") {
            for (size_t j = i + 1; j < t.size(); ++j)
                if (!(t[j].kind == Token::kPunct && t[j].text == ";"))
                    return "A client may run one statement at a time";
            break;
        }
        if (w.Names("load_file"))
            return "load_file reads a file of the server's host: a client may not";
        if (w.Is("into")) {
            // An insert's target, after its verb and modifiers only.
            bool modifiers = target;
            for (size_t j = verb + 1; modifiers && j < i; ++j)
                modifiers = t[j].kind == Token::kWord &&
                    OneOf(t[j].text, {"low_priority", "delayed", "high_priority", "ignore", "or", "rollback", "abort", "replace", "fail"});
            target = false;
            if (!modifiers)
                return "A client's statement may not write its result into a file or variable (into)";
        }
        const auto at = [&](std::initializer_list<const char*> seq) {
            size_t j = i;
            for (const char* s : seq)
                if (j >= t.size() || !t[j++].Is(s))
                    return false;
            return true;
        };
        if (at({"for", "update"}) || at({"for", "share"}) || at({"lock", "in", "share", "mode"}))
            return "A locking read (for update, for share, lock in share mode) would hold up the index's own "
                   "writes: a client may not lock rows";
        if (*writes) {
            for (const char* table : archive_schema::kEngineTables)
                if (w.Names(table))
                    return std::string("The table ") + table + " is the engine's own: a client may only read it";
            // The server's own schemas hold its accounts, routines and
            // events.
            const bool qualifies = i + 1 < t.size() && t[i + 1].kind == Token::kPunct && t[i + 1].text == ".";
            for (const char* schema : {"mysql", "sys", "performance_schema", "information_schema"})
                if (qualifies && w.Names(schema))
                    return std::string("The schema ") + schema + " is the server's own: a client may not write it";
        }
    }
    return "";
}

} // namespace

ClientStatement::Verdict ClientStatement::Judge(const char* sql, Dialect dialect, HighBytes high)
{
    Verdict verdict;
    const bool mysql = dialect == Dialect::kMysql;
    if (mysql && high == HighBytes::kMultiByte)
        for (const char* p = sql ? sql : ""; *p; ++p)
            if (static_cast<unsigned char>(*p) >= 0x80)
                return {"The connection's character set may read a byte above 127 and a quote or backslash after it "
                        "as one character: a client's statement may hold no such byte",
                        false};
    // A reading in which the text is all comment runs nothing (an older
    // server skipping a versioned executable comment): it is no reason to
    // refuse, but a text that is nothing in every reading is.
    bool something = false;
    for (const bool backslash : {true, false})
        for (const bool names : {false, true})
            for (const bool skipped : {false, true}) {
                if (skipped && !mysql)
                    continue;
                bool ambiguous = false;
                bool unplaced = false;
                const std::vector<Token> tokens =
                    Tokens(sql ? sql : "", {backslash, names, mysql, skipped, high}, &ambiguous, &unplaced);
                if (ambiguous)
                    return {"A statement may hold one executable comment that a server may skip, with no comment "
                            "inside it and in no other",
                            false};
                if (unplaced)
                    return {"The connection's character set may read a byte above 127 as a blank or a control "
                            "character: a client's statement may hold such bytes only in strings, quoted names and "
                            "comments",
                            false};
                if (tokens.empty())
                    continue;
                something = true;
                bool writes = false;
                std::string refusal = Refusal(tokens, dialect, &writes);
                if (!refusal.empty())
                    return {refusal, false};
                verdict.writes = verdict.writes || writes;
            }
    if (!something)
        return {"An empty statement", false};
    return verdict;
}
