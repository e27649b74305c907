#include "engine/run/engine_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/storage/record_files.h"
#include "engine/storage/root_presence.h"
#include "engine/storage/storage_env.h"
#include "engine/storage/storage_path.h"
#include "engine/archiving/vivizuruvod_client.h"
#include "engine/context/engine_context.h"
#include "engine/run/engine_thread_kinds.h"
#include "platform/trust/own_file.h"
#include "engine/context/network_storage.h"
#include "settings/settings.h"
#include "engine/context/threads_pool.h"
#include "engine/database/database_manager.h"
#include "engine/database/db_server_impl.h"
#include "engine/decoding/decode_queue.h"
#include "engine/decoding/record_post_processing.h"
#include "engine/replicator/data_replicator_thread.h"
#include "qvnet/qvn_srv.h"
#include "service/service_control_interface.h"
#include "viz/viz_debug.h"
#include "viz/viz_exception.h"
#include "viz/viz_file.h"
#include "viz/viz_singleton.h"

namespace {

struct EngineGroup : VIZ_Debug_Group {
    EngineGroup() : VIZ_Debug_Group("engine", true, 1, VIZ_Debug_Settings::default_flags) {}
};

VIZ_Debug_Group* engine_group() { return VIZ_Singleton<EngineGroup>::instance(); }

constexpr int kStorageRetryMs = 10000;

// The context of the run, with the decode queue whose four workers post-
// process what the encoding thread hands them.
EngineContext* StartContext()
{
    EngineContext* context = EngineContext::instance();
    if (!context->GetDecodeQueue())
        context->AttachDecodeQueue(std::make_shared<DecodeQueue>(RecordPostProcessingJob()));
    return context;
}

// The threads the pool makes for the run's settings (its index).
void SetThreadKinds(const ViviZuruvodSettings& settings)
{
    DiruZidhivingThreadsPool::instance()->SetThreadKinds(std::make_unique<EngineThreadKinds>(IndexPlace::Of(settings)));
}

// Runs a function when the scope it guards ends, by a return or by an
// exception: a run's teardown is written once for every way out.
template <class Action>
class AtScopeExit {
public:
    explicit AtScopeExit(Action action) : action_(std::move(action)) {}
    ~AtScopeExit() { action_(); }
    AtScopeExit(const AtScopeExit&) = delete;
    AtScopeExit& operator=(const AtScopeExit&) = delete;

private:
    Action action_;
};

// The end of every run, whichever way it ends (nothing of the run may
// outlive it: the host unloads the library): every thread stopped and
// joined, the pool's (a thread started while a host's stop was under way
// included), then the decode workers; a run stopped before its threads
// started still has its decode workers. The database goes after them, no
// worker being inside it any more, and then the run leaves its roots and
// closes the counters it held open in them.
void StopRun(EngineContext* context, bool threads_started)
{
    DiruZidhivingThreadsPool::instance()->StopArchivingThreads();
    if (DecodeQueue* queue = context->GetDecodeQueue())
        queue->Stop();
    if (threads_started)
        VIZ_Debug_Print(engine_group(), 2, "[RunEngineEx] threads stopped\n");
    DataBaseManager::instance()->Stop();
    RootPresence::LeaveAll();
    ReleaseHeldCounters();
}

// A storage root left empty or relative lies in the work folder. It is made
// absolute once, here, so that every room sees the one path: the filing of
// records tests that they lie inside their root, and the index keeps and
// deletes only absolute files inside one. The settings file keeps what the
// administrator wrote.
void AnchorInWorkFolder(std::string& storage_root, const std::string& storage_path)
{
    if ((storage_root + storage_path).rfind('/', 0) == 0 || IsNetworkStoragePath(storage_root))
        return;
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd))
        storage_root = std::string(cwd) + "/" + storage_root;
}

// The run's files are reached beneath the roots its administrator
// configured (the storage roots and the index root), never through a link
// below them (storage_env.h).
bool LoadSettings(ViviZuruvodSettings& settings, const std::string& file)
{
    const bool loaded = settings.Load(file, kSettingsContainerName);
    AnchorInWorkFolder(settings.storage_root, settings.storage_path);
    for (ViviZuruvodParams& entry : settings.GetArchives())
        AnchorInWorkFolder(entry.storage_root, entry.storage_path);
    std::vector<std::string> roots{settings.storage_root.c_str(), settings.db_root.c_str()};
    for (const ViviZuruvodParams& entry : settings.GetArchives())
        roots.emplace_back(entry.storage_root.c_str());
    SetStorageRoots(std::move(roots));
    return loaded;
}

