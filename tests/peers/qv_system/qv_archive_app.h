// The archive application (type 52, module 152: IPC_DA_External Auth and
// Get) of a simulated QV system, over a scripted record source.
//
// Script: records, each with its type, description bytes and a plan of data
// blocks (the first block travels in the GetRecord answer, the others answer
// ReadData in turn), each block with its result code, its more flag and its
// bytes; a block may stall (ReadData answers only after release_stalls() or
// the application's end). Blocks are encoded without the 100000-byte limit,
// so a block over it reaches the client as a faulty peer would send it. Login answers are
// taken in turn (the last repeats). GetRecord overrides answer the next
// GetRecord calls with a bare result code. A record is served again until
// it is confirmed.
//
// At each ConfirmRecord the application looks into the download folder (when
// set) for the record's files: a twelve-digit data file holding exactly the
// bytes it sent and its ".tmpdescr" holding exactly the description. The
// confirmation log says which record was confirmed and whether it was found
// complete on disk.
//
// Hashes of both interfaces are configurable before serve().
//
// The application can also serve the engine's self-test record source
// (use_self_test_source() before serve()): every connection then logs in
// at the pool's sources and is served their records first, counted across
// connections; once they have none waiting, the script's records follow
// (a system with both instant messages and call recordings).
//
// Threads: configure from the test thread; servants run on the server's
// connection threads; one lock guards the script and the logs. One archive
// application per simulated system address.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/archiving/vivizuruvod_self_test.h"
#include "peers/qv_system/qv_system.h"
#include "vuro/ipc/ipc_da_external.h"

class Qv_Archive_App {
public:
    struct Block {
        int32_t result = 0;
        bool more = false;
        std::string data;
        bool stall = false;
    };
    struct Record {
        int32_t type = 0;
        std::string description;
        std::vector<Block> blocks; // blocks[0]: the first block
        // All data bytes, in order.
        std::string data() const;
    };
    struct Confirmation {
        size_t record;
        bool on_disk;
    };

    // A record of `size` data bytes (unique to `index`) cut into blocks of at
    // most block_size, with a description that names the index.
    static Record make_record(size_t index, size_t size = 64, size_t block_size = 100000);

    explicit Qv_Archive_App(Qv_System_Sim& sim);
    ~Qv_Archive_App();
    Qv_Archive_App(const Qv_Archive_App&) = delete;
    Qv_Archive_App& operator=(const Qv_Archive_App&) = delete;

    void set_hashes(vuro_uint32_t auth, vuro_uint32_t get);
    // Serves the application on the system (see Qv_System_Sim::serve_app).
    uint16_t serve(uint16_t port = 0, bool register_entry = true);

    void use_self_test_source();
    // The self-test pool (null unless use_self_test_source() was called).
    ViviZuruvodSelfTestPool* self_test_pool() { return self_test_.get(); }

    void add_record(Record record);
    void set_login_results(std::vector<int32_t> results);
    void push_get_record_result(int32_t result);
    void set_download_folder(const std::string& path);
    void release_stalls();

    std::vector<Confirmation> confirmations();
    // Waits up to timeout_ms for n confirmations.
    bool wait_confirmations(size_t n, int timeout_ms);
    // Waits up to timeout_ms for n logins.
    bool wait_logins(unsigned n, int timeout_ms);
    // Waits up to timeout_ms for a ReadData call to stall.
    bool wait_stalled(int timeout_ms);
    size_t next_record();
    // ReadData calls for a block that the block before it did not announce
    // (it failed, or said no more follows): a client must never send one.
    unsigned unannounced_reads();
    unsigned logins();
    std::string last_account();
    std::string last_version();

    // ---- for the servants ----
    void login(const IPC_DA_External::t_da_login& request, IPC_DA_External::t_da_login_rsp* answer);
    // Fills the answer; *served: the record served (-1: none).
    void get_record(IPC_DA_External::t_da_get_rsp* answer, long* served);
    // The block of the record; stalls when the plan says so. The answer's
    // bytes are the script's own, lent: the caller must not free them.
    void read_data(long record, size_t block, IPC_DA_External::t_da_read_rsp* answer);
    void confirm(long record);
    // Brings the bytes of the block into memory ahead of its request.
    void read_ahead(long record, size_t block);

private:
    // Whether the record is complete in the Download folder or filed below
    // the archive root that holds it.
    bool found_on_disk(const Record& record);
    bool filed_on_disk(const Record& record, const std::string& data);

    Qv_System_Sim& sim_;
    vuro_interface_def interfaces_[3];
    vuro_module_def module_;
    std::unique_ptr<ViviZuruvodSelfTestPool> self_test_;

    std::mutex mutex_;
    std::condition_variable cv_;
    bool ending_ = false;
    bool stalls_released_ = false;
    unsigned stalled_ = 0;
    unsigned unannounced_reads_ = 0;
    std::vector<Record> records_;
    size_t next_ = 0;
    std::vector<int32_t> login_results_{0};
    unsigned logins_ = 0;
    std::string last_account_, last_version_;
    std::vector<int32_t> get_overrides_;
    std::string download_folder_;
    std::vector<Confirmation> confirmations_;
    // Where the read-ahead leaves what it read, so that it is not left out.
    std::atomic<unsigned> read_ahead_sum_{0};
};
