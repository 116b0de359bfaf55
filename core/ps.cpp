// The process table query and what is built on it: whether a program runs,
// ending it by name, and whether a kernel module is loaded.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <string>
#include <string_view>

#include "core/log.h"
#include "core/proc.h"
#include "core/shell.h"
#include "core/handles.h"

namespace {

constexpr int kMaxPids = 256;
constexpr useconds_t kTermGraceMicros = 100000;

// The appliance's ps lists every process with its whole command line when
// asked with these options. A ps that does not know them (the small tool box
// of a rescue or install system, or the ps of a full Linux, which without
// options shows only the caller's terminal and bare command names) is asked
// for every process's pid and whole command line, without a heading.
// Which one this system has is asked once per process.
const char* ProcessListing() {
    static const char* listing = nullptr;
    if (listing == nullptr) {
        if (QLIBCExec("/bin/ps", "-Iwww") == 0) {
            listing = "/bin/ps -Iwww";
        } else if (QLIBCExec("/bin/ps", "-eo", "pid=,args=") == 0) {
            listing = "/bin/ps -eo pid=,args=";
        }
    }
    return listing;
}

struct FreeDeleter {
    void operator()(char* p) const { free(p); }
};

// The leading number of a listing line; 0 when it has none.
int LeadingPid(const char* line) {
    char* end = nullptr;
    errno = 0;
    const long pid = strtol(line, &end, 10);
    if (end == line || errno != 0 || pid <= 0 || pid > INT32_MAX) return 0;
    return static_cast<int>(pid);
}

}  // namespace

int QLIBCPs(const char* szText, int* pPids, int nPids) {
    QLIBC_CHECK_PTR(szText, -1);
    char szTmp[64];
    snprintf(szTmp, sizeof szTmp, "/tmp/tempQLIBCPs%u", static_cast<unsigned>(getpid()));
    // Made afresh and exclusively: a link planted under this name in /tmp
    // must not lead the output anywhere else.
    unlink(szTmp);
    const int fd = open(szTmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        QLOG(LOG_ERR, "Failed to create %s, errno=%m", szTmp);
        QLIBC_ERR_SET(ERR_READ);
        return -1;
    }
    close(fd);

    const char* listing = ProcessListing();
    if (listing == nullptr) {
        QLOG(LOG_ERR, "/bin/ps gives no process listing");
        unlink(szTmp);
        QLIBC_ERR_SET(ERR_CHILD);
        return -1;
    }
    const std::string quoted = QLIBCShellQuote(szText);
    const std::string command = std::string(listing) + " | /bin/grep " + quoted + " > " + szTmp + " 2>&1";
    if (QLIBCExec("/bin/sh", "-c", command.c_str()) < 0) {
        unlink(szTmp);
        return -1;
    }

    const QLIBCFilePtr in(fopen(szTmp, "re"));
    unlink(szTmp);
    if (!in) {
        QLIBC_ERR_SET(ERR_READ);
        return -1;
    }
    // The grep and the shell of this query show up in the listing too.
    const std::string selfGrep = std::string("grep ") + szText;
    const std::string selfShell = "grep " + quoted;
    int count = 0;
    char* raw = nullptr;
    size_t cap = 0;
    while (getline(&raw, &cap, in.get()) >= 0) {
        const std::string_view line(raw);
        if (line.find(selfGrep) != std::string_view::npos || line.find(selfShell) != std::string_view::npos) continue;
        if (pPids != nullptr && count < nPids) pPids[count] = LeadingPid(raw);
        ++count;
    }
    const std::unique_ptr<char, FreeDeleter> owned(raw);
    if (ferror(in.get())) {
        QLIBC_ERR_SET(ERR_READ);
        return -1;
    }
    return count;
}

int QLIBCProcIsProcAlive(const char* szName) {
    if (szName == nullptr) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return 0;
    }
    int pids[kMaxPids];
    return QLIBCPs(szName, pids, kMaxPids) > 0 ? 1 : 0;
}

namespace {

// Signals the stored pids but never the calling process.
void SignalAll(const int* pids, int count, int sig) {
    const int self = static_cast<int>(getpid());
    for (int i = 0; i < std::min(count, kMaxPids); ++i) {
        if (pids[i] <= 0 || pids[i] == self) continue;
        kill(pids[i], sig);
    }
}

}  // namespace

int QLIBCProcKill(const char* szName, int blForce) {
    if (szName == nullptr) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    int pids[kMaxPids];
    int count = QLIBCPs(szName, pids, kMaxPids);
    if (count <= 0) return count;
    // The result counts every stored pid, also one that was not signalled.
    const int stored = std::min(count, kMaxPids);
    SignalAll(pids, count, blForce ? SIGKILL : SIGTERM);
    if (!blForce) usleep(kTermGraceMicros);
    count = QLIBCPs(szName, pids, kMaxPids);
    if (count < 0) return -1;
    SignalAll(pids, count, SIGKILL);
    return stored;
}

int QLIBCProcModuleIsLoad(const char* szModule) {
    if (szModule == nullptr || *szModule == '\0') {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    const std::string path = std::string("/sys/module/") + szModule;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return 0;
        QLIBC_ERR_SET(ERR_STAT);
        return -1;
    }
    if (S_ISDIR(st.st_mode)) return 1;
    QLIBC_ERR_SET(ERR_NOT_DIRECTORY);
    return -1;
}
