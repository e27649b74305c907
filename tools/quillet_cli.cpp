// quillet-cli: runs the calls of the configuration library libQuillet.so
// from a script, one call per line, all in one process (the library keeps
// its settings in memory between calls).
//
// Usage: quillet-cli [--library PATH] [--wait SECONDS] [SCRIPT]
//        quillet-cli --settings-folder FOLDER GROUP
// The library defaults to libQuillet.so beside this program (else the one
// of the build tree); the script to standard input. The settings file
// "config.bini" is the one beside this program (or in $QUILLET_PROGRAM_DIR).
//
// Script lines (words split at blanks; "..." quotes a word with blanks,
// <null> passes a null pointer; '#' starts a comment line):
//   init | done | load | save
//   get KEY DOMAIN
//   set KEY VALUE DOMAIN
//   add-archive ADDRESS | del-archive ADDRESS | add-cdr ADDRESS | del-cdr ADDRESS
//   installed | stopped | start | stop | restart | logon | set-logon ACCOUNT PASSWORD
//   selftest
//   sleep MS   (waits; prints nothing)
// start, stop and restart run on threads of their own: at the end of the
// script quillet-cli waits until each has ended (at most --wait SECONDS,
// 300 by default), so that the process end never cuts one short.
// Each call prints one line: "true"/"false" for the boolean results, the
// text or "<null>" for get and logon; after a "false" the library's reason
// goes to standard error with the line's number ("get X error" prints it
// too).
// Exit code 0 when every call answered true, 1 when one answered false (or
// a service command failed or was still running at the end, or the
// results could not be written), 2 for a bad line or a library that does
// not load; --help prints the usage and exits 0.
//
// --settings-folder prepares the settings folder that the group shares
// (see PrepareSettingsFolder); it loads no library.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/quillet.h"
#include "platform/trust/trusted_file.h"

namespace {

using Word = std::optional<std::string>; // nullopt: <null>

struct Library {
    decltype(&InitApi) init;
    decltype(&DoneApi) done;
    decltype(&LoadParams) load;
    decltype(&SaveParams) save;
    decltype(&GetValue) get;
    decltype(&SetValue) set;
    decltype(&AddArchive) add_archive;
    decltype(&DelArchive) del_archive;
    decltype(&AddCdr) add_cdr;
    decltype(&DelCdr) del_cdr;
    decltype(&IsServiceInstalled) installed;
    decltype(&IsServiceStopped) stopped;
    decltype(&StartServiceAsync) start;
    decltype(&StopServiceAsync) stop;
    decltype(&RestartServiceAsync) restart;
    decltype(&GetServiceLogOn) logon;
    decltype(&SetServiceLogOn) set_logon;
    decltype(&DebugApi) selftest;
    decltype(&WaitServiceCommands) wait_commands;
};

template <class F>
bool Bind(void* handle, const char* name, F& out)
{
    out = reinterpret_cast<F>(dlsym(handle, name));
    if (!out)
        std::cerr << "quillet-cli: the library has no " << name << "\n";
    return out != nullptr;
}

bool Open(const std::string& path, Library& lib)
{
    // A bare name is the loader's to find, in the folders of the system.
    // Any other is loaded through the descriptor that was checked.
    int checked = -1;
    if (path.find('/') != std::string::npos) {
        std::string untrusted;
        checked = OpenTrustedForRoot(path, &untrusted);
        if (checked < 0 && errno == EPERM) {
            std::cerr << "quillet-cli: not loading " << path << ": " << untrusted
                      << " (root loads only a library that root alone may change)\n";
            return false;
        }
        if (checked < 0) {
            std::cerr << "quillet-cli: " << untrusted << "\n";
            return false;
        }
    }
    void* h = checked < 0 ? dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL) : LoadDescriptor(checked, RTLD_NOW | RTLD_LOCAL);
    if (checked >= 0)
        ::close(checked);
    if (!h) {
        std::cerr << "quillet-cli: " << dlerror() << "\n";
        return false;
    }
    return Bind(h, "InitApi", lib.init) && Bind(h, "DoneApi", lib.done) && Bind(h, "LoadParams", lib.load) &&
        Bind(h, "SaveParams", lib.save) && Bind(h, "GetValue", lib.get) && Bind(h, "SetValue", lib.set) &&
        Bind(h, "AddArchive", lib.add_archive) && Bind(h, "DelArchive", lib.del_archive) &&
        Bind(h, "AddCdr", lib.add_cdr) && Bind(h, "DelCdr", lib.del_cdr) &&
        Bind(h, "IsServiceInstalled", lib.installed) && Bind(h, "IsServiceStopped", lib.stopped) &&
        Bind(h, "StartServiceAsync", lib.start) && Bind(h, "StopServiceAsync", lib.stop) &&
        Bind(h, "RestartServiceAsync", lib.restart) && Bind(h, "GetServiceLogOn", lib.logon) &&
        Bind(h, "SetServiceLogOn", lib.set_logon) && Bind(h, "DebugApi", lib.selftest) &&
        Bind(h, "WaitServiceCommands", lib.wait_commands);
}

