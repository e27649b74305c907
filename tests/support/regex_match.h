// Regular expressions (ECMAScript grammar) for tests. Instantiating <regex>
// costs seconds of compile time in every translation unit that does it, so
// tests reach it through these few functions, compiled once. A pattern that
// does not compile throws std::regex_error. The free functions compile
// their pattern on each call; a test that matches many lines keeps one
// Compiled_Regex instead.
#pragma once

#include <memory>
#include <string>
#include <vector>

// A pattern compiled once, for matching many texts.
class Compiled_Regex {
public:
    explicit Compiled_Regex(const std::string& pattern);
    ~Compiled_Regex();
    Compiled_Regex(const Compiled_Regex&) = delete;
    Compiled_Regex& operator=(const Compiled_Regex&) = delete;

    // As regex_full_match and regex_find below.
    bool full_match(const std::string& text, std::vector<std::string>* groups = nullptr) const;
    bool find(const std::string& text, std::vector<std::string>* groups = nullptr) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Whether pattern matches the whole text. On a match *groups (when given)
// holds the whole match, then each group ("" for one that took no part).
bool regex_full_match(const std::string& text, const std::string& pattern, std::vector<std::string>* groups = nullptr);

// Whether pattern matches somewhere in text; the first match's groups as
// above.
bool regex_find(const std::string& text, const std::string& pattern, std::vector<std::string>* groups = nullptr);

// Every match in text, in order, each as the whole match then its groups.
std::vector<std::vector<std::string>> regex_find_all(const std::string& text, const std::string& pattern);

// text with every match of pattern replaced by with ($1 etc. allowed).
std::string regex_replace_all(const std::string& text, const std::string& pattern, const std::string& with);
