// CadDescriptionParser: reads the call-associated data file of a "cad"
// record (a run of <record name= type= value= description=/> elements with
// no root of their own) and hands each value, with the record's media id
// and call id, to a receiver: the database interface.
//
// A value is delivered at the end tag of its record; attributes are not
// cleared between records, so a record that lacks one repeats the previous
// record's. Reading stops where the text stops being well formed; values
// delivered before stay delivered. A file that cannot be read gives false;
// a receiver's database failure (DB_Exception) ends the reading and reaches
// the caller, whose record must then not be kept without its values; any
// other failure of the receiver ends the reading and gives false.
//
// Ownership: the receiver is not owned. Lives for one Parse on one thread;
// the receiver takes its own mutex per value.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/database/expat_reader.h"
#include "viz/viz_event.h"
#include "viz/viz_string.h"

class CadDescriptionParser : private ExpatReader {
public:
    // The receiver of the values: AddCadEntry takes the receiver's mutex
    // around AddCad. The mutex is recursive for its owning thread.
    class AddCallbackInterface {
    public:
        virtual void AddCad(int64_t media_id, const VIZ_String& call_id, const VIZ_String& name,
                            const VIZ_String& value, const VIZ_String& description) = 0;
        virtual ~AddCallbackInterface() = default;

        void AddCadEntry(int64_t media_id, const VIZ_String& call_id, const VIZ_String& name,
                         const VIZ_String& value, const VIZ_String& description)
        {
            VIZ_Mutex_Guard hold(mutex_);
            AddCad(media_id, call_id, name, value, description);
        }

    protected:
        AddCallbackInterface() = default;
        VIZ_Mutex mutex_;
    };

    // Data files of call-associated values are small; larger ones are
    // refused unread.
    static constexpr size_t kMaxFileSize = 16u << 20;

    CadDescriptionParser(int64_t media_id, int64_t call_id, const VIZ_String& path,
                         AddCallbackInterface* receiver);

    // True when the last record read had a name and a type.
    bool Parse();

private:
    static constexpr int kLevels = 5;
    enum State { kOther = -1,
                 kDocument = 0,
                 kBase = 1,
                 kRecord = 2 };

    void OnStart(const char* name, const char** attributes) override;
    void OnEnd(const char* name) override;

    int depth_ = 0;
    int states_[kLevels + 1] = {};
    int64_t media_id_;
    int64_t call_id_;
    VIZ_String name_;
    VIZ_String type_;
    VIZ_String value_;
    VIZ_String description_;
    VIZ_String path_;
    AddCallbackInterface* receiver_;
};
