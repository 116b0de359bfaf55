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

#include "core/handles.h"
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

// The write end of the wake-up pipe of the SIGCHLD scope that asked for
// one; only the signal handler reads it.
volatile sig_atomic_t g_sigchldWakeFd = -1;

void OnSigchld(int) {
    const int saved = errno;
    const int fd = g_sigchldWakeFd;
    if (fd >= 0) {
        const char zero = 0;
        if (write(fd, &zero, 1) < 0) {
            // The pipe is full: a wake-up is pending anyway.
        }
    }
    errno = saved;
}

// While a child is waited for, SIGCHLD must not carry SA_NOCLDWAIT, or the
// kernel reaps the child and its status is lost; the action as it was comes
// back when the scope ends. With `wake`, SIGCHLD also writes one byte into a
// non-blocking pipe (WakeFd()), so that an exit between fork and poll is not
// missed; one such scope at a time.
class SigchldScope {
public:
    explicit SigchldScope(bool wake = false) {
        if (sigaction(SIGCHLD, nullptr, &previous_) != 0) {
            ok_ = !wake;
            return;
        }
        struct sigaction act = previous_;
        if (wake) {
            int fds[2];
            if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
                ok_ = false;
                return;
            }
            read_.reset(fds[0]);
            write_.reset(fds[1]);
            g_sigchldWakeFd = fds[1];
            act = {};
            act.sa_handler = OnSigchld;
            sigemptyset(&act.sa_mask);
        } else if ((act.sa_flags & SA_NOCLDWAIT) == 0) {
            return;
        }
        act.sa_flags &= ~SA_NOCLDWAIT;
        restore_ = sigaction(SIGCHLD, &act, nullptr) == 0;
        ok_ = restore_ || !wake;
    }
    ~SigchldScope() {
        if (restore_) sigaction(SIGCHLD, &previous_, nullptr);
        if (write_.get() >= 0) g_sigchldWakeFd = -1;
    }
    SigchldScope(const SigchldScope&) = delete;
    SigchldScope& operator=(const SigchldScope&) = delete;

    // False when the wake-up that was asked for could not be set up.
    bool ok() const { return ok_; }
    int WakeFd() const { return read_.get(); }
    void Drain() const {
        char buf[64];
        while (read_.get() >= 0 && read(read_.get(), buf, sizeof buf) > 0) {
        }
    }

private:
    struct sigaction previous_ {};
    bool restore_ = false;
    bool ok_ = true;
    QLIBCFd read_, write_;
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

    const SigchldScope reaping;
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
    std::optional<SigchldScope> reaping;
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

// How long a child killed at its time limit is waited for: one that cannot
// die at once (stuck in the kernel) is left behind rather than holding the
// call past its limit.
constexpr auto kKilledChildGrace = std::chrono::seconds(2);

void SignalChildGroup(pid_t pid, int sig) {
    // The child leads its own session; helpers it started die with it.
    if (kill(-pid, sig) != 0) kill(pid, sig);
}

enum class ChildWait { kEnded, kReapedElsewhere, kFailed, kTimedOut };

// Waits for `pid` until `deadline`, woken by the scope's SIGCHLD pipe;
// `*status` is set when it ended.
ChildWait AwaitChild(pid_t pid, std::chrono::steady_clock::time_point deadline, const SigchldScope& sigchld,
                     int* status) {
    for (;;) {
        const pid_t r = WaitRetrying(pid, status, WNOHANG);
        if (r == pid) return ChildWait::kEnded;
        if (r < 0) {
            if (errno == ECHILD) return ChildWait::kReapedElsewhere;
            QLOG(LOG_ERR, "waitpid(%d) failed, errno=%m", static_cast<int>(pid));
            return ChildWait::kFailed;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return ChildWait::kTimedOut;
        struct pollfd pfd {sigchld.WakeFd(), POLLIN, 0};
        const int wait = left.count() > 60000 ? 60000 : static_cast<int>(left.count());
        poll(&pfd, 1, wait);
        sigchld.Drain();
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

    // Our own action also clears SA_NOCLDWAIT for the call.
    const SigchldScope sigchld(true);
    if (!sigchld.ok()) {
        QLOG(LOG_ERR, "Failed to watch SIGCHLD, errno=%m");
        QLIBC_ERR_SET(ERR_CHILD);
        return -1;
    }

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
        switch (AwaitChild(pid, deadline, sigchld, &status)) {
            case ChildWait::kEnded:
                result = StatusResult(status);
                break;
            case ChildWait::kReapedElsewhere:
                result = 0;
                break;
            case ChildWait::kFailed:
                break;
            case ChildWait::kTimedOut:
                timedOut = true;
                SignalChildGroup(pid, SIGTERM);
                SignalChildGroup(pid, SIGKILL);
                // Collected here, so no zombie stays behind; but not for longer
                // than a killed child needs to go.
                if (AwaitChild(pid, std::chrono::steady_clock::now() + kKilledChildGrace, sigchld, &status) ==
                    ChildWait::kTimedOut) {
                    QLOG(LOG_ERR, "%s (pid %d) did not end after SIGKILL", szfProg, static_cast<int>(pid));
                }
                break;
        }
    }

    if (timedOut) {
        QLOG(LOG_ERR, "%s timed out after %ld seconds, killed", szfProg, ulSecTimeout);
        QLIBC_ERR_SET(ERR_TIMEOUT);
    } else if (result == -1) {
        QLIBC_ERR_SET(ERR_CHILD);
    }
    return result;
}
