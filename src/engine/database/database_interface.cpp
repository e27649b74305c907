/*
 * Serializes the work on the archive index behind one mutex and keeps what is common to the back
 * ends: writing a record's rows, sweeping out rows whose files are gone, and path rules. A public
 * call takes the mutex and then reaches the back end through Do... virtuals, which therefore run
 * with it held. Adding a record passes from BeginRecord through the file lookup, the media row,
 * its participants and any call-associated values to CommitRecord, or to AbandonRecord when
 * something throws. Where a call is logged at its start, the line precedes the wait for the mutex,
 * so a blocked call still shows.
 */
#include "engine/database/database_interface.h"

#include <errno.h>
#include <sys/stat.h>

#include <cstring>
#include <string_view>

#include <algorithm>
#include <string>

#include "engine/database/client_sql.h"
#include "engine/database/db_log.h"
#include "engine/storage/record_files.h"
#include "viz/viz_errno_text.h"

// A pure virtual destructor still needs a body, since the destructor of every derived class calls
// it.
DataBaseInterface::~DataBaseInterface() = default;

// Decides on the text alone, without touching the file system, so links are not resolved. The path
// must be absolute and lie below a root; the root itself does not count as inside.
bool DataBaseInterface::InArchiveRoot(const VIZ_String& path) const
{
    const std::string_view text(path.c_str(), path.size());
    if (text.empty() || text[0] != '/')
        return false;
    // Looks at whole components, so "/rec/a..b" passes while "/rec/../x" does not. The bound is
    // inclusive so that a path ending in a slash has its empty last component examined too; the
    // step past the end then stops the loop.
    for (size_t start = 0; start <= text.size();) {
        size_t end = text.find('/', start);
        if (end == std::string_view::npos)
            end = text.size();
        if (text.substr(start, end - start) == "..")
            return false;
        start = end + 1;
    }
    for (const VIZ_String& root : archive_roots_) {
        std::string_view folder(root.c_str(), root.size());
        // Roots "/rec/" and "/rec" must compare alike, but a lone "/" keeps its one character.
        while (folder.size() > 1 && folder.back() == '/')
            folder.remove_suffix(1);
        if (folder.empty() || folder[0] != '/')
            continue;
        // The character after the root must be a slash: with root "/rec", "/rec/a.wav" is inside
        // and "/records/a.wav" is not. The strict size test also keeps that index in range. Root
        // "/" already ends in the slash, hence its own case.
        if (text.size() > folder.size() && text.substr(0, folder.size()) == folder &&
            (folder == "/" || text[folder.size()] == '/'))
            return true;
    }
    return false;
}

bool DataBaseInterface::Create(bool rebuild)
{
    VIZ_Debug_Print(dbi_group(), 2, "[DataBaseInterface::Create] %s\n", rebuild ? "rebuild enabled" : "no rebuild");
    VIZ_Mutex_Guard hold(mutex_);
    return DoCreate(rebuild);
}

void DataBaseInterface::StartRebuild()
{
    VIZ_Debug_Print(dbi_group(), 2, "[DataBaseInterface::StartRebuild]\n");
    VIZ_Mutex_Guard hold(mutex_);
    DoStartRebuild();
}

void DataBaseInterface::DoneRebuild()
{
    VIZ_Debug_Print(dbi_group(), 2, "[DataBaseInterface::DoneRebuild]\n");
    VIZ_Mutex_Guard hold(mutex_);
    DoDoneRebuild();
}

bool DataBaseInterface::Destroy()
{
    VIZ_Debug_Print(dbi_group(), 2, "[DataBaseInterface::Destroy]\n");
    VIZ_Mutex_Guard hold(mutex_);
    return DoDestroy();
}

VIZ_String DataBaseInterface::GetLastProcessedFile(const VIZ_String& path)
{
    VIZ_Debug_Print(dbi_group(), 2, "[DataBaseInterface::GetLastProcessedFile] path: %s\n", path.c_str());
    VIZ_Mutex_Guard hold(mutex_);
    return DoGetLastProcessedFile(path);
}

bool DataBaseInterface::ExecuteSql(const char* sql, DbRows* rows, DbColumns* columns)
{
    if (!rows)
        return false;
    // Rows are appended: whatever the caller's vector held before stays in front of the result.
    return ExecuteSql(sql, columns, [rows](DbRow& row) { rows->push_back(std::move(row)); });
}

bool DataBaseInterface::ExecuteSql(const char* sql, DbColumns* columns, const DbRowSink& sink)
{
    VIZ_Debug_Print(dbi_group(), 2, "[DataBaseInterface::ExecuteSql]%s\n", sql);
    VIZ_Mutex_Guard hold(mutex_);
    return DoExecuteSql(sql, columns, sink);
}

