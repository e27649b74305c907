// The settings store: general settings, archived QV systems (archive
// entries) and CDR sources (CDR entries), kept in the encrypted settings
// file "config.bini".
//
// ViviZuruvodSettings is a plain copyable value. Its key tables (one per
// record kind) name every key with its member and flags; Save and Load walk
// them through the blob classes, and the configuration library walks the
// same tables to get and set single values by name.
//
// The file's content is encrypted block by block with the RSA key pair of a
// machine key container (platform/keys). Save creates the container on its
// first use on a machine; Load never creates it. The container is opened
// and closed within each Save or Load; no handle is kept between calls, and
// a copy of a record never carries one.
//
// Threads: one record is used by one thread at a time; several records (in
// one or several processes) may load and save at the same time.
//
// Failure: Save and Load report only by their result and by one line each
// on the debugger output (SetSettingsDebugOutput); no exception leaves them
// except std::bad_alloc. A Load that fails leaves the record as it was. No
// message ever carries a settings value.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "settings/settings_blob.h"
#include "platform/keys/key_container.h"

// The settings file beside the program that loads the store.
inline constexpr const char* kSettingsFileName = "config.bini";
// The file that Save writes and Load reads for `file_name`: "config.bini"
// beside a program may be a link, made by root, into a settings folder of
// its own that the service's group may write, so that the program folder
// stays root's alone; the new file, its temporaries and the lock then go
// beside the file the link names. The link is followed once: a link in its
// place there (which a member of that group could plant) is not followed,
// neither by Load nor by the save's rename, which replaces it.
std::string SettingsFileInPlace(const std::string& file_name);
// The one key container of the service, the engine and the configuration
// library.
inline constexpr const char* kSettingsContainerName = "ViviZuruvodContainer";

// Defaults of the general storage location. On Linux there is no drive, so
// the root is empty and the folder absolute.
inline constexpr const char* kDefaultStorageRoot = "";
inline constexpr const char* kDefaultStoragePath = "/da_storage/";
// What a settings file of the early single-system format sets.
inline constexpr const char* kEarlyFormatStorageRoot = "";
inline constexpr const char* kEarlyFormatStoragePath = "/da_storage";
// The longest time limit db_sql_time_limit sets for a client's statement,
// in seconds, and the one the engine uses for a value outside 1..this.
inline constexpr int kMaxSqlTimeLimitSeconds = 86400;
inline constexpr int kDefaultSqlTimeLimitSeconds = 30;
// The separator that Load appends to a database folder.
inline constexpr char kSettingsPathSeparator = '/';

// The storage_path that makes storage_root + storage_path one folder path
// ending in a separator, with one separator between the two whatever each
// ends or begins with ("/srv" and "" give "/"; "/srv/" and "/a" give "a/").
// Load applies it to the general and every entry's storage_path and to
// db_path (below db_root): every folder setting is joined by this one rule.
// Two empty texts stay empty.
std::string StoragePathBelow(const std::string& root, const std::string& path);

// Why the configuration library refuses `value` for the key named `name`
// (the key's own name, without an entry's prefix; is_flag for a true/false
// key), in words for people that never repeat the value; empty when the
// engine reads the value as written. Booleans are "true" or "false";
// service_port a port number or empty; mp3_quality 0 to 9 and mp3_bitrate
// an MPEG bit rate in kbit/s (8 to 320); db_interface "sqlite" or "odbc";
// storage_path empty or beginning with a separator; the address of an entry
// (qv_url, qv_cdr_url) and master_qv_url an IPv4 address or a host name.
std::string SettingValueProblem(std::string_view name, bool is_flag, const std::string& value);
// Empty when `address` is an IPv4 address in dotted form or a host name;
// else why not.
std::string AddressProblem(const std::string& address);

// The port the service serves its status and control interface on when
// service_port names none.
inline constexpr std::uint16_t kDefaultServicePort = 7456;

// The port that service_port names, read the same way by the service and by
// the configuration library: a decimal number from 1 to 65535, blanks around
// it allowed. Any other text (the default "" among them) gives
// kDefaultServicePort, the port the service then listens on.
std::uint16_t ServicePortOf(const std::string& service_port);

// Whether a value may be printed (a trace line, a listing, an error text),
// the one rule for every program. `name` is a settings key, of an entry when
// prefixed with its address and ':', or a name of the service's store
// ("section.key"). Never a name that holds a password or account word
// (pass, pwd, account, secret, in any case); a settings key only when it
// names a key of the tables without the secret flag (a misspelt or unknown
// key may be a password typed under a wrong name); a store name otherwise.
bool IsPrintableSetting(std::string_view name);

// One key of a record's key table: its name, the member it names (a text
// or a bool; the other pointer is null) and its SettingsKeyFlag bits.
template <class Record>
struct SettingsKey {
    const char* name;
    std::string Record::*text;
    bool Record::*flag;
    unsigned flags;

    // The member as text ("true" or "false" for a bool).
    std::string Get(const Record& record) const
    {
        if (text)
            return record.*text;
        return record.*flag ? "true" : "false";
    }
    // The member as it may be printed (a log line, a listing of values):
    // a secret key's value is masked.
    std::string Shown(const Record& record) const
    {
        return (flags & kSettingsKeySecret) ? std::string("********") : Get(record);
    }
    // Stores `value`; a bool becomes true exactly for "true".
    void Set(Record& record, const std::string& value) const
    {
        if (text)
            record.*text = value;
        else
            record.*flag = value == "true";
    }
};

// One archived QV system.
class ViviZuruvodParams {
public:
    std::string storage_root;
    std::string storage_path;
    bool da_enabled = true;
    std::string qv_url;      // the identity of the entry
    std::string qv_password; // account text of the archive login