// Splits a line into words; false on an unterminated quote.
bool Split(const std::string& line, std::vector<Word>& words)
{
    size_t i = 0;
    while (i < line.size()) {
        if (line[i] == ' ' || line[i] == '\t') {
            ++i;
            continue;
        }
        std::string w;
        if (line[i] == '"') {
            const size_t end = line.find('"', i + 1);
            if (end == std::string::npos)
                return false;
            w = line.substr(i + 1, end - i - 1);
            words.emplace_back(w);
            i = end + 1;
            continue;
        }
        while (i < line.size() && line[i] != ' ' && line[i] != '\t')
            w += line[i++];
        if (w == "<null>")
            words.emplace_back(std::nullopt);
        else
            words.emplace_back(w);
    }
    return true;
}

const char* C(const Word& w) { return w ? w->c_str() : nullptr; }
const char* Bool(bool b) { return b ? "true" : "false"; }

// libQuillet.so beside this program, else as the loader finds it (in the
// build tree, through this program's run path).
std::string DefaultLibrary()
{
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        std::string path(self, static_cast<size_t>(n));
        path = path.substr(0, path.rfind('/') + 1) + "libQuillet.so";
        if (access(path.c_str(), F_OK) == 0)
            return path;
    }
    return "libQuillet.so";
}

const char kHelp[] =
    "usage: quillet-cli [--library PATH] [--wait SECONDS] [SCRIPT]\n"
    "Runs calls of libQuillet.so, one a line, from SCRIPT or standard input, in one process.\n"
    "Verbs:\n"
    "  init | done | load | save            start and end the session, read and write config.bini\n"
    "  get KEY DOMAIN                       DOMAIN params (a setting; ENTRY:KEY for an entry's, qv_list\n"
    "                                       for the archive list), flags (update-ui), status (a value of\n"
    "                                       the running service: service, db), error (the last reason)\n"
    "  set KEY VALUE params                 change a setting (saved by save)\n"
    "  add-archive ADDRESS | del-archive ADDRESS | add-cdr ADDRESS | del-cdr ADDRESS\n"
    "  installed | stopped | start | stop | restart   the service Zoverodovez; start, stop and restart\n"
    "                                       run beside the script, and quillet-cli waits for them at its\n"
    "                                       end (--wait SECONDS, default 300; then exit 1 naming the one\n"
    "                                       still running); stopped: false with a reason on standard\n"
    "                                       error when the state cannot be read (not installed)\n"
    "  logon | set-logon ACCOUNT PASSWORD   the service's account\n"
    "  selftest                             one query to the running service's database server\n"
    "  sleep MS                             wait\n"
    "Words with blanks go in double quotes; <null> passes a null text; '#' starts a comment line.\n"
    "Each call prints true/false or the text; a false prints its reason on standard error.\n"
    "Environment:\n"
    "  QUILLET_PROGRAM_DIR      folder of config.bini and libVelmora.so (default: this program's)\n"
    "  SORVALD_KEY_DIR          key folder (default /var/lib/sorvald/keys)\n"
    "  QUILLET_SERVICE_ADDRESS  loopback address of the running service (default 127.0.0.1)\n"
    "  VIZ_SCM_ROOT             service records (default /var/lib/sorvald/services)\n"
    "  VIZ_DEBUG_OUTPUT         the library's trace lines: stderr or a file name\n"
    "Exit codes: 0 every call true, 1 a call false, a service command failed or still running,\n"
    "or the results could not be written; 2 a bad line or no library.\n"
    "\n"
    "usage: quillet-cli --settings-folder FOLDER GROUP\n"
    "Prepares the settings folder that GROUP shares (made by root: owner root, group GROUP, mode 2770):\n"
    "makes the lock config.bini.lock, gives each regular config.bini* file of one name the group and\n"
    "mode 0660, and follows no link; another entry in place of the lock is replaced, others are left\n"
    "and named. Safe to run again. Exit code 0 when done, 1 when the folder could not be prepared.\n";

