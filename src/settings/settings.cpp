/*
 * Keeps the settings records as one flat list of key/value pairs in an encrypted file, and checks
 * single values and names for the code that edits or prints them. Tables tie each key name to a
 * record member, and WriteKeys and ReadKeys walk them, so a new plain setting needs little more
 * than a table row. Save turns the record into a blob, encrypts it and writes it; Load reverses
 * this and hands the bytes to ParseBlob, which fills a copy, converts older layouts and joins the
 * paths before it replaces the record. Load and Save share load_failed_, through which a failed
 * load stops a later save from overwriting a file that could not be read.
 */
#include "settings/settings.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <optional>
#include <unordered_set>

#include "settings/settings_debug.h"

namespace {

using General = ViviZuruvodSettings;
using Archive = ViviZuruvodParams;
using Cdr = CdrParams;

// Each row sets either the text member or the flag member and leaves the other null; the walkers
// choose by the text pointer. A row whose value must not be printed needs kSettingsKeySecret,
// because IsPrintableSetting reads its flags from this table.
const SettingsKey<General> kGeneralKeys[] = {
    {"service_port", &General::service_port, nullptr, 0},
    {"service_password", &General::service_password, nullptr, kSettingsKeySecret},
    {"master_qv_url", &General::master_qv_url, nullptr, 0},
    {"master_qv_password", &General::master_qv_password, nullptr, kSettingsKeySecret},
    {"qv_url", &General::qv_url, nullptr, kSettingsKeyReadOnly},
    {"qv_password", &General::qv_password, nullptr, kSettingsKeyReadOnly | kSettingsKeySecret},
    {"storage_root", &General::storage_root, nullptr, 0},
    {"storage_path", &General::storage_path, nullptr, 0},
    {"storage_user", &General::storage_user, nullptr, 0},
    {"storage_password", &General::storage_password, nullptr, kSettingsKeySecret},
    {"db_root", &General::db_root, nullptr, 0},
    {"db_path", &General::db_path, nullptr, 0},
    {"db_interface", &General::db_interface, nullptr, 0},
    {"db_source_name", &General::db_source_name, nullptr, 0},
    {"db_user_name", &General::db_user_name, nullptr, 0},
    {"db_password", &General::db_password, nullptr, kSettingsKeySecret},
    {"db_enabled", nullptr, &General::db_enabled, 0},
    {"db_rebuild_enabled", nullptr, &General::db_rebuild_enabled, 0},
    {"archive_enabled", nullptr, &General::archive_enabled, 0},
    {"use_mp3", nullptr, &General::use_mp3, 0},
    {"mp3_quality", &General::mp3_quality, nullptr, 0},
    {"mp3_bitrate", &General::mp3_bitrate, nullptr, 0},
    {"cdr_db_account", &General::cdr_db_account, nullptr, kSettingsKeySecret},
    {"db_sql_time_limit", &General::db_sql_time_limit, nullptr, 0},
};

// Some names, such as storage_root, also stand in the general table. The entry prefix keeps them
// apart in the blob; in the early single-system format there is no prefix, and both tables read
// the same pair.
const SettingsKey<Archive> kArchiveKeys[] = {
    {"storage_root", &Archive::storage_root, nullptr, 0},
    {"storage_path", &Archive::storage_path, nullptr, 0},
    {"da_enabled", nullptr, &Archive::da_enabled, 0},
    {"qv_url", &Archive::qv_url, nullptr, 0},
    {"qv_password", &Archive::qv_password, nullptr, kSettingsKeySecret},
};

// The older aliases come after the keys they stand for, so that an alias
// present in a file wins over the newer key.
const SettingsKey<Cdr> kCdrKeys[] = {
    {"qv_cdr_url", &Cdr::qv_cdr_url, nullptr, 0},
    {"qv_cdr_username", &Cdr::qv_cdr_username, nullptr, 0},
    {"qv_cdr_password", &Cdr::qv_cdr_password, nullptr, kSettingsKeySecret},
    {"qv_cdr_source", &Cdr::qv_cdr_source, nullptr, 0},
    {"cdr_source", &Cdr::qv_cdr_source, nullptr, kSettingsKeyReadOnly},
    {"cdr_name", &Cdr::qv_cdr_username, nullptr, kSettingsKeyReadOnly},
    {"cdr_password", &Cdr::qv_cdr_password, nullptr, kSettingsKeyReadOnly | kSettingsKeySecret},
    {"extcdr_source", &Cdr::extcdr_source, nullptr, 0},
    {"extcdr_name", &Cdr::extcdr_name, nullptr, 0},
    {"extcdr_password", &Cdr::extcdr_password, nullptr, kSettingsKeySecret},
    {"cdr_enabled", nullptr, &Cdr::cdr_enabled, 0},
};

// A null text pointer means the row is a flag, so a row with both pointers null would dereference
// a null member pointer. Rows are written in table order, and their flags go to the writer
// unchanged.
template <class Record>
void WriteKeys(const Record& record, std::span<const SettingsKey<Record>> keys, SettingsBlobWriter& writer)
{
    for (const auto& key : keys) {
        if (key.text)
            writer.Write(key.name, record.*key.text, key.flags);
        else
            writer.WriteBool(key.name, record.*key.flag, key.flags);
    }
}

// Mirrors WriteKeys over the same table. Rows are read in order, so where two rows name one
// member, the later one has the last word.
template <class Record>
void ReadKeys(Record& record, std::span<const SettingsKey<Record>> keys, const SettingsBlob& reader)
{
    for (const auto& key : keys) {
        if (key.text)
            reader.Read(key.name, record.*key.text, key.flags);
        else
            reader.ReadBool(key.name, record.*key.flag, key.flags);
    }
}

// The decimal value of a count: optional blanks, an optional sign and the
// leading digits; conversion stops at the first other character, no digits
// give 0. Values beyond the range of long long are held at its ends.
long long ParseCount(const std::string& text)
{
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    // The sign is consumed here but applied only at the end, so the digits are always gathered as
    // a positive number.
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        int digit = text[i] - '0';
        // Tests before multiplying, since signed overflow is undefined. LLONG_MAX ends in 807:
        // with 922337203685477580 gathered, a digit 7 still fits and gives exactly LLONG_MAX,
        // while a digit 8 lowers the limit to 922337203685477579 and the value is clamped.
        if (value > (LLONG_MAX - digit) / 10) {
            value = LLONG_MAX;
            break;
        }
        value = value * 10 + digit;
    }
    // The negation cannot overflow, because value is at most LLONG_MAX; the lowest result is
    // therefore -LLONG_MAX.
    return negative ? -value : value;
}

