/*
 * Runs the index's parser over a description and copies out folder and extension; when parsing
 * fails, `place` is left unchanged.
 */
#include "engine/database/described_place.h"

#include "engine/database/description_parser.h"

bool ReadDescribedPlace(const char* description, size_t size, DescribedPlace& place)
{
    DescriptionParser parser(VIZ_String("served description"));
    if (!parser.Parse(description, size))
        return false;
    place.folder = parser.GetRelativeDirectory().c_str();
    place.extension = parser.GetFileExtension().c_str();
    return true;
}