// The settings folder shared by the group: the folder is root's (mode 2770,
// group gid); its lock is made; each regular file of the settings
// ("config.bini", its lock and whatever else begins so) with one name gets
// the group and mode 0660. All of it on descriptors: the group may write
// the folder, and a name one of its members placed (a link, a second name
// of another file) is never followed; such entries are named and left. 0,
// or 1 with the reason on standard error.
int PrepareSettingsFolder(const std::string& folder, const std::string& group)
{
    auto refuse = [&](const std::string& why) {
        std::cerr << "quillet-cli: --settings-folder: " << why << "; the folder was not prepared\n";
        return 1;
    };
    const struct group* g = ::getgrnam(group.c_str());
    if (!g)
        return refuse("no group " + group);
    const gid_t gid = g->gr_gid;
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0)
        return refuse(folder + ": " + std::strerror(errno));
    struct stat st;
    if (::fstat(dir, &st) != 0 || st.st_uid != ::geteuid()) {
        ::close(dir);
        return refuse(folder + " is not owned by this account (make it: install -d -o root -g " + group +
                      " -m 2770 " + folder + ")");
    }
    if (::fchown(dir, static_cast<uid_t>(-1), gid) != 0 || ::fchmod(dir, 02770) != 0) {
        const int e = errno;
        ::close(dir);
        return refuse(folder + ": " + std::strerror(e));
    }
    // The lock: any member's regular file of one name serves; another
    // entry in its place is removed (the link itself, not what it names).
    const char* const lock = "config.bini.lock";
    if (::fstatat(dir, lock, &st, AT_SYMLINK_NOFOLLOW) == 0 && !(S_ISREG(st.st_mode) && st.st_nlink == 1)) {
        std::cerr << "quillet-cli: --settings-folder: " << folder << "/" << lock
                  << " is not a regular file of one name (a link?): replaced by a new lock\n";
        ::unlinkat(dir, lock, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0);
    }
    const int fd = ::openat(dir, lock, O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0660);
    if (fd < 0) {
        const int e = errno;
        ::close(dir);
        return refuse(folder + "/" + lock + ": " + std::strerror(e));
    }
    ::close(fd);
    int code = 0;
    const int listed = ::dup(dir);
    DIR* d = listed < 0 ? nullptr : ::fdopendir(listed);
    if (!d) {
        ::close(dir);
        return refuse(folder + ": " + std::strerror(errno));
    }
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.rfind("config.bini", 0) != 0)
            continue;
        const int f = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        const bool one_file = f >= 0 && ::fstat(f, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
        if (!one_file) {
            std::cerr << "quillet-cli: --settings-folder: " << folder << "/" << name
                      << " is not a regular file of one name (a link?): left as it is\n";
        } else if (::fchown(f, static_cast<uid_t>(-1), gid) != 0 || ::fchmod(f, 0660) != 0) {
            std::cerr << "quillet-cli: --settings-folder: " << folder << "/" << name << ": " << std::strerror(errno)
                      << "\n";
            code = 1;
        }
        if (f >= 0)
            ::close(f);
    }
    ::closedir(d);
    ::close(dir);
    return code;
}

// The library's reason for the last false, on standard error.// The library's reason for the last false, on standard error.
void Explain(const Library& lib, int number, const std::string& verb)
{
    const char* why = lib.get("", "error");
    std::cerr << "quillet-cli: line " << number << ": " << verb << ": " << (why ? why : "no reason given") << "\n";
}