// The flags of the key of `keys` named `name`; empty when none is.
template <class Record>
std::optional<unsigned> KeyFlags(std::span<const SettingsKey<Record>> keys, std::string_view name)
{
    for (const auto& k : keys)
        if (name == k.name)
            return k.flags;
    return std::nullopt;
}

// Looks for word anywhere in text, ignoring the case of text only: word itself must be given in
// lower case or its capitals never match. An empty word is found in every text.
bool ContainsWord(std::string_view text, std::string_view word)
{
    auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
    // Adding word.size() to i, rather than subtracting it from text.size(), keeps the unsigned
    // arithmetic from wrapping when the word is longer than the text.
    for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
        std::size_t j = 0;
        while (j < word.size() && lower(text[i + j]) == word[j])
            ++j;
        if (j == word.size())
            return true;
    }
    return false;
}

// Accepts both slashes, so paths written in Windows style are joined correctly too.
bool IsPathSeparator(char c) { return c == '/' || c == '\\'; }

// A decimal number from 1 to 65535 with blanks around it allowed; empty for
// anything else.
std::optional<std::uint16_t> PortNumber(const std::string& text)
{
    auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    std::size_t i = 0;
    std::size_t end = text.size();
    while (i < end && blank(text[i]))
        ++i;
    while (end > i && blank(text[end - 1]))
        --end;
    // Nothing is left after trimming, so an empty or blank text is no port here; callers that take
    // it to mean the default port handle that themselves.
    if (i == end)
        return std::nullopt;
    std::uint32_t port = 0;
    for (; i < end; ++i) {
        const char c = text[i];
        // A blank between digits ends up here as well, so "80 80" is refused, while " 080 " gives
        // 80.
        if (c < '0' || c > '9')
            return std::nullopt;
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        // Checking after every digit also bounds the arithmetic: port is at most 65535 before the
        // next step, so it never exceeds 655359, however long the text is.
        if (port > 65535)
            return std::nullopt;
    }
    if (port == 0)
        return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

} // namespace

