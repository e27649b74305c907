#include "engine/database/cad_description_parser.h"

#include <cstring>

#include "engine/odbc/db_exception.h"
#include "engine/database/mapped_file.h"
#include "vuro/ipc/ipc_call_id.h"

namespace {

// The file is the inside of a document: it is read between these two.
constexpr char kOpening[] = "<?xml version=\"1.0\"?><base>\n";
constexpr char kClosing[] = "\n</base>\n";
static_assert(sizeof(kOpening) - 1 == 28 && sizeof(kClosing) - 1 == 9);

} // namespace

CadDescriptionParser::CadDescriptionParser(int64_t media_id, int64_t call_id, const VIZ_String& path,
                                           AddCallbackInterface* receiver)
    : media_id_(media_id), call_id_(call_id), path_(path), receiver_(receiver)
{
}

bool CadDescriptionParser::Parse()
{
    states_[0] = kDocument;
    depth_ = 0;
    try {
        MappedFile file;
        file.Open(path_.c_str(), kMaxFileSize);
        // Where Expat stops (trailing junk, a declaration inside the file),
        // the values read before it stand; the result says nothing of that.
        Feed({{kOpening, sizeof(kOpening) - 1, false},
              {file.Data(), file.Size(), false},
              {kClosing, sizeof(kClosing) - 1, true}});
        return !name_.empty() && !type_.empty();
    } catch (const DB_Exception&) {
        // The receiver's failure belongs to the record being written, which
        // must not be committed without its values.
        throw;
    } catch (...) {
        return false;
    }
}

void CadDescriptionParser::OnStart(const char* name, const char** attributes)
{
    const int level = depth_;
    int state = kOther;
    if (level < kLevels) {
        if (states_[level] == kDocument && std::strcmp(name, "base") == 0)
            state = kBase;
        else if (states_[level] == kBase && std::strcmp(name, "record") == 0)
            state = kRecord;
        states_[level + 1] = state;
    }
    ++depth_;
    if (depth_ > kLevels - 1 || state != kRecord)
        return;
    for (const char** a = attributes; a[0]; a += 2) {
        if (std::strcmp(a[0], "name") == 0)
            name_ = a[1];
        else if (std::strcmp(a[0], "type") == 0)
            type_ = a[1];
        else if (std::strcmp(a[0], "value") == 0)
            value_ = a[1];
        else if (std::strcmp(a[0], "description") == 0)
            description_ = a[1];
    }
}

void CadDescriptionParser::OnEnd(const char*)
{
    if (depth_ >= 1 && depth_ <= kLevels && states_[depth_] == kRecord)
        receiver_->AddCadEntry(media_id_, TGCallID::ToString(TGCallID{call_id_}), name_, value_, description_);
    --depth_;
}
