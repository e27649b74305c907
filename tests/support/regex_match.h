// Regular expressions (ECMAScript grammar) for tests. Instantiating <regex>
// costs seconds of compile time in every translation unit that does it, so
// tests reach it through these few functions, compiled once. A pattern that
// does not compile throws std::regex_error. Patterns are compiled on each
// call: fine for a test's handful of lines.
#pragma once

#include <string>
#include <vector>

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