// Returns path changed so that root + path is one folder path with a single separator at the joint
// and one at the end. With / as the separator, root "/data" and path "rec" give "/rec/", and root
// "/data/" and path "/rec" give "rec/". A result passed in again comes back unchanged, so repeated
// loads and saves do not let the path grow.
std::string StoragePathBelow(const std::string& root, const std::string& path)
{
    std::string below = path;
    if (!root.empty() && IsPathSeparator(root.back())) {
        // The root already ends in a separator, so all leading ones of the path go; a path made
        // only of separators becomes empty.
        const std::size_t first = below.find_first_not_of("/\\");
        below.erase(0, first == std::string::npos ? below.size() : first);
    } else if (!root.empty() && !below.empty() && !IsPathSeparator(below.front())) {
        below.insert(below.begin(), kSettingsPathSeparator);
    }
    const std::string folder = root + below;
    // Looks at the joined folder, not at the path alone: an empty path below "/data/" stays empty,
    // below "/data" it becomes one separator, and with both parts empty nothing is added, which
    // would otherwise name the file system root.
    if (!folder.empty() && !IsPathSeparator(folder.back()))
        below += kSettingsPathSeparator;
    return below;
}

// Returns an empty string when the address is acceptable, else the reason. It checks the form only
// and resolves nothing.
std::string AddressProblem(const std::string& address)
{
    const std::string why = "is not an IPv4 address or a host name";
    if (address.empty() || address.size() > 253)
        return why;
    if (address.find_first_not_of("0123456789.") == std::string::npos) {
        in_addr in{};
        return ::inet_pton(AF_INET, address.c_str(), &in) == 1 ? std::string() : why;
    }
    std::size_t start = 0;
    // The bound includes address.size() so that a trailing dot is noticed: for "host." the second
    // round starts at 5, finds an empty label and refuses it. After a proper last label, start is
    // size + 1 and the loop ends.
    while (start <= address.size()) {
        std::size_t end = address.find('.', start);
        if (end == std::string::npos)
            end = address.size();
        const std::string_view label(address.data() + start, end - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return why;
        for (char c : label)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-')
                return why;
        start = end + 1;
    }
    return "";
}

// Returns an empty string when the value may be stored, else a phrase saying what the setting
// takes. Flags are judged before any name, and a name without a rule here accepts every text.
std::string SettingValueProblem(std::string_view name, bool is_flag, const std::string& value)
{
    if (is_flag)
        return value == "true" || value == "false" ? "" : "takes true or false";
    if (name == "service_port") {
        auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
        // An empty or blank value passes because ServicePortOf turns it into the default port.
        if (std::all_of(value.begin(), value.end(), blank) || PortNumber(value))
            return "";
        return "takes a port number from 1 to 65535 (empty for " + std::to_string(kDefaultServicePort) + ")";
    }
    // What the encoder reads as written: LAME's quality and an MPEG bit
    // rate; anything else it silently replaces.
    const bool digits =
        !value.empty() && value.size() <= 3 && value.find_first_not_of("0123456789") == std::string::npos;
    // The digits test comes first because std::stoi throws on text without a number; with at most
    // three digits it cannot overflow either. Leading zeros pass, so "007" counts as 7.
    if (name == "mp3_quality")
        return digits && std::stoi(value) <= 9 ? "" : "takes a whole number from 0 to 9";
    if (name == "mp3_bitrate") {
        static constexpr int kBitRates[] = {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 192, 224, 256, 320};
        if (digits && std::find(std::begin(kBitRates), std::end(kBitRates), std::stoi(value)) != std::end(kBitRates))
            return "";
        return "takes an MP3 bit rate in kbit/s: 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 192, 224, "
               "256 or 320";
    }
    if (name == "db_sql_time_limit") {
        // Nine digits give at most 999999999, which fits an int, so the std::stoi calls below
        // cannot throw.
        const bool whole = !value.empty() && value.size() <= 9 &&
            value.find_first_not_of("0123456789") == std::string::npos;
        if (whole && std::stoi(value) >= 1 && std::stoi(value) <= kMaxSqlTimeLimitSeconds)
            return "";
        return "takes seconds from 1 to " + std::to_string(kMaxSqlTimeLimitSeconds);
    }
    if (name == "db_interface")
        return value == "sqlite" || value == "odbc" ? "" : "takes sqlite or odbc";
    if (name == "storage_path" && !value.empty() && !IsPathSeparator(value.front()))
        return "takes a folder below storage_root that begins with /, or nothing";
    // Only master_qv_url may be empty: ParseBlob then fills it from the first archive entry. An
    // empty qv_url or qv_cdr_url is refused by AddressProblem.
    if (name == "qv_url" || name == "qv_cdr_url" || (name == "master_qv_url" && !value.empty())) {
        const std::string why = AddressProblem(value);
        return why.empty() ? "" : "takes an IPv4 address or a host name";
    }
    return "";
}

// Never fails: a blank text, "0", "70000" or "80a" all give kDefaultServicePort.
std::uint16_t ServicePortOf(const std::string& service_port)
{
    return PortNumber(service_port).value_or(kDefaultServicePort);
}

// Decides whether the value of a setting may be shown, from its name alone. A plain key that no
// table knows counts as not printable, so a forgotten row hides a value instead of exposing it.
bool IsPrintableSetting(std::string_view name)
{
    // Comes before every rule that allows printing and covers the whole name, prefix included, so
    // a status or section name that contains one of these words is withheld too.
    for (std::string_view word : {"pass", "pwd", "account", "secret"})
        if (ContainsWord(name, word))
            return false;
    // A status of the service's store ("status.service", "status.<QV system>:da"):
    // what the user interface shows anyway.
    if (name.starts_with("status."))
        return true;
    // The last colon separates an entry's prefix from its key, so "a:cdr_name" is looked up as
    // "cdr_name"; a prefix may itself contain colons.
    const std::size_t colon = name.rfind(':');
    const std::string_view key = colon == std::string_view::npos ? name : name.substr(colon + 1);
    // Another value of the service's store ("section.key").
    if (key.find('.') != std::string_view::npos)
        return true;
    std::optional<unsigned> flags;
    if (colon == std::string_view::npos) {
        flags = KeyFlags<General>(kGeneralKeys, name);
    } else {
        // A prefixed name belongs to an archive or a CDR entry, so the general table is not asked:
        // "a:service_port" finds no row and is not printable.
        flags = KeyFlags<Archive>(kArchiveKeys, key);
        if (!flags)
            flags = KeyFlags<Cdr>(kCdrKeys, key);
    }
    return flags && (*flags & kSettingsKeySecret) == 0;
}

// The spans refer to constant tables of static storage duration and stay valid as long as the
// program runs.
std::span<const SettingsKey<ViviZuruvodSettings>> ViviZuruvodSettings::GeneralKeys() { return kGeneralKeys; }
std::span<const SettingsKey<ViviZuruvodParams>> ViviZuruvodParams::Keys() { return kArchiveKeys; }
std::span<const SettingsKey<CdrParams>> CdrParams::Keys() { return kCdrKeys; }

void ViviZuruvodParams::Write(SettingsBlobWriter& writer) const { WriteKeys(*this, Keys(), writer); }
void ViviZuruvodParams::Read(const SettingsBlob& reader) { ReadKeys(*this, Keys(), reader); }
void CdrParams::Write(SettingsBlobWriter& writer) const { WriteKeys(*this, Keys(), writer); }
void CdrParams::Read(const SettingsBlob& reader) { ReadKeys(*this, Keys(), reader); }
void ViviZuruvodSettings::WriteGeneral(SettingsBlobWriter& writer) const { WriteKeys(*this, GeneralKeys(), writer); }
void ViviZuruvodSettings::ReadGeneral(const SettingsBlob& reader) { ReadKeys(*this, GeneralKeys(), reader); }

// Lays out the general keys, the archive count and entries, then the CDR count and entries.
// Archive i and CDR entry i share one prefix, so the archive and CDR tables must not use the same
// key name, or one value would stand in for the other. The result holds passwords in clear, and
// the caller has to wipe it.
std::vector<std::uint8_t> ViviZuruvodSettings::BuildBlob() const
{
    std::vector<std::uint8_t> blob;
    blob.reserve(1024);
    SettingsBlobWriter general(blob, "");
    WriteGeneral(general);
    general.Write("size", std::to_string(archives_.size()), 0);
    for (std::size_t i = 0; i < archives_.size(); ++i) {
        SettingsBlobWriter entry(blob, SettingsEntryPrefix(i));
        archives_[i].Write(entry);
    }
    general.Write("cdr_num", std::to_string(cdrs_.size()), 0);
    for (std::size_t j = 0; j < cdrs_.size(); ++j) {
        SettingsBlobWriter entry(blob, SettingsEntryPrefix(j));
        cdrs_[j].Write(entry);
    }
    return blob;
}

bool ViviZuruvodSettings::Save(const std::string& link_or_file, const std::string& container)
{
    const std::string file_name = SettingsFileInPlace(link_or_file);
    // What a failed load could not read may still be in the file (other
    // blocks, a key restored later): defaults never replace it.
    struct stat st;
    // When nothing exists at the path, saving goes ahead even after a failed load; otherwise a
    // first start, whose load finds no file, could never create one. lstat does not follow a link,
    // so a link whose target is gone still counts as something to keep.
    if (load_failed_ && ::lstat(file_name.c_str(), &st) == 0) {
        last_error_ = "the settings were not loaded from " + file_name + ", which is kept as it is";
        LogSystemError("[ViviZuruvodParams::Save] Can't SaveFile: ");
        return false;
    }
    RemoveStaleTemporaries(file_name);
    platform::keys::RemoveStaleKeyTemporaries(container);
    std::vector<std::uint8_t> blob = BuildBlob();
    bool result = false;
    // The chain stops at the first failure, so SaveFile is reached only after the blob was
    // encrypted and an existing file is not touched by clear text.
    if (!CryptoOpenContainer(container, true)) {
        LogSystemError("[ViviZuruvodParams::Save] Can't CryptoOpenContainer: ");
    } else if (!CryptoEncodeVector(blob)) {
        LogSystemError("[ViviZuruvodParams::Save] Can't CryptoEncodeVector: ");
    } else if (!SaveFile(file_name, blob)) {
        LogSystemError("[ViviZuruvodParams::Save] Can't SaveFile: ");
    } else {
        // The file now holds this record.
        load_failed_ = false;
        result = true;
    }
    // Holds the passwords in clear when encryption did not happen.
    platform::keys::WipeMemory(blob.data(), blob.size());
    // Also runs when opening or encrypting failed, so each way past the load check ends with the
    // container closed.
    CryptoCloseContainer();
    return result;
}

bool ViviZuruvodSettings::Load(const std::string& link_or_file, const std::string& container)
{
    const std::string file_name = SettingsFileInPlace(link_or_file);
    bool result = false;
    std::vector<std::uint8_t> bytes;
    if (!LoadFile(file_name, bytes)) {
        LogSystemError("[ViviZuruvodParams::Load] Can't LoadFile: ");
    } else if (CryptoOpenContainer(container, false) && CryptoDecodeVector(bytes)) {
        // The decoded bytes hold the passwords in clear, so they are wiped whether or not parsing
        // succeeded.
        result = ParseBlob(bytes);
        platform::keys::WipeMemory(bytes.data(), bytes.size());
    }
    CryptoCloseContainer();
    // Must follow ParseBlob, which on success replaces the whole record. A missing file counts as
    // a failed load as well.
    load_failed_ = !result;
    return result;
}

// Parses into a copy and takes it over only when nothing failed, so that a
// damaged blob leaves this record as it was.
bool ViviZuruvodSettings::ParseBlob(const std::vector<std::uint8_t>& blob)
{
    SettingsPairs pairs(blob);
    if (!pairs.well_formed()) {
        last_error_ = "the settings end in an incomplete key/value pair";
        LogSystemError("[ViviZuruvodParams::Load] Can't parse settings: ");
        return false;
    }
    // No list can have more entries than the blob has pairs; a larger count
    // is damage and would otherwise make us build billions of entries.
    const long long max_count = static_cast<long long>(pairs.count());

    // Starts from the current values, and errors are recorded in this record rather than in the
    // copy, so last_error_ survives when the copy is dropped.
    ViviZuruvodSettings next(*this);
    const SettingsBlob general(pairs, "");
    next.archives_.clear();
    next.ReadGeneral(general);

    std::string count;
    // A missing "size" leaves count empty. ParseCount makes 0 of both an empty text and "0", so
    // the text itself is compared below to tell the early format from an archive list that is
    // really empty.
    general.Read("size", count, 0);
    long long value = ParseCount(count);
    if (value > max_count) {
        last_error_ = "the archive count " + std::to_string(value) + " exceeds what the file holds";
        LogSystemError("[ViviZuruvodParams::Load] Can't parse settings: ");
        return false;
    }
    if (value > 0) {
        for (long long i = 0; i < value; ++i) {
            ViviZuruvodParams entry;
            entry.Read(SettingsBlob(pairs, SettingsEntryPrefix(static_cast<std::size_t>(i))));
            next.archives_.push_back(std::move(entry));
        }
    } else if (value == 0 && count != "0") {
        // A file of the early single-system format.
        ViviZuruvodParams entry;
        // In the early format the keys without prefix describe the one archive, so the entry takes
        // storage_root and storage_path from them. ReadGeneral has put the same values into the
        // general record, where the two constants then replace them.
        entry.Read(general);
        next.archives_.push_back(std::move(entry));
        next.storage_root = kEarlyFormatStorageRoot;
        next.storage_path = kEarlyFormatStoragePath;
    }
    // A negative count (never written) gives no entry.

    // Without "cdr_num" the text still holds the archive count: files written
    // before CDR entries had a count of their own have one per archive entry.
    general.Read("cdr_num", count, 0);
    // With "size" 2 and no "cdr_num", count is still "2" and two CDR entries are read. With
    // neither key it is still empty, which leads to the single early-format entry below.
    value = ParseCount(count);
    if (value > max_count) {
        last_error_ = "the CDR count " + std::to_string(value) + " exceeds what the file holds";
        LogSystemError("[ViviZuruvodParams::Load] Can't parse settings: ");
        return false;
    }
    if (value > 0) {
        std::unordered_set<std::string> archived;
        for (const auto& archive : next.archives_)
            archived.insert(archive.qv_url);
        // Begins with the CDR entries copied from the current record, since only archives_ was
        // cleared; loading the same counted list again therefore adds no duplicates.
        std::unordered_set<std::string> listed;
        for (const auto& cdr : next.cdrs_)
            listed.insert(cdr.qv_cdr_url);
        for (long long j = 0; j < value; ++j) {
            const SettingsBlob reader(pairs, SettingsEntryPrefix(static_cast<std::size_t>(j)));
            CdrParams entry;
            entry.Read(reader);
            // An entry without an address of its own takes the one of the archive with the same
            // number, which works because both are stored under the same prefix.
            if (entry.qv_cdr_url.empty())
                reader.Read("qv_url", entry.qv_cdr_url, 0);
            // Keeps one CDR entry per address, and only for an address that some archive uses.
            // With archives A and B, CDR entries for A, A and C leave just the first A. This is
            // why the archives must be read first.
            if (listed.count(entry.qv_cdr_url) || !archived.count(entry.qv_cdr_url))
                continue;
            listed.insert(entry.qv_cdr_url);
            next.cdrs_.push_back(std::move(entry));
        }
    } else if (value == 0 && count != "0") {
        CdrParams entry;
        entry.Read(general);
        next.cdrs_.push_back(std::move(entry));
    }

    // Address and password are taken together, so that the password always belongs to the system
    // it is used for; a stored master password without an address is replaced.
    if (next.master_qv_url.empty() && !next.archives_.empty()) {
        next.master_qv_url = next.archives_.front().qv_url;
        next.master_qv_password = next.archives_.front().qv_password;
    }
    // A storage folder is composed as storage_root + storage_path + the
    // record's own path: the two are made one folder path here.
    next.storage_path = StoragePathBelow(next.storage_root, next.storage_path);
    // Each entry is joined to its own root, not to the general one.
    for (ViviZuruvodParams& entry : next.archives_)
        entry.storage_path = StoragePathBelow(entry.storage_root, entry.storage_path);
    // The database folder is composed as db_root + db_path + file name,
    // joined by the same rule.
    next.db_path = StoragePathBelow(next.db_root, next.db_path);

    *this = std::move(next);
    return true;
}
