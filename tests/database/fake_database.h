// A recording back end for the database tests: every operation the
// interface's public layer or the manager reaches is written to a shared
// log as one line ("AddMedia(qv1,/a/f.wav,callrec)"), and a hook may throw
// or wait at the start of any of them. The log outlives the adapter, so a
// test can see the destruction too. Thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/database/client_sql.h"
#include "engine/database/database_adapters.h"
#include "engine/database/database_interface.h"

namespace db_test {

class Fake_Log {
public:
    void add(const std::string& line)
    {
        std::lock_guard<std::mutex> g(lock_);
        lines_.push_back(line);
    }
    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> g(lock_);
        return lines_;
    }
    int count(const std::string& prefix)
    {
        std::lock_guard<std::mutex> g(lock_);
        int n = 0;
        for (const std::string& l : lines_)
            n += l.compare(0, prefix.size(), prefix) == 0;
        return n;
    }
    void clear()
    {
        std::lock_guard<std::mutex> g(lock_);
        lines_.clear();
    }

private:
    std::mutex lock_;
    std::vector<std::string> lines_;
};

class Fake_Adapter : public DataBaseInterface {
public:
    explicit Fake_Adapter(std::shared_ptr<Fake_Log> log) : log_(std::move(log)) {}
    ~Fake_Adapter() override { log_->add("~adapter"); }

    // Runs at the start of every operation with its name; may throw.
    std::function<void(const std::string&)> hook;
    bool create_result = false;
    bool override_sql = true;
    // Fills the result of DoExecuteSql (none: no rows).
    std::function<void(const char*, DbRows*, DbColumns*)> sql_result;
    // The stored file name of a record (none: "/a/f.wav").
    std::function<VIZ_String(int64_t)> file_name;
    // The connection of a client's statement (none: the engine's own).
    std::function<std::unique_ptr<ClientSqlConnection>()> client_sql;

    std::unique_ptr<ClientSqlConnection> OpenClientSql() override
    {
        Call("OpenClientSql", "");
        return client_sql ? client_sql() : nullptr;
    }

