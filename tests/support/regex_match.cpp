/*
 * Wraps std::regex so that callers get plain strings: one helper copies a match's pieces into a
 * vector for the full-match, search and find-all paths, while replacing goes straight to the
 * library.
 */
#include "support/regex_match.h"

#include <regex>

namespace {

std::vector<std::string> groups_of(const std::smatch& m)
{
    std::vector<std::string> out;
    out.reserve(m.size());
    for (const auto& g : m)
        out.push_back(g.str());
    return out;
}

} // namespace

struct Compiled_Regex::Impl {
    std::regex re;
};

Compiled_Regex::Compiled_Regex(const std::string& pattern) : impl_(new Impl{std::regex(pattern)}) {}

// Defined here, where Impl is complete, because unique_ptr's deleter cannot delete a type that the
// header only declares.
Compiled_Regex::~Compiled_Regex() = default;

bool Compiled_Regex::full_match(const std::string& text, std::vector<std::string>* groups) const
{
    std::smatch m;
    if (!std::regex_match(text, m, impl_->re))
        return false;
    // A failed match has returned by now, so *groups then keeps its old contents.
    if (groups)
        *groups = groups_of(m);
    return true;
}

bool Compiled_Regex::find(const std::string& text, std::vector<std::string>* groups) const
{
    std::smatch m;
    if (!std::regex_search(text, m, impl_->re))
        return false;
    if (groups)
        *groups = groups_of(m);
    return true;
}

bool regex_full_match(const std::string& text, const std::string& pattern, std::vector<std::string>* groups)
{
    return Compiled_Regex(pattern).full_match(text, groups);
}

bool regex_find(const std::string& text, const std::string& pattern, std::vector<std::string>* groups)
{
    return Compiled_Regex(pattern).find(text, groups);
}

std::vector<std::vector<std::string>> regex_find_all(const std::string& text, const std::string& pattern)
{
    // A named object, since the iterator keeps a pointer to the regex and a temporary would leave
    // it dangling.
    const std::regex re(pattern);
    std::vector<std::vector<std::string>> out;
    for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it)
        out.push_back(groups_of(*it));
    return out;
}

std::string regex_replace_all(const std::string& text, const std::string& pattern, const std::string& with)
{
    return std::regex_replace(text, std::regex(pattern), with);
}
