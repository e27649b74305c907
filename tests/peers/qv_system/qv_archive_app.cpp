#include "peers/qv_system/qv_archive_app.h"

#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "viz/viz_thread.h"
#include "vuro/ipc/ipc_app_types.h"
#include "vuro/ipc/vuro_ipc_support.h"

using namespace IPC_DA_External;

namespace {

// Servant factories get no context: an archive application is found by the
// local address of the connection thread that asks (one per system).
std::mutex g_apps_mutex;
std::map<uint32_t, Qv_Archive_App*> g_apps;

Qv_Archive_App* app_of_current_connection()
{
    auto* c = dynamic_cast<VURO_TCP_Connection*>(VIZ_Thread::current());
    if (!c || c->id().local.addr.version != 4)
        return nullptr;
    const uint32_t local = c->id().local.addr.ip4; // a packed field: copied, never bound
    std::lock_guard<std::mutex> l(g_apps_mutex);
    auto it = g_apps.find(local);
    return it == g_apps.end() ? nullptr : it->second;
}

void set_bytes(vuro_bytes* out, const std::string& bytes)
{
    out->length = vuro_uint32_t(bytes.size());
    out->data = static_cast<unsigned char*>(vuro_alloc(bytes.size() ? bytes.size() : 1));
    std::memcpy(out->data, bytes.data(), bytes.size());
}

// The answers' encoders without the block limit, so that a script can send
// what a faulty peer would.
void xdr_read_rsp_unbounded(XDR_Stream* xdrs, t_da_read_rsp* p)
{
    XDR_enum(xdrs, &p->result);
    XDR_bool(xdrs, &p->more);
    void* data = p->data.data;
    XDR_bytes(xdrs, &data, &p->data.length, VURO_NO_MAXIMUM);
}

void xdr_get_rsp_unbounded(XDR_Stream* xdrs, t_da_get_rsp* p)
{
    XDR_u_int(xdrs, &p->reserved);
    XDR_enum(xdrs, &p->result);
    XDR_enum(xdrs, reinterpret_cast<int32_t*>(&p->type));
    XDR_int(xdrs, &p->time);
    void* data = p->description.data;
    XDR_bytes(xdrs, &data, &p->description.length, VURO_NO_MAXIMUM);
    xdr_read_rsp_unbounded(xdrs, &p->first_block);
}

class Auth_Servant final : public Auth {
public:
    explicit Auth_Servant(Qv_Archive_App* app) : app_(app) {}
    void release() override { delete this; }
    void Login(t_da_login_rsp* result, t_da_login* argument) override { app_->login(*argument, result); }

private:
    Qv_Archive_App* app_;
};

// One per connection: the record it served last and the next block of it.
// With a first source (the self-test's), its records come first and the
// script's follow once it has none waiting.
class Get_Servant final : public Get {
public:
    explicit Get_Servant(Qv_Archive_App* app, Get* first = nullptr) : app_(app), first_(first) {}
    void release() override { delete this; }
    void GetRecord(t_da_get_rsp* result, t_da_data_type type) override
    {
        if (first_) {
            first_->GetRecord(result, type);
            from_first_ = result->result != 1;
            if (from_first_)
                return;
        }
        app_->get_record(result, &record_);
        block_ = 1;
    }
    void ReadData(t_da_read_rsp* result) override
    {
        lent_ = !from_first_;
        if (from_first_)
            first_->ReadData(result);
        else
            app_->read_data(record_, block_++, result);
    }
    // Whether the last ReadData answer's bytes are the script's own (lent
    // for its encoding, never freed with the answer).
    bool lent() const { return lent_; }
    // Once an answer is out, the bytes of the block asked for next are
    // read ahead, while the client takes the answer in.
    void read_ahead()
    {
        if (!from_first_)
            app_->read_ahead(record_, block_);
    }
    void ConfirmRecord() override
    {
        if (from_first_)
            first_->ConfirmRecord();
        else
            app_->confirm(record_);
    }
    void ReportError(t_da_error_message*) override {}
    void GetTimeZoneInfo(t_time_zone_info*, t_time_zone_info_req*) override {}

private:
    Qv_Archive_App* app_;
    Get* first_;
    bool from_first_ = false;
    long record_ = -1;
    size_t block_ = 1;
    bool lent_ = false;
};

VURO_Interface* make_auth(VURO_Server_Connection*)
{
    Qv_Archive_App* app = app_of_current_connection();
    if (app && app->self_test_pool())
        return static_cast<Auth*>(app->self_test_pool()->Next());
    return app ? new Auth_Servant(app) : nullptr;
}

VURO_Interface* make_get(VURO_Server_Connection*)
{
    Qv_Archive_App* app = app_of_current_connection();
    if (!app)
        return nullptr;
    return new Get_Servant(app, app->self_test_pool() ? static_cast<Get*>(app->self_test_pool()->Next()) : nullptr);
}

void get_record_stub(VURO_Server_Connection* connection, VURO_Interface* servant)
{
    t_da_data_type arg{};
    connection->get_args(&arg, vuro_ipc_enum);
    VURO_Value<t_da_get_rsp> res;
    auto* get = static_cast<Get_Servant*>(static_cast<Get*>(servant));
    get->GetRecord(&res.value, arg);
    connection->send_reply(&res.value, vuro_proc<&xdr_get_rsp_unbounded>);
    get->read_ahead();
}

void read_data_stub(VURO_Server_Connection* connection, VURO_Interface* servant)
{
    // Every Get servant is a Get_Servant (make_get).
    auto* get = static_cast<Get_Servant*>(static_cast<Get*>(servant));
    VURO_Value<t_da_read_rsp> res;
    // Lent bytes go back to the script, not to the allocator, however the
    // reply ends.
    struct Unlend {
        VURO_Value<t_da_read_rsp>& res;
        const Get_Servant* get;
        ~Unlend()
        {
            if (get->lent())
                res.value.data.data = nullptr;
        }
    } unlend{res, get};
    get->ReadData(&res.value);
    connection->send_reply(&res.value, vuro_proc<&xdr_read_rsp_unbounded>);
    get->read_ahead();
}

const vuro_member_def get_members[7] = {
    {nullptr, 0, nullptr},
    {nullptr, 0, nullptr},
    {get_record_stub, 0, "GetRecord"},
    {read_data_stub, 0, "ReadData"},
    {Get_ConfirmRecord_stub, 1, "ConfirmRecord"},
    {Get_ReportError_stub, 0, "ReportError"},
    {Get_GetTimeZoneInfo_stub, 0, "GetTimeZoneInfo"},
};

// The file's bytes in one read (not byte by byte through an iterator, which
// the sanitizers instrument at every byte).
std::string read_whole(const std::string& path, bool* ok)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    *ok = bool(in);
    if (!*ok)
        return std::string();
    std::string text(size_t(in.tellg()), '\0');
    in.seekg(0);
    *ok = bool(in.read(text.data(), std::streamsize(text.size())));
    return text;
}

