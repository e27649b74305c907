// Where a record the confirmation note names went once it left Download.
//
// The post-processing moves a record from <root>Download/<number> into its
// dated folder (<root><type>/<yyyy>/<mm>/<dd>/, from its description) under
// a number of that folder. While it is on its way its save descriptor
// (<root>Download/<number>.savedescr) names the place; afterwards only the
// dated folder holds it, its description moved there byte for byte.
//
// NotedRecordFiled tells whether that record is kept, whole, so that the
// same record served again may be confirmed without a second copy: either
// its save descriptor names a place in its dated folder where its data is
// (the description follows it there), or its dated folder
// holds a description with exactly the bytes served and the data file
// beside it (of the noted size, where the data is kept as it came; audio is
// decoded and only has to exist). Anything else (no such description, a
// link, a FIFO, a short data file, a description that does not parse) is
// false: the record is stored again.
//
// Reads files only; never throws; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// root: the archive root, ending in '/'; number: the record's twelve digits
// in Download; description: the bytes served; size: the data's size.
bool NotedRecordFiled(const std::string& root, const std::string& number, const char* description,
                      size_t description_size, uint64_t size);
