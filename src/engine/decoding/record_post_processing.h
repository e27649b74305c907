// Record post-processing (DataEncodingThread::DecodeRecord): finishes one
// downloaded record. It checks and parses the record's description, moves a
// record of a "Download" folder into the dated folder of its archive root
// ("<type>/<yyyy>/<mm>/<dd>/") under the next number of that folder's
// counter, decodes a call recording into a WAV or MP3 file, turns the
// description into "<number>.descr" and adds the record to the index,
// together with the records the other decode workers have ready
// (IndexGroup: one transaction for all of them).
//
// Where a record ends: done, in its dated folder; done with its capture
// kept beside it (a call of which most of a stream's RTP did not decode,
// CallRecordingResult::refused: the audio is what decoded, the capture
// becomes "<number>.pcap" next to "<number>.wav" and "<number>.descr",
// linked there before the audio moves into place so that a crash at any
// step neither loses it nor leaves it in Download to be decoded again, and
// the reason is logged at level 0); unchanged (a description
// that is missing, claimed by another process or cannot be parsed, any
// other failure before the moves, a move that kept failing, a capture the
// system failed to read, a decode cut short by a stop request: the next
// scan queues it again); or with its description renamed to "<file>.bad" and
// its data left where it was (an empty description, a missing data file, a
// capture that cannot be decoded or that kept failing to be read, a record
// type that is not a plain lower-case word, a time the index cannot date).
//
// A relocated record's "<file>.savedescr" holds its final path without
// extension from before its first move until its index insert succeeded.
// A record tried again with its save descriptor present keeps that name and
// finishes what is left (the data move or decoding only when the data is
// not in place yet), so a crash at any step neither stores a record twice
// nor leaves it unindexed; where another record holds that name (a
// description other than ours is there: the try found the data's name taken
// and was killed before the save descriptor named the next number), the
// record moves on to the next number, and a capture it kept under the taken
// one goes along. The scan's save-descriptor retry indexes a record whose
// description had moved already. A call recording's audio is flushed,
// and its folder after both moves (by the index group, once for the records
// of a group that land in it, right before their rows are added), before
// the capture is deleted; on a
// decode worker the capture's file is kept, under a hidden name in its
// Download folder, as the worker's next temporary audio file instead of
// being freed (SpareFiles::Release removes it once the worker is idle),
// but only a capture that is the process's user's regular file with no
// other name: a file linked from elsewhere is never rewritten. The first
// record of a run in a dated folder removes the temporary files that a
// killed run left there.
//
// File operations never replace an existing file: a taken number is noticed
// (EEXIST), the folder's counter is brought up to the highest number present
// and the record takes the next one. The audio is decoded into a hidden
// temporary file in the destination folder (same file system, so the final
// move is one rename) which is removed on every path that does not move it
// into place. The description is moved before the capture is deleted.
//
// Several processes (archivers sharing a storage root) may post-process one
// Download folder: a record is claimed (RecordClaim, an exclusive flock on
// its description) for the whole of its post-processing, and one that
// another process holds or has moved away is passed over without a failure.
// A dated folder's stale temporaries are removed at its first record of the
// run only while no other archiver is present on the root (RootPresence),
// and a temporary audio file stays locked while it is written besides.
//
// Threads: runs on the decode workers, several records at a time; the
// counter files are guarded by the process-wide lock, a record's save
// descriptor is its worker's alone. Failures are
// handled here (log lines on "diruzid", status texts); only the runtime's
// allocation failure leaves.
#pragma once

#include <cstddef>
#include <functional>

#include "engine/storage/storage_path.h"
#include "engine/decoding/call_recording_decoder.h"
#include "engine/decoding/decode_queue.h"
#include "viz/viz_string.h"

class DescriptionParser;

struct DecodeRecordOptions {
    // Adds a record to the index; the engine's DataBaseManager by default.
    std::function<void(const VIZ_String& path, DescriptionParser& description)> add_file;
    CallRecordingOptions decoding;
    // A move that keeps failing is tried this many times, with this pause
    // between tries (cut short by a stop request), then left for a later scan.
    int move_attempts = 5;
    // Passes over one unchanged description that cannot be parsed before
    // it is given up as ".bad".
    int parse_attempts = 3;
    // Passes over one unchanged capture that the system fails to read (an
    // I/O error) before it is given up as ".bad".
    int read_attempts = 3;
    int move_retry_ms = 200;
};

// The post-processing of one record, with the task's flags: claim, check
// the description, plan the place, place the data, place the description,
// drop the capture, index.
void DecodeRecord(const DecodeTask& task, const DecodeRecordOptions& options = DecodeRecordOptions());

// The job of the engine's decode queue: DecodeRecord of each task.
DecodeJob RecordPostProcessingJob(DecodeRecordOptions options = DecodeRecordOptions());

// The longest record type: it names a folder of the storage tree.
constexpr size_t kMaxRecordTypeLength = 32;

// True for a record type that may name a folder: 1 to kMaxRecordTypeLength
// of 'a'..'z'.
bool IsPlainRecordType(const VIZ_String& type);