int64_t DataBaseInterface::AddRecord(const VIZ_String& qv_id, const VIZ_String& path, DescriptionParser& description)
{
    VIZ_Debug_Print(dbi_group(), 2, "[DataBaseInterface::AddRecord] qv_ip: %s, filename: %s\n", qv_id.c_str(),
                    path.c_str());
    VIZ_Mutex_Guard hold(mutex_);
    // All rows of the record, or none of them; a record tried again after
    // a crash finds its rows.
    BeginRecord();
    // BeginRecord stands outside the try, so a transaction that failed to begin is not abandoned.
    // A failing commit is. AbandonRecord cannot throw, so the caller gets the original exception,
    // and the mutex is held until the abandoning is done.
    try {
        const int64_t media_id = AddRecordIfNew(qv_id, path, description);
        CommitRecord();
        return media_id;
    } catch (...) {
        AbandonRecord();
        throw;
    }
}

void DataBaseInterface::AddRecords(const std::vector<NewRecord>& records)
{
    VIZ_Mutex_Guard hold(mutex_);
    BeginRecord();
    // One failing record abandons the whole batch, including the records already added in this
    // loop.
    try {
        for (const NewRecord& record : records) {
            VIZ_Debug_Print(dbi_group(), 2, "[DataBaseInterface::AddRecord] qv_ip: %s, filename: %s\n",
                            record.qv_id.c_str(), record.path.c_str());
            AddRecordIfNew(record.qv_id, record.path, *record.description);
        }
        CommitRecord();
    } catch (...) {
        AbandonRecord();
        throw;
    }
}

int64_t DataBaseInterface::AddRecordIfNew(const VIZ_String& qv_id, const VIZ_String& path,
                                          DescriptionParser& description)
{
    int64_t media_id = DoFindFile(path);
    // Any id from 0 up counts as found. The rows present are left as they are, and the description
    // is not consulted.
    if (media_id >= 0) {
        VIZ_Debug_Print(dbi_group(), 1, "[DataBaseInterface::AddRecord] %s has its rows already\n", path.c_str());
        return media_id;
    }
    media_id = AddRecordRows(qv_id, path, description);
    if (description.GetType() == "cad") {
        // The values hang on the media id, so the media row comes first. The parser gets this
        // object as its receiver while the mutex is already held, which works because the mutex is
        // recursive. An exception from here also undoes the media row and participants.
        CadDescriptionParser cad(media_id, description.GetCallInfo().call_id, path, this);
        cad.Parse();
    }
    return media_id;
}

int64_t DataBaseInterface::AddRecordRows(const VIZ_String& qv_id, const VIZ_String& path,
                                         DescriptionParser& description)
{
    // The media row is written first because every participant row below carries its id.
    const int64_t media_id = AddMedia(qv_id, path, description);
    const bool im = description.GetType() == "im";
    const VIZ_Pointer_Vector<Participant>& parties = description.GetParticipants();
    for (uint32_t i = 0; i < parties.size(); ++i) {
        Participant* p = parties[i];
        switch (p->kind) {
        case Participant::kUser: {
            UserParticipant* u = static_cast<UserParticipant*>(p);
            AddUserParticipant(media_id, GetUserId(u->box_id, u->db_id, u->name.c_str()), u->role);
            break;
        }
        case Participant::kGroup: {
            GroupParticipant* g = static_cast<GroupParticipant*>(p);
            const int64_t group_id = GetGroupId(*g);
            // The group is written without a user only if all four agent fields are zero or empty;
            // a single one set is enough to resolve a user and tie both ids to the record.
            if (g->agent_box_id == 0 && g->agent_db_id == 0 && g->agent_name.empty() && g->display.empty()) {
                AddGroupParticipant(media_id, group_id, g->role);
            } else {
                const int64_t user_id = GetUserId(g->agent_box_id, g->agent_db_id, g->agent_name.c_str());
                AddUserGroupParticipant(media_id, user_id, group_id, g->role);
            }
            break;
        }
        case Participant::kExternal: {
            ExternalParticipant* e = static_cast<ExternalParticipant*>(p);
            // Works on a copy, so the shortening below leaves the description unchanged.
            VIZ_String address = e->address;
            // An instant-message address keeps only the part before the slash.
            if (im) {
                const char* slash = std::strchr(address.c_str(), '/');
                // Cuts at the first slash: "bob@host/desk/2" is stored as "bob@host". An address
                // without a slash is stored whole.
                if (slash)
                    address = address.substr(0, static_cast<size_t>(slash - address.c_str()));
            }
            AddExternalParticipant(media_id, address.c_str(), e->role);
            break;
        }
        default:
            break;
        }
    }
    return media_id;
}

int64_t DataBaseInterface::FindFile(const VIZ_String& path)
{
    VIZ_Mutex_Guard hold(mutex_);
    return DoFindFile(path);
}

bool DataBaseInterface::HasRecord(const VIZ_String& file)
{
    // "<file>." up to "<file>/": every extension, nothing else ('/' follows
    // '.' in every collation of the back ends).
    VIZ_Mutex_Guard hold(mutex_);
    // For "/rec/a" the range runs from "/rec/a." up to but not including "/rec/a/": it holds
    // "/rec/a.wav", but neither "/rec/ab.wav" nor "/rec/a/b.wav".
    return DoHasFileBetween(file + ".", file + "/");
}

bool DataBaseInterface::RebuildMarked()
{
    VIZ_Mutex_Guard hold(mutex_);
    return DoRebuildMarked();
}