    void RepairMp3Names() override { Call("RepairMp3Names", ""); }
    void AddCad(int64_t media_id, const VIZ_String& call_id, const VIZ_String& name, const VIZ_String& value,
                const VIZ_String& description) override
    {
        Call("AddCad", std::to_string(media_id) + "," + call_id.c_str() + "," + name.c_str() + "," + value.c_str() + "," + description.c_str());
    }

protected:
    void UpdateFileName(int32_t media_id, const VIZ_String& file_name) override
    {
        Call("UpdateFileName", std::to_string(media_id) + "," + file_name.c_str());
    }
    int64_t AddMedia(const VIZ_String& qv_id, const VIZ_String& path, DescriptionParser& d) override
    {
        Call("AddMedia", std::string(qv_id.c_str()) + "," + path.c_str() + "," + d.GetType().c_str());
        return 100 + next_++;
    }
    int64_t GetUserId(int32_t box_id, int32_t db_id, const char* name) override
    {
        Call("GetUserId", std::to_string(box_id) + "," + std::to_string(db_id) + "," + name);
        return 1000 + next_++;
    }
    int64_t GetGroupId(GroupParticipant& g) override
    {
        Call("GetGroupId", std::to_string(g.box_id) + "," + std::to_string(g.db_id) + "," + g.name.c_str());
        return 2000 + next_++;
    }
    void AddUserParticipant(int64_t media_id, int64_t user_id, int32_t role) override
    {
        Call("AddUserParticipant", Join({media_id, user_id, role}));
    }
    void AddUserGroupParticipant(int64_t media_id, int64_t user_id, int64_t group_id, int32_t role) override
    {
        Call("AddUserGroupParticipant", Join({media_id, user_id, group_id, role}));
    }
    void AddGroupParticipant(int64_t media_id, int64_t group_id, int32_t role) override
    {
        Call("AddGroupParticipant", Join({media_id, group_id, role}));
    }
    void AddExternalParticipant(int64_t media_id, const char* address, int32_t role) override
    {
        Call("AddExternalParticipant", std::to_string(media_id) + "," + address + "," + std::to_string(role));
    }
    bool DoCreate(bool force) override
    {
        Call("DoCreate", force ? "force" : "check");
        return create_result;
    }
    bool DoDestroy() override
    {
        Call("DoDestroy", "");
        return true;
    }
    // Every record is new to the fake index.
    int64_t DoFindFile(const VIZ_String&) override { return -1; }
    bool DoHasFileBetween(const VIZ_String&, const VIZ_String&) override { return false; }
    bool DoRebuildMarked() override { return false; }
    void DoFilesBetween(const VIZ_String&, const VIZ_String&, const std::function<void(int64_t, const char*)>&) override
    {
        Call("DoFilesBetween", "");
    }
    void DoRemoveRows(const std::vector<int64_t>&) override { Call("DoRemoveRows", ""); }
    bool DoExecuteSql(const char* sql, DbColumns* columns, const DbRowSink& sink) override
    {
        if (!override_sql)
            return DataBaseInterface::DoExecuteSql(sql, columns, sink);
        Call("DoExecuteSql", sql);
        DbRows rows;
        DbColumns names;
        if (sql_result)
            sql_result(sql, &rows, &names);
        if (columns)
            columns->insert(columns->end(), names.begin(), names.end());
        for (DbRow& row : rows)
            sink(row);
        return true;
    }
    VIZ_String DoGetFileName(int64_t media_id) override
    {
        Call("DoGetFileName", std::to_string(media_id));
        return file_name ? file_name(media_id) : VIZ_String("/a/f.wav");
    }
    void DoDeleteRecord(int64_t media_id) override
    {
        Call("DoDeleteRecord", std::to_string(media_id));
        // The SQLite back end looks the file up through the public layer,
        // under the mutex that this operation already holds.
        GetFileName(media_id);
    }
    VIZ_String DoGetLastProcessedFile(const VIZ_String& path) override
    {
        Call("DoGetLastProcessedFile", path.c_str());
        return "";
    }
    void DoDoneRebuild() override { Call("DoDoneRebuild", ""); }
    void DoStartRebuild() override { Call("DoStartRebuild", ""); }

private:
    static std::string Join(std::initializer_list<int64_t> values)
    {
        std::string out;
        for (int64_t v : values)
            out += (out.empty() ? "" : ",") + std::to_string(v);
        return out;
    }
    void Call(const std::string& op, const std::string& args)
    {
        if (hook)
            hook(op);
        log_->add(op + "(" + args + ")");
    }

    std::shared_ptr<Fake_Log> log_;
    int next_ = 0;
};

// Builds Fake_Adapters (or throws what `fail_build` says) and records the
// arguments of each build.
class Fake_Factory : public DataBaseAdapterFactory {
public:
    explicit Fake_Factory(std::shared_ptr<Fake_Log> log) : log_(std::move(log)) {}

    // Runs before each build; may throw to make the build fail.
    std::function<void()> fail_build;
    // Set up each new adapter (its hook, its Create result).
    std::function<void(Fake_Adapter&)> setup;
    int server_type = 2;

    std::unique_ptr<DataBaseInterface> BuildOdbc(const VIZ_String& folder, const VIZ_String& source,
                                                 const VIZ_String& user, const VIZ_String&, int& type) override
    {
        log_->add(std::string("BuildOdbc(") + folder.c_str() + "," + source.c_str() + "," + user.c_str() + ")");
        if (fail_build)
            fail_build();
        type = server_type;
        return Make();
    }
    std::unique_ptr<DataBaseInterface> BuildSqlite(const VIZ_String& folder, const VIZ_String& file) override
    {
        log_->add(std::string("BuildSqlite(") + folder.c_str() + "," + file.c_str() + ")");
        if (fail_build)
            fail_build();
        return Make();
    }

private:
    std::unique_ptr<DataBaseInterface> Make()
    {
        auto a = std::make_unique<Fake_Adapter>(log_);
        if (setup)
            setup(*a);
        return a;
    }

    std::shared_ptr<Fake_Log> log_;
};

} // namespace db_test
