// DescriptionParser: reads the XML description of one archived record (its
// data type, time, call id, duration, fax format and participants) and
// tells where the record belongs in the storage tree.
//
// Parse reads the whole file (or the bytes given) through Expat and never
// throws: a missing, empty, oversized or malformed file, a document whose
// values are incomplete or a data type that is no plain folder name gives
// false.
//
// Ownership: the parser owns its participants (deleted with it). The values
// are read by the database adapters directly. One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "engine/database/expat_reader.h"
#include "engine/database/participant.h"
#include "viz/viz_pointer_vector.h"
#include "viz/viz_string.h"

struct DescriptionCallInfo {
    int64_t call_id = 0;
    int32_t duration = 0;
    VIZ_String call_id_text; // the 18-character text form of call_id
    // 0 for "pdf", 1 for anything else; a description without a format
    // attribute counts as not "pdf".
    int32_t fax_format = 1;
};

class DescriptionParser : private ExpatReader {
public:
    // Descriptions are a few kilobytes; anything larger is refused unread.
    static constexpr size_t kMaxFileSize = 1u << 20;

    explicit DescriptionParser(const VIZ_String& file_name);

    bool Parse();
    // The same for a description held in memory; the file name then only
    // names it.
    bool Parse(const char* data, size_t size);

    const VIZ_String& GetType() const { return type_; }
    // "<type>/<yyyy>/<mm>/<dd>/" below the archive root.
    VIZ_String GetRelativeDirectory() const;
    // ".txt", ".wav", ".tif", ".pdf", ".dat" or "" by type.
    VIZ_String GetFileExtension() const;

    const VIZ_String& GetFileName() const { return file_name_; }
    const VIZ_String& GetVersion() const { return version_; }
    // Calendar fields as the standard broken-down time holds them (month
    // 0..11, year minus 1900); all -1 where the description gave none.
    const std::tm& GetTimestamp() const { return timestamp_; }
    // True when the time can name the record's folders and the index can
    // date it (RecordTimeSeconds): year 1970 to 9999, a day the month has,
    // a time of day in range.
    bool HasFolderDate() const;
    const DescriptionCallInfo& GetCallInfo() const { return call_info_; }
    const VIZ_Pointer_Vector<Participant>& GetParticipants() const { return participants_; }

private:
    // State of an open element; nesting is followed to five levels.
    enum State {
        kOther = -1,
        kDocument = 0,
        kDescription = 1,
        kData = 2,
        kTimestamp = 3,
        kFrom = 4,
        kTo = 5,
        kUser = 6,
        kGroup = 7,
        kInfo = 8,
        kExternal = 9,
    };
    static constexpr int kLevels = 5;

    void Reset();
    void OnStart(const char* name, const char** attributes) override;
    void OnEnd(const char* name) override;
    int NewState(int parent, const char* name);
    void ReadAttribute(int state, const char* name, const char* value);
    bool Validate();

    int depth_ = 0;
    int states_[kLevels + 1] = {};
    VIZ_String file_name_;
    VIZ_String version_;
    VIZ_String type_;
    std::tm timestamp_{};
    DescriptionCallInfo call_info_;
    VIZ_Pointer_Vector<Participant> participants_{true, 16};
    UserParticipant* user_ = nullptr;
    GroupParticipant* group_ = nullptr;
    ExternalParticipant* external_ = nullptr;
};
