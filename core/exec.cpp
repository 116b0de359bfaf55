// Starting child processes: waited for, with an argument vector, bare forks,
// a detached worker and a run with a time limit.
#include "core/proc.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <string>

#include "core/lockfile.h"
#include "core/log.h"

namespace {

constexpr int kTimedMaxArgs = 30;
// Longer limits are waited for as this long (ten years), which keeps the
// deadline arithmetic in range.
constexpr long kTimedMaxSeconds = 10L * 365 * 24 * 3600;

void RedirectStdToDevNull() {
    const int fd = open("/dev/null", O_RDWR);
    if (fd < 0) return;
    dup2(fd, STDIN_FILENO);
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    if (fd > STDERR_FILENO) close(fd);
}

// The child of QLIBCExec and of the timed run: nothing of the caller's
// terminal, locks, session or directory goes with it.
void DetachChild() {
    RedirectStdToDevNull();
    QLIBCFileLockCloseAll();
    setsid();
    if (chdir("/") != 0) {
        // "/" always exists; were it unreachable the program would simply
        // start in the caller's directory.
    }
}

void KeepOnlyPath() {
    const char* path = getenv("PATH");
    const std::optional<std::string> saved = path ? std::optional<std::string>(path) : std::nullopt;
    clearenv();
    if (saved) setenv("PATH", saved->c_str(), 1);
}

// While a child is waited for, SIGCHLD must not carry SA_NOCLDWAIT, or the
// kernel reaps the child and its status is lost. The flag comes back after.
class NoCldWaitCleared {
public:
    NoCldWaitCleared() {
        struct sigaction act {};
        if (sigaction(SIGCHLD, nullptr, &act) == 0 && (act.sa_flags & SA_NOCLDWAIT)) {
            act.sa_flags &= ~SA_NOCLDWAIT;
            wasSet_ = sigaction(SIGCHLD, &act, nullptr) == 0;
        }
    }
    ~NoCldWaitCleared() {
        struct sigaction act {};
        if (wasSet_ && sigaction(SIGCHLD, nullptr, &act) == 0) {
            act.sa_flags |= SA_NOCLDWAIT;
            sigaction(SIGCHLD, &act, nullptr);
        }
    }
    NoCldWaitCleared(const NoCldWaitCleared&) = delete;
    NoCldWaitCleared& operator=(const NoCldWaitCleared&) = delete;

private:
    bool wasSet_ = false;
};

pid_t WaitRetrying(pid_t pid, int* status, int options) {
    pid_t r;
    do {
        r = waitpid(pid, status, options);
    } while (r < 0 && errno == EINTR);
    return r;
}

int StatusResult(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

int QLIBCExec(const char* szProg, const char* szArg1, const char* szArg2, const char* szArg3,
              const char* szArg4) {
    QLIBC_CHECK_PTR(szProg, -1);
    QLIBC_CHECK_ARG(0 != *szProg, -1);
    // execv stops at the first absent argument.
    const char* argv[6] = {szProg, szArg1, szArg2, szArg3, szArg4, nullptr};

    NoCldWaitCleared reaping;
    const pid_t pid = fork();
    if (pid < 0) {
        QLOG(LOG_ERR, "fork error, errno=%m");
        QLIBC_ERR_SET(ERR_CHILD);
        return -1;
    }
    if (pid == 0) {
        DetachChild();
        KeepOnlyPath();
        execv(szProg, const_cast<char* const*>(argv));
        _exit(255);
    }
    int status = 0;
    int result;
    if (WaitRetrying(pid, &status, 0) < 0) {
        result = errno == ECHILD ? 0 : -1;
    } else {
        result = StatusResult(status);
    }
    if (result == -1) QLIBC_ERR_SET(ERR_CHILD);
    return result;
}

int QLIBCExecArgv(const char* szProg, const char* const argv[], int blWait) {
    QLIBC_CHECK_PTR(szProg, -1);
    QLIBC_CHECK_ARG(0 != *szProg, -1);
    QLIBC_CHECK_PTR(argv, -1);
    // A child nobody waits for is best reaped by the kernel: the flag stays.
    std::optional<NoCldWaitCleared> reaping;
    if (blWait) reaping.emplace();
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        RedirectStdToDevNull();
        execv(szProg, const_cast<char* const*>(argv));
        // The caller's directory must not receive a core file.
        const struct rlimit noCore {0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        abort();
    }
    if (!blWait) return 0;
    int status = 0;
    if (WaitRetrying(pid, &status, 0) < 0) return -1;
    return StatusResult(status);
}

pid_t QLIBCProcFork() {
    const pid_t pid = fork();
    if (pid < 0) {
        QLOG(LOG_ERR, "fork error, errno=%m");
        return -1;
    }
    if (pid == 0) RedirectStdToDevNull();
    return pid;
}

int QLIBCProcForkNoWaitChild() {
    const pid_t pid = fork();
    if (pid < 0) {
        QLOG(LOG_ERR, "Failed to fork(). errno=[%d/%m]", errno);
        QLIBC_ERR_SET(ERR_CHILD);
        return -1;
    }
    if (pid > 0) {
        // Only the intermediate child, which ends at once: another child of
        // the caller keeps its status for whoever waits for it.
        int status = 0;
        WaitRetrying(pid, &status, 0);
        return 1;
    }
    const pid_t worker = fork();
    if (worker < 0) {
        QLOG(LOG_ERR, "Failed to fork(). errno=[%d/%m]", errno);
        _exit(255);
    }
    if (worker > 0) _exit(0);
    sleep(1);
    RedirectStdToDevNull();
    return 0;
}

namespace {

// The timed run's wake-up: SIGCHLD writes one byte into a non-blocking pipe
// that the caller polls, so an exit between fork and poll is not missed.
int g_sigchldPipe[2] = {-1, -1};

void OnSigchld(int) {
    const int saved = errno;
    if (g_sigchldPipe[1] >= 0) {
        const char zero = 0;
        if (write(g_sigchldPipe[1], &zero, 1) < 0) {
            // The pipe is full: a wake-up is pending anyway.
        }
    }
    errno = saved;
}

void DrainSigchldPipe() {
    char buf[64];
    while (read(g_sigchldPipe[0], buf, sizeof buf) > 0) {
    }
}

void SignalChildGroup(pid_t pid, int sig) {
    // The child leads its own session; helpers it started die with it.
    if (kill(-pid, sig) != 0) kill(pid, sig);
}

// Waits for `pid` until `deadline`; true when it ended (`*status` set, or
// `*reapedElsewhere`), false when the time ran out.
bool AwaitChild(pid_t pid, std::chrono::steady_clock::time_point deadline, int* status,
                bool* reapedElsewhere) {
    for (;;) {
        const pid_t r = WaitRetrying(pid, status, WNOHANG);
        if (r == pid) return true;
        if (r < 0) {
            *reapedElsewhere = errno == ECHILD;
            return true;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        struct pollfd pfd {g_sigchldPipe[0], POLLIN, 0};
        const int wait = left.count() > 60000 ? 60000 : static_cast<int>(left.count());
        poll(&pfd, 1, wait);
        DrainSigchldPipe();
    }
}

}  // namespace

int QLIBCProcTimedExecWithEnv(long ulSecTimeout, const char* szfProg, ...) {
    QLIBC_CHECK_ARG(0 < ulSecTimeout, -1);
    QLIBC_CHECK_PTR(szfProg, -1);
    QLIBC_CHECK_ARG(0 != *szfProg, -1);

    const char* argv[kTimedMaxArgs + 2] = {szfProg};
    va_list ap;
    va_start(ap, szfProg);
    for (int i = 1; i <= kTimedMaxArgs; ++i) {
        argv[i] = va_arg(ap, const char*);
        if (argv[i] == nullptr) break;
    }
    va_end(ap);

    if (pipe2(g_sigchldPipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        QLOG(LOG_ERR, "pipe2 failed, errno=%m");
        g_sigchldPipe[0] = g_sigchldPipe[1] = -1;
        QLIBC_ERR_SET(ERR_CHILD);
        return -1;
    }
    // Installing our own action also clears SA_NOCLDWAIT for the call.
    struct sigaction previous {};
    struct sigaction wake {};
    wake.sa_handler = OnSigchld;
    sigemptyset(&wake.sa_mask);
    sigaction(SIGCHLD, &wake, &previous);

    int result = -1;
    bool timedOut = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(
        ulSecTimeout < kTimedMaxSeconds ? ulSecTimeout : kTimedMaxSeconds);
    const pid_t pid = fork();
    if (pid == 0) {
        DetachChild();
        execv(szfProg, const_cast<char* const*>(argv));
        _exit(255);
    }
    if (pid < 0) {
        QLOG(LOG_ERR, "fork error, errno=%m");
    } else {
        int status = 0;
        bool reapedElsewhere = false;
        if (AwaitChild(pid, deadline, &status, &reapedElsewhere)) {
            result = reapedElsewhere ? 0 : StatusResult(status);
        } else {
            timedOut = true;
            SignalChildGroup(pid, SIGTERM);
            SignalChildGroup(pid, SIGKILL);
            // Collected here, so no zombie stays behind.
            WaitRetrying(pid, &status, 0);
        }
    }

    sigaction(SIGCHLD, &previous, nullptr);
    close(g_sigchldPipe[0]);
    close(g_sigchldPipe[1]);
    g_sigchldPipe[0] = g_sigchldPipe[1] = -1;
    if (timedOut) {
        QLOG(LOG_ERR, "%s timed out after %ld seconds, killed", szfProg, ulSecTimeout);
        QLIBC_ERR_SET(ERR_TIMEOUT);
    } else if (result == -1) {
        QLIBC_ERR_SET(ERR_CHILD);
    }
    return result;
}