bool StartAllowed(EngineContext* context)
{
    return !context->IsStopping() && !DataBaseManager::instance()->IsStopping();
}

void CreateDatabaseFolder(const ViviZuruvodSettings& settings)
{
    StoragePath(settings.db_root.c_str(), settings.db_path.c_str(), "").create_directories();
}

void WriteLogSettingsDump()
{
    std::string why;
    const int fd = OpenOwnFile(AT_FDCWD, kLogSettingsDumpFile, O_WRONLY | O_CREAT | O_TRUNC, 0644, &why);
    if (fd < 0) {
        // The standard error: the log may be refused for the same reason.
        std::fprintf(stderr, "[RunEngineEx] the log settings template is not written: %s\n", why.c_str());
        return;
    }
    FILE* f = ::fdopen(fd, "w");
    if (!f) {
        ::close(fd);
        return;
    }
    VIZ_Debug_Manager::instance()->dump_settings(f);
    std::fclose(f);
}

// What killed downloads left, once per root (entries may share one), before
// any archiving thread writes there; the run is present on each root from
// here to its end, and a root another archiver works on is not cleaned.
void CleanDownloadFolders(const ViviZuruvodSettings& settings)
{
    std::set<std::string> roots;
    for (const ViviZuruvodParams& entry : settings.GetArchives()) {
        const std::string root = std::string(entry.storage_root.c_str()) + entry.storage_path.c_str();
        if (roots.insert(root).second)
            RootPresence::Enter(root, [&] { ViviZuruvodClient::CleanDownloadFolder(root.c_str()); });
    }
}

// The run's storage, index and threads started, then its crisis loop until
// the host stops it; true when the threads were started and served.
bool StartAndServe(EngineContext* context, ServiceControlInterfaceEx* host, ViviZuruvodSettings& settings)
{
    VIZ_Debug_Print(engine_group(), 2, "[RunEngineEx] initialization of storage\n");
    context->StartStorage(settings);
    if (context->IsStopping()) {
        VIZ_Debug_Print(engine_group(), 2, "[RunEngineEx] Service is already stopped. No any thread started.");
        return false;
    }
    CreateDatabaseFolder(settings);
    DataBaseManager::instance()->Init(settings);
    SetThreadKinds(settings);

    CleanDownloadFolders(settings);
    DiruZidhivingThreadsPool* pool = DiruZidhivingThreadsPool::instance();
    VIZ_Debug_Print(engine_group(), 2, "[RunEngineEx] starting archiving threads\n");
    for (const ViviZuruvodParams& entry : settings.GetArchives()) {
        if (!StartAllowed(context))
            break;
        const std::string master = host->DoGetValue("params", "master.url");
        pool->StartThread(entry, entry.qv_url == master);
    }
    VIZ_Debug_Print(engine_group(), 2, "[RunEngineEx] starting cdr replication threads\n");
    SetCdrDbAccount(settings.cdr_db_account.c_str());
    for (const CdrParams& entry : settings.GetCdrs()) {
        if (!StartAllowed(context))
            break;
        pool->StartThread(entry);
    }
    if (StartAllowed(context))
        pool->StartThread(settings);

    context->SetStatus(kStatusReady);
    context->ThreadsStarted();
    VIZ_Debug_Print(engine_group(), 2, "[RunEngineEx] threads started\n");
    // The host's sign that this run started, whatever the status reads by
    // now (a rebuild that waits for another archiver stands in for Ready).
    host->DoSetFlag(kEngineStartedFlag, true);
    context->RunCrisisLoop(settings);
    return true;
}

} // namespace

std::string EngineRun::SettingsFileName()
{
    const VIZ_String dir = VIZ_Get_File_Dir(VIZ_Get_Module_File_Name().c_str());
    return std::string(dir.c_str()) + kSettingsFileName;
}