// Whether the file at path holds exactly data.
bool holds(const std::string& path, const std::string& data)
{
    struct stat st {};
    // A file of another size cannot hold it: only a file of its size is read.
    if (::stat(path.c_str(), &st) != 0 || size_t(st.st_size) != data.size())
        return false;
    bool ok = false;
    return read_whole(path, &ok) == data && ok;
}

} // namespace

std::string Qv_Archive_App::Record::data() const
{
    std::string all;
    for (const Block& b : blocks)
        all += b.data;
    return all;
}

Qv_Archive_App::Record Qv_Archive_App::make_record(size_t index, size_t size, size_t block_size)
{
    Record r;
    r.type = 0;
    r.description = "<description record=\"" + std::to_string(index) + "\"/>\n";
    std::string data = "record #" + std::to_string(index) + "\n";
    while (data.size() < size)
        data += char('a' + (data.size() + index) % 26);
    data.resize(size);
    size_t at = 0;
    do {
        Block b;
        b.data = data.substr(at, block_size);
        at += b.data.size();
        b.more = at < data.size();
        r.blocks.push_back(std::move(b));
    } while (at < data.size());
    return r;
}

Qv_Archive_App::Qv_Archive_App(Qv_System_Sim& sim) : sim_(sim)
{
    interfaces_[0] = {0, nullptr, nullptr, 0, nullptr};
    interfaces_[1] = {2u, make_auth, Auth_members, Auth_hash, "Auth"};
    interfaces_[2] = {7u, make_get, get_members, Get_hash, "Get"};
    module_ = {VURO_MODULE_DEF_MAGIC, 152, 3u, interfaces_, "IPC_DA_External", 0, 0};
    std::lock_guard<std::mutex> l(g_apps_mutex);
    g_apps[sim.address()] = this;
}

