// DescribedPlace: where a record description puts its record, for those
// outside the index that check a record against its description (the
// download's note of a record it was served): the record's dated folder
// below the storage root ("type/yyyy/mm/dd/") and its data file's
// extension, read by the description parser of the index. A pure function
// of the text; any thread.
#pragma once

#include <cstddef>
#include <string>

struct DescribedPlace {
    std::string folder;
    std::string extension;
};

// False when the description cannot be read.
bool ReadDescribedPlace(const char* description, size_t size, DescribedPlace& place);