// Runs one line; false for a line it does not know. `refused` is set when
// the call answered false; `commands` when it asked for a service command.
bool Run(const Library& lib, const std::vector<Word>& w, bool& refused, bool& commands)
{
    refused = false;
    if (w.empty() || !w[0])
        return false;
    const std::string& verb = *w[0];
    const size_t args = w.size() - 1;
    if (args == 0) {
        if (verb == "logon") {
            const char* v = lib.logon();
            std::cout << (v ? v : "<null>") << "\n";
            return true;
        }
        const std::map<std::string, bool (*)()> calls = {
            {"init", lib.init}, {"done", lib.done}, {"load", lib.load}, {"save", lib.save}, {"installed", lib.installed}, {"stopped", lib.stopped}, {"start", lib.start}, {"stop", lib.stop}, {"restart", lib.restart}, {"selftest", lib.selftest}};
        auto it = calls.find(verb);
        if (it == calls.end())
            return false;
        const bool result = it->second();
        commands = commands || verb == "start" || verb == "stop" || verb == "restart";
        // "stopped" and "installed" answer a question; false is no failure,
        // unless "stopped" could not be answered (it then has a reason).
        refused = !result && verb != "installed" && (verb != "stopped" || lib.get("", "error"));
        std::cout << Bool(result) << "\n";
        return true;
    }
    if (verb == "get" && args == 2) {
        const char* v = lib.get(C(w[1]), C(w[2]));
        std::cout << (v ? v : "<null>") << "\n";
        return true;
    }
    if (verb == "set-logon" && args == 2) {
        const bool result = lib.set_logon(C(w[1]), C(w[2]));
        refused = !result;
        std::cout << Bool(result) << "\n";
        return true;
    }
    if (verb == "sleep" && args == 1 && w[1]) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(w[1]->c_str())));
        return true;
    }
    if (verb == "set" && args == 3) {
        const bool result = lib.set(C(w[1]), C(w[2]), C(w[3]));
        refused = !result;
        std::cout << Bool(result) << "\n";
        return true;
    }
    if (args == 1) {
        const std::map<std::string, bool (*)(const char*)> calls = {{"add-archive", lib.add_archive},
                                                                    {"del-archive", lib.del_archive},
                                                                    {"add-cdr", lib.add_cdr},
                                                                    {"del-cdr", lib.del_cdr}};
        auto it = calls.find(verb);
        if (it == calls.end())
            return false;
        const bool result = it->second(C(w[1]));
        refused = !result;
        std::cout << Bool(result) << "\n";
        return true;
    }
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    std::string library = DefaultLibrary();
    const char* script = nullptr;
    unsigned wait_s = 300;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::cout << kHelp;
            return 0;
        }
        if (std::strcmp(argv[i], "--settings-folder") == 0 && i == 1 && argc == 4)
            return PrepareSettingsFolder(argv[2], argv[3]);
        if (std::strcmp(argv[i], "--library") == 0 && i + 1 < argc) {
            library = argv[++i];
        } else if (std::strcmp(argv[i], "--wait") == 0 && i + 1 < argc) {
            char* end = nullptr;
            const long seconds = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || seconds < 0 || seconds > 86400) {
                std::cerr << "quillet-cli: --wait takes seconds from 0 to 86400\n";
                return 2;
            }
            wait_s = static_cast<unsigned>(seconds);
        } else if (!script && argv[i][0] != '-') {
            script = argv[i];
        } else {
            std::cerr << "usage: quillet-cli [--library PATH] [--wait SECONDS] [SCRIPT] (--help tells more)\n";
            return 2;
        }
    }
    Library lib{};
    if (!Open(library, lib))
        return 2;
    std::ifstream file;
    if (script) {
        file.open(script);
        if (!file) {
            std::cerr << "quillet-cli: cannot read " << script << "\n";
            return 2;
        }
    }
    std::istream& in = script ? static_cast<std::istream&>(file) : std::cin;
    std::string line;
    int code = 0;
    bool commands = false;
    for (int number = 1; std::getline(in, line); ++number) {
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<Word> words;
        bool refused = false;
        if (!Split(line, words) || !Run(lib, words, refused, commands)) {
            // The verb only: the rest of the line may hold a password.
            const std::string verb = !words.empty() && words[0] ? *words[0] : std::string();
            std::cerr << "quillet-cli: line " << number << ": cannot run: " << verb.substr(0, 40) << "\n";
            // The script ends here, but what it asked of the service still
            // runs: waited for below like at its end.
            code = 2;
            break;
        }
        std::cout.flush();
        if (refused) {
            Explain(lib, number, *words[0]);
            code = 1;
        }
    }
    if (commands && !lib.wait_commands(wait_s * 1000)) {
        const char* why = lib.get("", "error");
        std::cerr << "quillet-cli: service commands: " << (why ? why : "no reason given") << "\n";
        code = std::max(code, 1);
    }
    std::cout.flush();
    if (!std::cout) {
        std::cerr << "quillet-cli: the results could not be written to standard output\n";
        code = 1;
    }
    return code;
}