    // The keys in file order.
    static std::span<const SettingsKey<ViviZuruvodParams>> Keys();

    void Write(SettingsBlobWriter& writer) const;
    // A key absent from the blob leaves its member as it was.
    void Read(const SettingsBlob& reader);
};

// One CDR source.
class CdrParams {
public:
    std::string qv_cdr_url; // the identity of the entry
    std::string qv_cdr_username;
    std::string qv_cdr_password;
    std::string qv_cdr_source;
    std::string extcdr_source;
    std::string extcdr_name;
    std::string extcdr_password;
    bool cdr_enabled = true;

    // The keys in file order, the older aliases "cdr_source", "cdr_name" and
    // "cdr_password" (read, never written, not settable) among them.
    static std::span<const SettingsKey<CdrParams>> Keys();

    void Write(SettingsBlobWriter& writer) const;
    void Read(const SettingsBlob& reader);
};

class ViviZuruvodSettings {
public:
    // All members at their defaults, both lists empty.
    ViviZuruvodSettings() = default;

    std::string service_port;
    std::string service_password;
    std::string master_qv_url;
    std::string master_qv_password;
    std::string qv_url;      // single system of early files; never written
    std::string qv_password; // its password; never written
    std::string storage_root = kDefaultStorageRoot;
    std::string storage_path = kDefaultStoragePath;
    std::string storage_user;
    std::string storage_password;
    std::string db_root;
    std::string db_path; // Load joins it below db_root (StoragePathBelow)
    std::string db_interface = "sqlite";
    std::string db_source_name;
    std::string db_user_name;
    std::string db_password;
    bool db_enabled = true;
    bool db_rebuild_enabled = false;
    bool archive_enabled = true;
    bool use_mp3 = false;
    std::string mp3_quality = "3";
    std::string mp3_bitrate = "8";
    // Account word (user name and password) of the QV systems' CDR
    // databases, used by the CDR replication.
    std::string cdr_db_account = "rozaz";
    // Seconds a query-server client's SQL statement may run before it is
    // ended (a whole number; 0 or a value that is not one: the default).
    std::string db_sql_time_limit = "30";

    // The general keys in file order.
    static std::span<const SettingsKey<ViviZuruvodSettings>> GeneralKeys();

    // Builds the blob and writes the encrypted file `file_name`, creating the
    // key container `container` when it does not exist yet. The file is
    // replaced atomically: a crash leaves the old file or the new one.
    // Temporary files that an earlier save or key creation left behind
    // (killed midway, older than a minute) are removed first. After a failed
    // Load of this record, Save refuses to replace an existing file (false):
    // a record of defaults never overwrites settings it could not read.
    bool Save(const std::string& file_name, const std::string& container);
    // Reads, decrypts and parses `file_name` into this record. On failure
    // (no file, no container, wrong key, damaged file) returns false and
    // leaves the record unchanged, but for the mark that makes Save refuse.
    // The archive list is rebuilt from the file; file CDR entries are added
    // to the CDR list unless their address is listed already or names no
    // archive entry.
    bool Load(const std::string& file_name, const std::string& container);

    std::vector<ViviZuruvodParams>& GetArchives() { return archives_; }
    const std::vector<ViviZuruvodParams>& GetArchives() const { return archives_; }
    std::vector<CdrParams>& GetCdrs() { return cdrs_; }
    const std::vector<CdrParams>& GetCdrs() const { return cdrs_; }
    // Why the last Save or Load failed (for people; never holds a value).
    const std::string& last_error() const { return last_error_; }

    void WriteGeneral(SettingsBlobWriter& writer) const;
    void ReadGeneral(const SettingsBlob& reader);
    // The whole blob as Save writes it (before encryption).
    std::vector<std::uint8_t> BuildBlob() const;

    // Key container and file operations of Save and Load. Each failure is
    // reported on the debugger output and gives false.
    bool CryptoOpenContainer(const std::string& container, bool create);
    bool CryptoCreateContainer(const std::string& container);
    bool CryptoCloseContainer();
    // Replaces the blob by the file image: a 16-byte header and one RSA
    // block per plain block. On failure the blob is unchanged.
    bool CryptoEncodeVector(std::vector<std::uint8_t>& blob);
    // Replaces the file image by the blob. On failure the image is unchanged.
    bool CryptoDecodeVector(std::vector<std::uint8_t>& image);
    // Writes a temporary file beside `file_name`, flushes it and renames it
    // into place.
    bool SaveFile(const std::string& file_name, const std::vector<std::uint8_t>& bytes);
    // Reads the whole file; false when it cannot be opened or read whole.
    bool LoadFile(const std::string& file_name, std::vector<std::uint8_t>& bytes);
    bool DeleteContainer(const std::string& container);
    // Granting another account access to a container is not offered on this
    // system; always false.
    bool CryptoSetContainerAccess(const std::string& container, const std::string& account);

private:
    // Key-container state, alive from opening to closing within one Save or
    // Load. Copying a record never copies an open container.
    struct ContainerState {
        ContainerState() = default;
        ContainerState(const ContainerState&) {}
        ContainerState& operator=(const ContainerState&) { return *this; }
        platform::keys::KeyContainer key;
        std::uint32_t plain_block_size = 0;
    };

    bool ParseBlob(const std::vector<std::uint8_t>& blob);
    // Deletes SaveFile's temporaries of `file_name` older than a minute.
    static void RemoveStaleTemporaries(const std::string& file_name);
    // Sends prefix + the text of the last failure to the debugger output.
    void LogSystemError(const char* prefix) const;

    std::vector<ViviZuruvodParams> archives_;
    std::vector<CdrParams> cdrs_;
    ContainerState container_;
    std::string last_error_;
    // The last Load failed and no Save succeeded since: Save keeps an
    // existing file.
    bool load_failed_ = false;
};