bool EngineRun::Run(ServiceControlInterfaceEx* host)
{
    VIZ_Debug_Print(engine_group(), 2, "[RunEngineEx]\n");
    EngineContext* context = StartContext();
    context->SetHost(host);
    host->DoRegisterModule(DBServer_impl::Module());

    ViviZuruvodSettings settings;
    const std::string file = SettingsFileName();
    VIZ_Debug_Print(engine_group(), 2, "[RunEngineEx] secure config filename: %s\n", file.c_str());
    struct stat st;
    if (::lstat(SettingsFileInPlace(file).c_str(), &st) != 0 && errno == ENOENT) {
        // The documented first start: no settings file yet (the service
        // says so in its own log group).
        settings.service_port = std::to_string(kDefaultServicePort);
    } else if (!LoadSettings(settings, file)) {
        VIZ_Debug_Print(engine_group(), 0, "Error:Can't load secure config.");
        host->DoSetValue("status", "service", kStatusCantLoadSettings);
        settings.service_port = std::to_string(kDefaultServicePort);
    }

    qvn_global_init();
    {
        const AtScopeExit qvn_done([] { qvn_global_cleanup(); });
        bool threads_started = false;
        {
            const AtScopeExit run_done([&] { StopRun(context, threads_started); });
            threads_started = StartAndServe(context, host, settings);
        }
        context->DoneStorage(settings);
    }
    VIZ_Debug_Print(engine_group(), 2, "[RunEngineEx] done.");
    WriteLogSettingsDump();
    return true;
}

bool EngineRun::Stop()
{
    DataBaseManager::instance()->RequestStop();
    DiruZidhivingThreadsPool::instance()->StopArchivingThreads();
    DataBaseManager::instance()->Stop();
    EngineContext::instance()->Stop();
    return true;
}

bool EngineRun::RunCompatible(ServiceControlInterface* host)
{
    EngineContext* context = StartContext();

    ViviZuruvodSettings settings;
    if (!LoadSettings(settings, SettingsFileName())) {
        VIZ_OS_Debug_Output("Error:Can't load secure config.\n");
        host->SetStatusText(kStatusCantLoadSettings);
        settings.service_port = std::to_string(kDefaultServicePort);
    }

    bool connected = false;
    if (IsNetworkStoragePath(settings.storage_root)) {
        while (!context->IsStopping()) {
            host->SetStatusText(kStatusConnecting);
            if (ConnectNetworkStorage(settings.storage_root.c_str(), settings.storage_user.c_str(),
                                      settings.storage_password.c_str())) {
                VIZ_OS_Debug_Output("[RunEngine] Network storage is used.\n");
                connected = true;
                break;
            }
            host->SetStatusText(kStatusCantConnect);
            VIZ_OS_Debug_Output("[RunEngine] Can't connect network storage. will sleep some time\n");
            context->GetStopEvent().wait(kStorageRetryMs);
        }
    }

    {
        // The older host's stop leaves the database alone; it is closed here,
        // after the last decode worker, before the runtime goes.
        const AtScopeExit run_done([context] { StopRun(context, false); });
        if (context->IsStopping()) {
            VIZ_OS_Debug_Output("[RunEngine] Service is already stopped. No any thread started\n");
        } else {
            CreateDatabaseFolder(settings);
            DataBaseManager::instance()->Init(settings);
            SetThreadKinds(settings);
            if (settings.archive_enabled) {
                CleanDownloadFolders(settings);
                DiruZidhivingThreadsPool* pool = DiruZidhivingThreadsPool::instance();
                const std::string master = host->GetMasterUrl() ? host->GetMasterUrl() : "";
                for (const ViviZuruvodParams& entry : settings.GetArchives())
                    pool->StartThread(entry, entry.qv_url == master);
                SetCdrDbAccount(settings.cdr_db_account.c_str());
                for (const CdrParams& entry : settings.GetCdrs())
                    pool->StartThread(entry);
                context->SetStatus(kStatusCompatibilityMode);
                VIZ_OS_Debug_Output("[RunEngine] Data archiving threads started\n");
                context->GetStopEvent().wait();
                pool->StopArchivingThreads();
                VIZ_OS_Debug_Output("[RunEngine] Data archiving threads stopped\n");
            } else {
                host->SetStatusText(kStatusDisabled);
            }
        }
    }
    if (connected)
        context->DoneStorage(settings);
    return true;
}

bool EngineRun::StopCompatible()
{
    EngineContext::instance()->Stop();
    DiruZidhivingThreadsPool::instance()->StopArchivingThreads();
    return true;
}
