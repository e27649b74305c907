// Client SQL of the query server: on a connection of the client's own,
// with a time limit, never retried.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "engine/database/client_sql.h"
#include "engine/database/database_manager.h"
#include "engine/database/sqlite_exception.h"
#include "engine/odbc/db_exception.h"

namespace {

using Clock = std::chrono::steady_clock;

// DB_Exception's code for an index file removed or replaced.
constexpr int32_t kIndexFileReplaced = 3;

// How long the engine (or anyone) may wait for the manager lock while a
// client's writing statement holds it.
constexpr std::chrono::milliseconds kClientWriteGiveWay(DataBaseManager::kClientWriteGiveWayMs);

// How long nobody may have used the manager lock before a client's
// writing statement starts: the index's writes come closer together while
// it has records queued.
constexpr std::chrono::milliseconds kClientWriteQuiet(DataBaseManager::kClientWriteQuietMs);

// Hands Interrupt to the connection once stop says so, from a thread of
// its own (the running thread waits inside the back end), and again every
// half second until the statement has ended: an interrupt that reached the
// server before the statement did ends nothing.
class Interrupter {
public:
    Interrupter(ClientSqlConnection& connection, const DbStopCheck& stop)
        : thread_([this, &connection, &stop] {
              std::unique_lock<std::mutex> g(lock_);
              while (!done_) {
                  if (stop()) {
                      g.unlock();
                      connection.Interrupt();
                      g.lock();
                      wake_.wait_for(g, std::chrono::milliseconds(500));
                      continue;
                  }
                  wake_.wait_for(g, std::chrono::milliseconds(50));
              }
          })
    {
    }
    ~Interrupter()
    {
        {
            std::lock_guard<std::mutex> g(lock_);
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

private:
    std::mutex lock_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread thread_;
};

} // namespace

int64_t DataBaseManager::ClientSqlLimitMs()
{
    const int64_t set = client_sql_limit_ms_.load();
    if (set > 0)
        return set;
    VIZ_Guard g(state_lock_);
    const long seconds = std::strtol(settings_.db_sql_time_limit.c_str(), nullptr, 10);
    return (seconds > 0 && seconds <= kMaxSqlTimeLimitSeconds ? seconds : kDefaultSqlTimeLimitSeconds) * 1000;
}

void DataBaseManager::SetClientSqlLimitMs(int64_t ms) { client_sql_limit_ms_.store(ms); }

bool DataBaseManager::ExecuteClientSql(const char* sql, DbColumns* columns, const DbRowSink& sink,
                                       const DbStopCheck& stop)
{
    struct Hold {
        explicit Hold(VIZ_RW_Lock& l) : lock(l) { lock.acquire_write(); }
        ~Hold() { lock.release(); }
        VIZ_RW_Lock& lock;
    };
    const int64_t limit_ms = ClientSqlLimitMs();
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
    std::atomic<bool> timed_out{false};
    const DbStopCheck bounded = [&] {
        if (Clock::now() >= deadline)
            timed_out.store(true);
        return timed_out.load() || IsStopping() || (stop && stop());
    };
    const auto too_long = [&] {
        char text[80];
        std::snprintf(text, sizeof text, "The statement ran longer than %lld s",
                      static_cast<long long>((limit_ms + 999) / 1000));
        return DB_Exception(2, VIZ_String(text));
    };
    // Someone (the engine, mostly) waits for the manager lock. Other client
    // statements waiting to open or close their connections are no work of
    // the index: a write gives way to none of them.
    const auto others_wait = [this] {
        const VIZ_RW_Lock::Counters c = lock_.counters();
        const int64_t waiting = int64_t(c.readers_waiting) + c.writers_waiting + c.upgraders_waiting;
        return waiting - client_connects_.load() > 0;
    };
    // A writing statement's stop: the limit, or another that waited too
    // long for the lock it holds. Asked from the running thread and from
    // the Interrupter's.
    std::atomic<int64_t> waited_since_ms{-1};
    std::atomic<bool> gave_way{false};
    const DbStopCheck giving_way = [&] {
        if (bounded())
            return true;
        if (!others_wait()) {
            waited_since_ms.store(-1);
            return false;
        }
        const int64_t now =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
        int64_t since = -1;
        waited_since_ms.compare_exchange_strong(since, now);
        if (since >= 0 && now - since >= kClientWriteGiveWay.count())
            gave_way.store(true);
        return gave_way.load();
    };
    const auto gave_way_text = [] {
        return DB_Exception(2, VIZ_String("The statement gave way to the index's own work"));
    };
    // The manager lock taken to open or close the statement's connection.
    struct ConnectHold {
        explicit ConnectHold(DataBaseManager& m) : manager(m)
        {
            ++manager.client_connects_;
            manager.lock_.acquire_write();
            ++manager.client_connect_holds_;
        }
        ~ConnectHold()
        {
            manager.lock_.release();
            --manager.client_connects_;
        }
        DataBaseManager& manager;
    };
    std::unique_ptr<ClientSqlConnection> connection;
    {
        ConnectHold hold(*this);
        CheckConnected();
        try {
            connection = interface_->OpenClientSql();
        } catch (const SQLiteException& e) {
            NoteUnusable(e);
            throw;
        } catch (const DB_Exception& e) {
            if (e.code() != kIndexFileReplaced)
                throw;
            // The index file was removed or replaced under the engine: as
            // for the engine's own next write, the index is opened anew
            // (and rebuilt when the file is new), instead of every client
            // statement failing while the status says ready.
            Reconnect(e);
            connection = interface_->OpenClientSql();
        }
    }
    // Connections are opened and closed under the manager lock, apart from
    // the engine's own connects (ODBC drivers may not connect concurrently).
    struct Close {
        DataBaseManager& manager;
        std::unique_ptr<ClientSqlConnection>& connection;
        ~Close()
        {
            if (!connection)
                return;
            ConnectHold hold(manager);
            connection.reset();
        }
    } close{*this, connection};
    try {
        if (!connection)
            return ExecuteSql(sql, columns, sink, bounded);
        connection->Prepare(sql, columns);
        const bool writes = connection->Writes();
        const DbStopCheck& check = writes ? giving_way : bounded;
        if (writes) {
            // Rows change in step with the engine's own writes, after them:
            // the statement waits while the index has work on hand, until
            // nobody has held or asked for the manager lock for
            // kClientWriteQuiet, so that writing statements sent back to
            // back take none of indexing's pace while it has records to
            // write. Other client statements opening and closing their
            // connections are no work of the index: reads sent often would
            // otherwise keep every write waiting until its time limit.
            const auto index_holds = [this](const VIZ_RW_Lock::Counters& c) {
                return c.holds - client_connect_holds_.load();
            };
            uint64_t holds = index_holds(lock_.counters());
            Clock::time_point quiet_since = Clock::now();
            while (!bounded()) {
                const VIZ_RW_Lock::Counters c = lock_.counters();
                const Clock::time_point now = Clock::now();
                const int users =
                    (c.writer != 0) + c.readers + c.readers_waiting + c.writers_waiting + c.upgraders_waiting;
                const uint64_t index = index_holds(c);
                if (index != holds || users > client_connects_.load()) {
                    holds = index;
                    quiet_since = now;
                } else if (now - quiet_since >= kClientWriteQuiet) {
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        std::unique_ptr<Interrupter> interrupter;
        if (connection->NeedsInterrupt())
            interrupter = std::make_unique<Interrupter>(*connection, check);
        if (writes) {
            Hold hold(lock_);
            connection->Run(sink, check);
        } else {
            connection->Run(sink, check);
        }
    } catch (const VIZ_Exception&) {
        if (timed_out.load())
            throw too_long();
        if (gave_way.load())
            throw gave_way_text();
        throw;
    }
    if (timed_out.load())
        throw too_long();
    if (gave_way.load())
        throw gave_way_text();
    return true;
}