VIZ_String DataBaseInterface::GetFileName(int64_t media_id)
{
    VIZ_Mutex_Guard hold(mutex_);
    return DoGetFileName(media_id);
}

void DataBaseInterface::DeleteRecord(int64_t media_id)
{
    VIZ_Mutex_Guard hold(mutex_);
    DoDeleteRecord(media_id);
}

// The mutex is held for the whole sweep, file checks included, so other index operations wait
// until it ends. Ids are gathered during the scan and removed only after it, so no row is deleted
// while the range is still being read.
void DataBaseInterface::RemoveRowsWithoutFile()
{
    VIZ_Mutex_Guard hold(mutex_);
    for (const VIZ_String& root : own_roots_) {
        if (root.empty())
            continue;
        std::vector<int64_t> gone;
        // Rows whose file could not be examined (an I/O error, a share that
        // does not answer, a denied access): the file may well be there, so
        // they stay; the first of them is named.
        size_t unexamined = 0;
        // Holds a copy of the name, since it is logged after the scan that supplied it has ended.
        std::string first;
        int first_error = 0;
        DoFilesBetween(root, PrefixEnd(root), [&](int64_t media_id, const char* file) {
            struct stat info;
            // A row without a file name can never match a file, so it goes as well.
            if (!file) {
                gone.push_back(media_id);
                return;
            }
            // lstat does not follow links: a symbolic link is not a regular file, and its row goes
            // even if the target exists.
            if (::lstat(file, &info) == 0) {
                if (!S_ISREG(info.st_mode))
                    gone.push_back(media_id);
                return;
            }
            // Saved at once, because later calls may overwrite errno.
            const int error = errno;
            if (error == ENOENT || error == ENOTDIR) {
                gone.push_back(media_id);
            } else if (unexamined++ == 0) {
                first = file;
                first_error = error;
            }
        });
        if (unexamined > 0)
            VIZ_Debug_Print(dbi_group(), 1,
                            "[DataBaseInterface::RemoveRowsWithoutFile] %zu rows under %s kept: their files cannot "
                            "be examined (the first: %s: %s)\n",
                            unexamined, root.c_str(), first.c_str(), ErrnoText(first_error).c_str());
        // Rows whose files went are worth a warning; none gone is routine.
        VIZ_Debug_Print(dbi_group(), gone.empty() ? 2 : 1,
                        "[DataBaseInterface::RemoveRowsWithoutFile] %zu rows under %s name no file\n", gone.size(),
                        root.c_str());
        // With 1200 ids the batches are 500, 500 and 200. If one fails, the exception ends the
        // sweep and the batches before it stay removed.
        for (size_t at = 0; at < gone.size(); at += kRemoveBatch) {
            const size_t end = std::min(gone.size(), at + kRemoveBatch);
            DoRemoveRows(std::vector<int64_t>(gone.begin() + long(at), gone.begin() + long(end)));
        }
    }
}

VIZ_String DataBaseInterface::PrefixEnd(const VIZ_String& prefix)
{
    std::string end(prefix.c_str(), prefix.size());
    // A byte of 0xFF cannot be raised, so it is dropped and the one before it is raised: "/rec/"
    // gives "/rec0", and "a" followed by 0xFF gives "b". A prefix that is empty or all 0xFF gives
    // an empty text, which is no usable upper bound.
    while (!end.empty() && static_cast<unsigned char>(end.back()) == 0xFF)
        end.pop_back();
    if (!end.empty())
        end.back() = char(static_cast<unsigned char>(end.back()) + 1);
    return VIZ_String(end.c_str());
}

bool DataBaseInterface::AddImText(int64_t, const VIZ_String&) { return false; }

// A back end that does not override this reports false, with columns untouched and sink never
// called.
bool DataBaseInterface::DoExecuteSql(const char*, DbColumns*, const DbRowSink&) { return false; }

VIZ_String DataBaseInterface::DescriptionFile(const VIZ_String& path) { return BesideFile(path, ".descr"); }

VIZ_String DataBaseInterface::KeptCaptureFile(const VIZ_String& path) { return BesideFile(path, kKeptCaptureExtension); }

// Only a dot inside the last component, and not as its first character, starts an extension. With
// ".descr", "/rec/x.1.wav" gives "/rec/x.1.descr", and "/rec/.x" gives "/rec/.x.descr".
VIZ_String DataBaseInterface::BesideFile(const VIZ_String& path, const char* extension)
{
    const char* text = path.c_str();
    size_t name = 0;
    size_t dot = path.size();
    for (size_t i = 0; i < path.size(); ++i) {
        if (text[i] == '/') {
            name = i + 1;
            // Forgets a dot seen in a folder name, so "/a.b/call" becomes "/a.b/call.descr" and
            // not "/a.descr".
            dot = path.size();
        } else if (text[i] == '.' && i > name) {
            dot = i;
        }
    }
    VIZ_String result = path.substr(0, dot);
    result += extension;
    return result;
}

std::unique_ptr<ClientSqlConnection> DataBaseInterface::OpenClientSql() { return nullptr; }
