// ClaimRows: the table qva_system_claim of an external index, one row per
// QV system that an archiver claims (QV_SYSTEM the primary key, OWNER,
// STORAGE_ROOT, TOKEN, BEAT), on a connection of its own. The claim of a
// QV system (archiving's QvSystemClaim) keeps its row through this class
// alone, so the SQL of the claim and the data source stay in this room.
//
// Ownership: the caller's; the connection goes with the object. Threads:
// one at a time (the claim's keeper). Failures: the constructor and every
// operation raise a VIZ_Exception when the index cannot be used; a change
// that another archiver's change of the same row beat (a duplicate key, a
// lost lock conflict or, on a cluster, a failed certification) raises
// ClaimRows::Beaten instead, after which the row is read again.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "viz/viz_exception.h"

class Server;

class ClaimRows {
public:
    class Beaten : public VIZ_Exception {
    public:
        explicit Beaten(const VIZ_String& text) { set_message(text); }
    };
    struct Row {
        std::string owner;
        std::string root;
        std::string token;
        int64_t beat = 0;
    };

    // Connects to the source and makes the table when it is missing.
    ClaimRows(const std::string& source, const std::string& user, const std::string& password);
    ~ClaimRows();
    ClaimRows(const ClaimRows&) = delete;
    ClaimRows& operator=(const ClaimRows&) = delete;

    // The row of system; false when it has none.
    bool Read(const std::string& system, Row& row);
    // A new row of system with BEAT 0.
    void Insert(const std::string& system, const Row& row);
    // BEAT raised by one on the row of system that holds token; true when
    // there was such a row.
    bool Renew(const std::string& system, const std::string& token);
    // The row of system, if it still holds seen_token and seen_beat, made
    // this one's (BEAT 0); true when it was.
    bool TakeOver(const std::string& system, const Row& row, const std::string& seen_token, int64_t seen_beat);
    // Deletes the row of system that holds token.
    void Delete(const std::string& system, const std::string& token);

private:
    bool ReadRow(const std::string& system, Row& row);
    // Runs a statement with text parameters; the rows it changed.
    int64_t Change(const char* sql, std::initializer_list<const std::string*> params);

    std::unique_ptr<Server> server_;
};
