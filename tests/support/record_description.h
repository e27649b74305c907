// A record description in the archive's format, for fixture records.
#pragma once

#include <string>

// Builds the XML text around a fixed sender, recipient and time of day; type and info go in
// unescaped, so info must be ready-made XML elements, and numbers are not padded (month 3 gives
// "3").
inline std::string RecordDescription(const std::string& type, int year, int month, int day,
                                     const std::string& info = "")
{
    return "<?xml version=\"1.0\"?>\n<description version=\"1.0\" ext=\"0xa1b898b0\">\n\t<data type=\"" + type +
        "\">\n\t\t<timestamp year=\"" + std::to_string(year) + "\" month=\"" + std::to_string(month) + "\" day=\"" +
        std::to_string(day) +
        "\" hour=\"7\" min=\"8\" sec=\"9\"/>\n\t\t<from>\n\t\t\t<user boxId=\"12\" dbId=\"34\" name=\"Anna\" "
        "display=\"Anna B.\"/>\n\t\t</from>\n\t\t<to>\n\t\t\t<external name=\"Carl\" address=\"+49 30 123\" "
        "display=\"C\"/>\n\t\t</to>\n" +
        info + "\t</data>\n</description>\n";
}
