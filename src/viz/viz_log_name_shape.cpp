/*
 * Turns a file name pattern into a list of pieces, each either fixed text or a run of digits, and
 * tests names against that list. The parser walks the pattern once and refuses it, with a reason
 * and an empty shape, when a conversion has no fixed width or both ends are digits. Matching walks
 * the same pieces over a name from left to right, so no backtracking is needed.
 */
#include "viz/viz_log_name_shape.h"

namespace {

// The digits each conversion gives; 0 for one that is not a fixed count of
// digits. %F and %T stand for their parts.
int ConversionDigits(char c)
{
    switch (c) {
    case 'Y':
    case 'G':
        return 4;
    case 'j':
        return 3;
    case 'm':
    case 'd':
    case 'H':
    case 'M':
    case 'S':
    case 'y':
    case 'I':
    case 'U':
    case 'W':
    case 'V':
    case 'g':
    case 'C':
        return 2;
    case 'u':
    case 'w':
        return 1;
    default:
        return 0;
    }
}

} // namespace

VIZ_Log_Name_Shape VIZ_Log_Name_Shape::of(const std::string& pattern, std::string& reason)
{
    VIZ_Log_Name_Shape shape;
    auto text = [&](const std::string& t) {
        // Neighbouring characters share one piece, while digits start their own: "a-%m.log"
        // becomes "a-", two digits, ".log".
        if (shape.pieces_.empty() || shape.pieces_.back().digits)
            shape.pieces_.push_back({});
        shape.pieces_.back().text += t;
    };
    auto digits = [&](int n) { shape.pieces_.push_back({{}, n}); };
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%') {
            text(std::string(1, pattern[i]));
            continue;
        }
        // A pattern that ends in a lone '%' yields '\0' here and is refused below like an unknown
        // conversion.
        const char c = i + 1 < pattern.size() ? pattern[++i] : '\0';
        if (c == '%') {
            text("%");
        } else if (c == 'F') {
            digits(4), text("-"), digits(2), text("-"), digits(2);
        } else if (c == 'T') {
            digits(2), text(":"), digits(2), text(":"), digits(2);
        } else if (ConversionDigits(c)) {
            digits(ConversionDigits(c));
        } else {
            reason = std::string("its conversion %") + (c ? std::string(1, c) : std::string()) +
                " is not a fixed count of digits, so its files cannot be told from others";
            return {};
        }
    }
    if (shape.pieces_.empty()) {
        reason = "it names no file";
        return {};
    }
    // One fixed end is enough: "%Y.log" passes, "%Y%m%d" does not.
    if (shape.pieces_.front().digits && shape.pieces_.back().digits) {
        reason = "it has no fixed text before or after its conversions, so every dated file of its folder "
                 "has its shape: name it like sorvald-%Y%m%d.log";
        return {};
    }
    return shape;
}

bool VIZ_Log_Name_Shape::matches(const std::string& name) const
{
    if (pieces_.empty())
        return false;
    if (matches_at(name, name.size()))
        return true;
    // With the pattern "a-%m.log", "a-07.log.1" fails at its full length of 10 and matches with
    // end 8.
    return name.size() > 2 && name.compare(name.size() - 2, 2, ".1") == 0 && matches_at(name, name.size() - 2);
}

bool VIZ_Log_Name_Shape::matches_at(const std::string& name, size_t end) const
{
    size_t at = 0;
    for (const Piece& p : pieces_) {
        if (p.digits) {
            for (int k = 0; k < p.digits; ++k, ++at)
                if (at >= end || name[at] < '0' || name[at] > '9')
                    return false;
        } else {
            // The digit loop never moves at past end, so this subtraction cannot wrap.
            if (end - at < p.text.size() || name.compare(at, p.text.size(), p.text) != 0)
                return false;
            at += p.text.size();
        }
    }
    return at == end;
}
