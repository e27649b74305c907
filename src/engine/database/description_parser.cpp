/*
 * Reads an XML description into the parser's fields and derives the storage folder and file
 * extension from them. Both Parse forms clear the old result, feed the bytes to Expat and then
 * check what was gathered. While Expat runs, OnStart asks NewState what an element means under its
 * parent, keeps the answer in states_ at the element's depth, and passes the attributes to
 * ReadAttribute; OnEnd steps back up. Elements that are not recognised are skipped with all they
 * contain, so they do no harm to the rest of the document.
 */
#include "engine/database/description_parser.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "engine/context/record_time.h"
#include "engine/database/mapped_file.h"
#include "vuro/ipc/ipc_call_id.h"

namespace {

// Decimal text as the description writes numbers: optional leading white
// space and sign, then digits; 0 when there are none. Out-of-range values
// saturate.
int64_t ReadNumber(const char* text) { return std::strtoll(text, nullptr, 10); }

// The lower 32 bits, as the 32-bit fields keep them.
int32_t Low32(int64_t value, uint32_t minus = 0)
{
    // The subtraction is done unsigned because it wraps there without signed overflow. Year 2024
    // minus 1900 gives 124, and month 0 minus 1 gives -1.
    return static_cast<int32_t>(static_cast<uint32_t>(value) - minus);
}

// A type becomes a folder name below the archive root: it must be one plain
// path component.
bool IsFolderName(const VIZ_String& type)
{
    // "." and ".." hold no separator, so the search below would let them through although they
    // name the root itself or its parent.
    if (type.empty() || type == "." || type == "..")
        return false;
    return std::strpbrk(type.c_str(), "/\\") == nullptr;
}

} // namespace

DescriptionParser::DescriptionParser(const VIZ_String& file_name) : file_name_(file_name) {}

void DescriptionParser::Reset()
{
    // -1 marks a field that the description did not give; 0 would not do, as it is a valid hour,
    // minute, second and month.
    int* const fields[] = {&timestamp_.tm_sec, &timestamp_.tm_min, &timestamp_.tm_hour,
                           &timestamp_.tm_mday, &timestamp_.tm_mon, &timestamp_.tm_year,
                           &timestamp_.tm_wday, &timestamp_.tm_yday, &timestamp_.tm_isdst};
    for (int* f : fields)
        *f = -1;
    depth_ = 0;
    // Level 0 stands for the document itself, so that the root element has a parent state like
    // every other element.
    states_[0] = kDocument;
    version_.clear();
    type_.clear();
    call_info_ = DescriptionCallInfo();
    // This destroys the participants, so the three pointers into the list are cleared with it.
    participants_.delete_all();
    user_ = nullptr;
    group_ = nullptr;
    external_ = nullptr;
}

bool DescriptionParser::Parse()
{
    Reset();
    try {
        MappedFile file;
        file.Open(file_name_.c_str(), kMaxFileSize);
        // A document that Expat rejects (not well formed, or cut short) is an
        // error, not a record with whatever was read before the fault.
        if (!Feed({{file.Data(), file.Size(), true}}))
            return false;
        return Validate();
    } catch (...) {
        return false;
    }
}

bool DescriptionParser::Parse(const char* data, size_t size)
{
    // Resetting before the size check means that a refused description leaves empty fields, not
    // those of the previous record.
    Reset();
    if (size > kMaxFileSize)
        return false;
    try {
        return Feed({{data, size, true}}) && Validate();
    } catch (...) {
        return false;
    }
}

bool DescriptionParser::Validate()
{
    // Second 59 passes and 60 does not; a second that was not given is still -1 and passes. A
    // description without a type fails here because type_ is empty. Whether the date can be used
    // is a separate question, answered by HasFolderDate.
    if (timestamp_.tm_sec >= 60 || !IsFolderName(type_))
        return false;
    for (uint32_t i = 0; i < participants_.size(); ++i)
        if (!participants_[i]->IsValid())
            return false;
    return true;
}

// Gives the state of an element from its parent's state and its own name. It also has a side
// effect: a user, group or external element below "from" or "to" adds a participant to the list. A
// parent without a case of its own, kOther among them, yields kOther, so a "user" inside an
// unknown element creates nothing.
int DescriptionParser::NewState(int parent, const char* name)
{
    switch (parent) {
    case kDocument:
        if (std::strcmp(name, "description") == 0)
            return kDescription;
        // A document whose root is "data" reads like one wrapped in
        // "description".
        if (std::strcmp(name, "data") == 0)
            return kData;
        return kOther;
    case kDescription:
        return std::strcmp(name, "data") == 0 ? kData : kOther;
    case kData:
        if (std::strcmp(name, "timestamp") == 0)
            return kTimestamp;
        if (std::strcmp(name, "from") == 0)
            return kFrom;
        if (std::strcmp(name, "to") == 0)
            return kTo;
        if (std::strcmp(name, "info") == 0)
            return kInfo;
        return kOther;
    case kFrom:
    case kTo: {
        const int role = parent == kFrom ? Participant::kFrom : Participant::kTo;
        if (std::strcmp(name, "user") == 0) {
            // The unique_ptr keeps the object until the list has taken it, so a push_back that
            // throws leaks nothing. After the release the list is the owner and user_ merely
            // points at the newest user, whose attributes come next.
            auto p = std::make_unique<UserParticipant>(role);
            participants_.push_back(p.get());
            user_ = p.release();
            return kUser;
        }
        if (std::strcmp(name, "group") == 0) {
            auto p = std::make_unique<GroupParticipant>(role);
            participants_.push_back(p.get());
            group_ = p.release();
            return kGroup;
        }
        if (std::strcmp(name, "external") == 0) {
            auto p = std::make_unique<ExternalParticipant>(role);
            participants_.push_back(p.get());
            external_ = p.release();
            return kExternal;
        }
        return kOther;
    }
    default:
        return kOther;
    }
}