Qv_Archive_App::~Qv_Archive_App()
{
    {
        std::lock_guard<std::mutex> l(mutex_);
        ending_ = true;
    }
    cv_.notify_all();
    sim_.stop_app(AT_VIVIZURUVOD);
    std::lock_guard<std::mutex> l(g_apps_mutex);
    g_apps.erase(sim_.address());
}

void Qv_Archive_App::set_hashes(vuro_uint32_t auth, vuro_uint32_t get)
{
    interfaces_[1].hash_ = auth;
    interfaces_[2].hash_ = get;
}

uint16_t Qv_Archive_App::serve(uint16_t port, bool register_entry)
{
    return sim_.serve_app(AT_VIVIZURUVOD, {&module_}, port, register_entry);
}

void Qv_Archive_App::use_self_test_source() { self_test_ = std::make_unique<ViviZuruvodSelfTestPool>(); }

void Qv_Archive_App::add_record(Record record)
{
    std::lock_guard<std::mutex> l(mutex_);
    records_.push_back(std::move(record));
}

void Qv_Archive_App::set_login_results(std::vector<int32_t> results)
{
    std::lock_guard<std::mutex> l(mutex_);
    login_results_ = std::move(results);
}

void Qv_Archive_App::push_get_record_result(int32_t result)
{
    std::lock_guard<std::mutex> l(mutex_);
    get_overrides_.push_back(result);
}

void Qv_Archive_App::set_download_folder(const std::string& path)
{
    std::lock_guard<std::mutex> l(mutex_);
    download_folder_ = path;
}

void Qv_Archive_App::release_stalls()
{
    {
        std::lock_guard<std::mutex> l(mutex_);
        stalls_released_ = true;
    }
    cv_.notify_all();
}

std::vector<Qv_Archive_App::Confirmation> Qv_Archive_App::confirmations()
{
    std::lock_guard<std::mutex> l(mutex_);
    return confirmations_;
}

bool Qv_Archive_App::wait_confirmations(size_t n, int timeout_ms)
{
    std::unique_lock<std::mutex> l(mutex_);
    return cv_.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] { return confirmations_.size() >= n; });
}

bool Qv_Archive_App::wait_logins(unsigned n, int timeout_ms)
{
    std::unique_lock<std::mutex> l(mutex_);
    return cv_.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] { return logins_ >= n; });
}

bool Qv_Archive_App::wait_stalled(int timeout_ms)
{
    std::unique_lock<std::mutex> l(mutex_);
    return cv_.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] { return stalled_ > 0; });
}

size_t Qv_Archive_App::next_record()
{
    std::lock_guard<std::mutex> l(mutex_);
    return next_;
}

unsigned Qv_Archive_App::unannounced_reads()
{
    std::lock_guard<std::mutex> l(mutex_);
    return unannounced_reads_;
}

unsigned Qv_Archive_App::logins()
{
    std::lock_guard<std::mutex> l(mutex_);
    return logins_;
}

std::string Qv_Archive_App::last_account()
{
    std::lock_guard<std::mutex> l(mutex_);
    return last_account_;
}

std::string Qv_Archive_App::last_version()
{
    std::lock_guard<std::mutex> l(mutex_);
    return last_version_;
}

void Qv_Archive_App::login(const t_da_login& request, t_da_login_rsp* answer)
{
    std::lock_guard<std::mutex> l(mutex_);
    last_account_ = request.account ? request.account : "";
    last_version_ = request.version ? request.version : "";
    answer->result = login_results_[std::min<size_t>(logins_, login_results_.size() - 1)];
    ++logins_;
    cv_.notify_all();
}

