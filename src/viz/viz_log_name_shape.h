// The names a log_device pattern gives ("sorvald-%Y%m%d.log"): the pattern's
// fixed text with, where it has a conversion, digits of that conversion's
// width ("sorvald-20261217.log"), and the same with ".1" after it (a file set
// aside by the size bound). The size bound removes only such names, so a
// file of the folder that the device did not name (a program, an index, a
// hand-kept "sorvald-before-upgrade.log") is never taken for an old log.
//
// A pattern whose names could not be told from other files is refused by
// `of`, with its reason: one without fixed text before or after its
// conversions ("%Y%m%d": every dated file of the folder has that shape), and
// one with a conversion whose text is not a fixed count of digits ("%a",
// "%s"). Plain value type; no state beyond the parsed pattern.
#pragma once

#include <string>
#include <vector>

class VIZ_Log_Name_Shape {
public:
    // The shape of a file name pattern (no folder). On a refusal the shape
    // matches nothing and reason says why.
    static VIZ_Log_Name_Shape of(const std::string& pattern, std::string& reason);

    bool matches(const std::string& name) const;

private:
    // Fixed text, or (when digits > 0) a run of that many digits.
    struct Piece {
        std::string text;
        int digits = 0;
    };
    bool matches_at(const std::string& name, size_t end) const;

    std::vector<Piece> pieces_;
};
