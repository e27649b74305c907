// The frames of an SQLite write-ahead log, read from the file's bytes for
// tests that check what a commit or a kill left in the index's log.
//
// Only the log's current generation counts: frames whose salt is the
// header's. A frame counts once its 24-byte header is there, its page
// whole or not (a kill may come between the two writes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// For each frame of the current generation, in order: true when it is a
// commit frame (it carries the database's size after the commit).
inline std::vector<bool> WalCommitFrames(const std::string& wal)
{
    auto be32 = [&](size_t at) {
        return uint32_t(uint8_t(wal[at])) << 24 | uint32_t(uint8_t(wal[at + 1])) << 16 |
            uint32_t(uint8_t(wal[at + 2])) << 8 | uint32_t(uint8_t(wal[at + 3]));
    };
    std::vector<bool> frames;
    if (wal.size() < 32)
        return frames;
    const size_t page = be32(8);
    for (size_t at = 32; at + 24 <= wal.size(); at += 24 + page) {
        if (be32(at + 8) != be32(16) || be32(at + 12) != be32(20))
            break;
        frames.push_back(be32(at + 4) != 0);
    }
    return frames;
}