void Qv_Archive_App::get_record(t_da_get_rsp* answer, long* served)
{
    std::lock_guard<std::mutex> l(mutex_);
    *served = -1;
    if (!get_overrides_.empty()) {
        answer->result = get_overrides_.front();
        get_overrides_.erase(get_overrides_.begin());
        return;
    }
    if (next_ >= records_.size()) {
        answer->result = 1;
        return;
    }
    const Record& r = records_[next_];
    *served = long(next_);
    answer->result = 0;
    answer->type = t_da_data_type(r.type);
    answer->time = 1300000000;
    set_bytes(&answer->description, r.description);
    if (!r.blocks.empty()) {
        answer->first_block.result = r.blocks[0].result;
        answer->first_block.more = r.blocks[0].more;
        set_bytes(&answer->first_block.data, r.blocks[0].data);
    }
}

void Qv_Archive_App::read_data(long record, size_t block, t_da_read_rsp* answer)
{
    std::unique_lock<std::mutex> l(mutex_);
    const bool announced = record >= 0 && size_t(record) < records_.size() && block > 0 &&
        block - 1 < records_[size_t(record)].blocks.size() &&
        records_[size_t(record)].blocks[block - 1].result == 0 && records_[size_t(record)].blocks[block - 1].more;
    if (!announced)
        ++unannounced_reads_;
    if (record < 0 || size_t(record) >= records_.size() || block >= records_[size_t(record)].blocks.size()) {
        answer->result = 1;
        return;
    }
    // The script may grow while a block stalls, so the block is looked up
    // again after the wait.
    if (records_[size_t(record)].blocks[block].stall) {
        ++stalled_;
        cv_.notify_all();
        cv_.wait_for(l, std::chrono::seconds(60), [&] { return ending_ || stalls_released_; });
    }
    const Block& b = records_[size_t(record)].blocks[block];
    answer->result = b.result;
    answer->more = b.more;
    // The answer is encoded from the script's own bytes, as a system would
    // send a block from the buffer it read it into: the servant's stub
    // takes them back before the answer is freed. They stay where they are
    // while the script grows: a block is never changed, and a record that
    // moves keeps its blocks where they are.
    answer->data.length = vuro_uint32_t(b.data.size());
    answer->data.data = reinterpret_cast<unsigned char*>(const_cast<char*>(b.data.data()));
}

void Qv_Archive_App::read_ahead(long record, size_t block)
{
    const char* bytes = nullptr;
    size_t length = 0;
    {
        std::lock_guard<std::mutex> l(mutex_);
        if (record < 0 || size_t(record) >= records_.size() || block >= records_[size_t(record)].blocks.size())
            return;
        const std::string& data = records_[size_t(record)].blocks[block].data;
        bytes = data.data();
        length = data.size();
    }
    // One byte of every cache line, as a system reading its file ahead
    // would have the block in memory when it is asked for.
    unsigned char sum = 0;
    for (size_t at = 0; at < length; at += 64)
        sum = static_cast<unsigned char>(sum + static_cast<unsigned char>(bytes[at]));
    read_ahead_sum_.fetch_add(sum, std::memory_order_relaxed);
}

void Qv_Archive_App::confirm(long record)
{
    std::lock_guard<std::mutex> l(mutex_);
    if (record < 0)
        return;
    const bool on_disk = found_on_disk(records_[size_t(record)]);
    confirmations_.push_back({size_t(record), on_disk});
    if (size_t(record) == next_)
        ++next_;
    cv_.notify_all();
}

bool Qv_Archive_App::found_on_disk(const Record& record)
{
    if (download_folder_.empty())
        return false;
    DIR* dir = ::opendir(download_folder_.c_str());
    if (!dir)
        return false;
    const std::string data = record.data();
    bool found = false;
    while (dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name.size() != 12 || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string path = download_folder_ + "/" + name;
        if (holds(path, data) && holds(path + ".tmpdescr", record.description)) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found || filed_on_disk(record, data);
}

bool Qv_Archive_App::filed_on_disk(const Record& record, const std::string& data)
{
    // Moved on into the archive's tree beside the Download folder: a
    // description "<name>.descr" and its data "<name>.<extension>".
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path root = fs::path(download_folder_).parent_path();
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        if (p.extension() != ".descr" || !holds(p.string(), record.description))
            continue;
        for (const auto& sibling : fs::directory_iterator(p.parent_path(), ec))
            if (sibling.path().stem() == p.stem() && sibling.path().extension() != ".descr" &&
                holds(sibling.path().string(), data))
                return true;
    }
    return false;
}