void DescriptionParser::OnStart(const char* name, const char** attributes)
{
    // Before the increment, depth_ is the level of the parent. For description/data/from/user, the
    // user element finds kFrom at level 3 and stores kUser at level 4.
    const int level = depth_;
    int state = kOther;
    if (level >= 0 && level < kLevels) {
        state = NewState(states_[level], name);
        states_[level + 1] = state;
    }
    // Counted even beyond kLevels, since OnEnd decrements for every element and the two must
    // balance.
    ++depth_;
    if (depth_ > kLevels - 1)
        return;
    // Expat passes names and values in turn and ends the list with a null name.
    for (const char** a = attributes; a[0]; a += 2)
        ReadAttribute(state, a[0], a[1]);
    // NewState has just set external_ for this state. Lowering waits until the loop is done, so it
    // covers the value whichever attribute supplied it.
    if (state == kExternal && attributes[0])
        external_->address.to_lower();
}

// The state left at the closed level needs no clearing: the next element there overwrites it
// before it is read.
void DescriptionParser::OnEnd(const char*) { --depth_; }

void DescriptionParser::ReadAttribute(int state, const char* name, const char* value)
{
    auto is = [name](const char* n) { return std::strcmp(name, n) == 0; };
    switch (state) {
    case kDescription:
        if (is("version"))
            version_ = value;
        break;
    case kData:
        if (is("type"))
            type_ = value;
        break;
    case kTimestamp:
        // Years and months are stored with the offsets of std::tm: "2024" becomes 124 and "3"
        // becomes 2.
        if (is("year"))
            timestamp_.tm_year = Low32(ReadNumber(value), 1900);
        else if (is("month"))
            timestamp_.tm_mon = Low32(ReadNumber(value), 1);
        else if (is("day"))
            timestamp_.tm_mday = Low32(ReadNumber(value));
        else if (is("hour"))
            timestamp_.tm_hour = Low32(ReadNumber(value));
        else if (is("min"))
            timestamp_.tm_min = Low32(ReadNumber(value));
        else if (is("sec"))
            timestamp_.tm_sec = Low32(ReadNumber(value));
        break;
    case kUser:
        if (is("boxId"))
            user_->box_id = Low32(ReadNumber(value));
        else if (is("dbId"))
            user_->db_id = Low32(ReadNumber(value));
        else if (is("name"))
            user_->name = value;
        else if (is("display"))
            user_->display = value;
        break;
    case kGroup:
        // An "address" serves as the name only while the name is empty, whereas "name" overwrites.
        // With both given and not empty, the name wins in either order.
        if (is("boxId"))
            group_->box_id = Low32(ReadNumber(value));
        else if (is("dbId"))
            group_->db_id = Low32(ReadNumber(value));
        else if (is("agentboxId"))
            group_->agent_box_id = Low32(ReadNumber(value));
        else if (is("agentdbId"))
            group_->agent_db_id = Low32(ReadNumber(value));
        else if (is("name"))
            group_->name = value;
        else if (is("agentname"))
            group_->agent_name = value;
        else if (is("display"))
            group_->display = value;
        else if (is("address") && group_->name.empty())
            group_->name = value;
        break;
    case kInfo:
        if (is("id")) {
            call_info_.call_id = ReadNumber(value);
            call_info_.call_id_text = TGCallID::ToString(TGCallID{call_info_.call_id});
        } else if (is("duration")) {
            call_info_.duration = Low32(ReadNumber(value));
        } else if (is("format")) {
            call_info_.fax_format = std::strcmp(value, "pdf") == 0 ? 0 : 1;
        }
        break;
    case kExternal:
        if (is("phone") || is("address"))
            external_->address = value;
        break;
    default:
        break;
    }
}

// In std::tm terms the year must lie between 70 and 8099.
bool DescriptionParser::HasFolderDate() const
{
    // The index dates the record by the same rule; the folder's name has
    // four digits of year.
    return RecordTimeSeconds(timestamp_).has_value() && timestamp_.tm_year >= 1970 - 1900 &&
        timestamp_.tm_year <= 9999 - 1900;
}

// Ask HasFolderDate first, as nothing is checked here. Type "vm" with tm_year 124, tm_mon 2 and
// tm_mday 5 gives "vm/2024/03/05/", while a date left at -1 would give the year 1899 and month 00.
VIZ_String DescriptionParser::GetRelativeDirectory() const
{
    VIZ_String out;
    out.format("%s/%04u/%02u/%02u/", type_.c_str(), static_cast<unsigned>(timestamp_.tm_year) + 1900u,
               static_cast<unsigned>(timestamp_.tm_mon) + 1u, static_cast<unsigned>(timestamp_.tm_mday));
    return out;
}

VIZ_String DescriptionParser::GetFileExtension() const
{
    if (type_ == "im")
        return ".txt";
    if (type_ == "callrec" || type_ == "vm")
        return ".wav";
    // A fax without a format attribute keeps the default of 1 and so gets ".tif".
    if (type_ == "fax")
        return call_info_.fax_format != 0 ? ".tif" : ".pdf";
    if (type_ == "cad")
        return ".dat";
    return VIZ_String();
}
