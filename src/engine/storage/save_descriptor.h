// SaveDescriptor: the save descriptor of a record being moved out of a
// "Download" folder ("<record>.savedescr", naming the record's place in the
// dated tree from before its first move until it is indexed), written and
// taken away without making or removing a file for every record.
//
// Each decode worker keeps one spare file per Download folder, a hidden
// temporary name (".savedescr.tmp" and six random characters, which the
// start's cleanup removes when a run was killed), held open by the thread
// through its renames. Write puts the text into the spare (padded with NUL bytes to a multiple of 512 bytes, which readers
// of mark files cut off), flushes it, and renames it to the record's save
// descriptor, replacing any that was there; Drop renames the save descriptor
// back to the spare's name (a rename that never replaces). The first write
// in a folder, and any write whose spare is in use, gone or no longer our
// own file of that one name (IsOwnSpare, spare_files.h: a save descriptor
// replaced by a second name of another file comes back as the spare, and
// that file is never written), writes the file like SaveRecordMark
// (mark_files.h). A reader therefore finds the whole
// text or no save descriptor at all: the text is flushed before the file
// takes the record's name. A save descriptor that is never dropped (its
// record's insert failed: the scan finishes it) keeps its file and its
// text; the thread's spare is then the next file it drops.
//
// The spares are the calling thread's own, in the registry of spare files
// (spare_files.h), which releases them. Failures: Write throws like
// SaveRecordMark; Drop removes the save descriptor when it cannot be
// renamed.
#pragma once

#include "viz/viz_string.h"

namespace SaveDescriptor {

void Write(const VIZ_String& path, const VIZ_String& text);
void Drop(const VIZ_String& path);

} // namespace SaveDescriptor
