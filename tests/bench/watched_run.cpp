// Whole-program runs under a tracer: the bench sees every write of the
// progress file as it happens (the file itself keeps only the last), and can
// kill the program right after any one of them.
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/bench/bench.h"

namespace bench {
namespace {

// Compared with the link target of the written descriptor in /proc, so it must match the absolute
// path as /proc shows it from inside the root.
constexpr const char* kProgressFile = "/tmp/update.progress";
// A length word of this value opens the end record instead of a progress write; ReadTracee copies
// at most 256 bytes, so no real length reaches it.
constexpr uint32_t kEndMark = 0xFFFFFFFFu;
// Run reads the events pipe only after Supervise returns, so every record the watcher writes must
// fit in the pipe; 1 MiB is asked for and a refusal is ignored.
constexpr int kPipeBytes = 1 << 20;

// Sent as raw bytes after the end mark; writer and reader are the same program forked, so both see
// one layout.
struct Ends {
    int status;       // the program's wait status
    int killed;       // the watch asked for the kill
    long peakRssKiB;  // VmHWM just before it ended
};

// The process's peak resident set in KiB, while it still has its memory.
long PeakRss(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", pid);
    FILE* f = fopen(path, "r");
    // Without the status file the peak is reported as 0, as it is when no VmHWM line is found.
    if (f == nullptr) return 0;
    char line[256];
    long kib = 0;
    while (fgets(line, sizeof line, f) != nullptr) {
        if (sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
    }
    fclose(f);
    return kib;
}

void WriteAll(int fd, const void* data, size_t len) {
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        const ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        // Any error other than an interrupt, or a write of nothing, drops the rest without a word.
        if (n <= 0) return;
        p += n;
        len -= static_cast<size_t>(n);
    }
}

bool IsProgressFile(pid_t pid, uint64_t fd) {
    char link[64], target[256];
    snprintf(link, sizeof link, "/proc/%d/fd/%llu", pid, static_cast<unsigned long long>(fd));
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n < 0) return false;
    target[n] = '\0';
    return strcmp(target, kProgressFile) == 0;
}

std::string ReadTracee(pid_t pid, uint64_t address, uint64_t len) {
    // At most 256 bytes are copied; a failed read gives an empty string and a short read a shorter
    // one, e.g. a 1000-byte write yields its first 256 bytes.
    std::string text(len > 256 ? 256 : len, '\0');
    iovec local{text.data(), text.size()};
    iovec remote{reinterpret_cast<void*>(address), text.size()};
    const ssize_t n = process_vm_readv(pid, &local, 1, &remote, 1, 0);
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return text;
}

// Every process of the session, the program's children that outlived it.
void KillSession(pid_t session) {
    // Up to 50 rounds 10 ms apart, so processes forked while one round ran are caught by a later
    // one; it stops once a round finds no live member.
    for (int round = 0; round < 50; ++round) {
        bool found = false;
        DIR* proc = opendir("/proc");
        if (proc == nullptr) return;
        while (const dirent* e = readdir(proc)) {
            const int pid = atoi(e->d_name);
            if (pid <= 0 || pid == getpid()) continue;
            char path[64], stat[512];
            snprintf(path, sizeof path, "/proc/%d/stat", pid);
            const int fd = open(path, O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            const ssize_t n = read(fd, stat, sizeof stat - 1);
            close(fd);
            if (n <= 0) continue;
            stat[n] = '\0';
            // pid (comm) state ppid pgrp session ...
            const char* after = strrchr(stat, ')');
            int ppid = 0, pgrp = 0, sid = 0;
            char state = 0;
            // The fields are read after the last ')' because the command name may itself hold
            // spaces or parentheses.
            if (after == nullptr || sscanf(after + 1, " %c %d %d %d", &state, &ppid, &pgrp, &sid) != 4) continue;
            if (sid == session && state != 'Z') {
                kill(pid, SIGKILL);
                found = true;
            }
        }
        closedir(proc);
        if (!found) return;
        usleep(10000);
    }
}

// In the child, inside the root: starts the program traced, reports each
// progress write on `events`, then the program's end.
[[noreturn]] void Watch(std::vector<char*> argv, const FakeAppliance::RunOptions& options, int events,
                        int result) {
    const pid_t program = fork();
    if (program < 0) _exit(121);
    if (program == 0) {
        // The program leads a new session whose id is its pid, which is how KillSession later
        // finds the children that outlived it.
        setsid();
        if (chdir(options.cwd.c_str()) != 0) _exit(122);
        // The leak checker cannot run in a traced process.
        std::string asan = getenv("ASAN_OPTIONS") != nullptr ? getenv("ASAN_OPTIONS") : "";
        // E.g. "halt_on_error=1" becomes "halt_on_error=1:detect_leaks=0".
        setenv("ASAN_OPTIONS", (asan.empty() ? asan : asan + ":").append("detect_leaks=0").c_str(), 1);
        if (options.beforeExec) options.beforeExec();
        // Not traceable here: the run ends with 123 rather than waiting stopped.
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(123);
        // The stop lets the watcher set its trace options before exec runs.
        raise(SIGSTOP);
        execv(options.program.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(program, &status, __WALL);
    // TRACESYSGOOD sets bit 0x80 on system-call stops to tell them from a real SIGTRAP, EXITKILL
    // kills the program should the watcher die, TRACEEXEC turns the exec SIGTRAP into an event
    // stop, and TRACEEXIT stops it once more before it exits, while its memory figures can still
    // be read.
    ptrace(PTRACE_SETOPTIONS, program, nullptr,
           PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL | PTRACE_O_TRACEEXEC | PTRACE_O_TRACEEXIT);
    // Without watchProgress the program never stops at system calls, so no progress is recorded
    // and onProgress is never asked.
    const auto resume = options.watchProgress ? PTRACE_SYSCALL : PTRACE_CONT;
    // Resuming with no signal also discards the SIGSTOP raised above.
    ptrace(resume, program, nullptr, nullptr);
    std::string pending;
    bool havePending = false;
    Ends ends{0, 0, 0};
    for (;;) {
        if (waitpid(program, &status, __WALL) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) break;
        int deliver = 0;
        if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
            __ptrace_syscall_info info{};
            ptrace(PTRACE_GET_SYSCALL_INFO, program, reinterpret_cast<void*>(sizeof info), &info);
            // The buffer is copied at entry, while the arguments are at hand; it is reported only
            // at the matching exit and only when the write returned more than zero.
            if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
                havePending = info.entry.nr == SYS_pwrite64 && IsProgressFile(program, info.entry.args[0]);
                if (havePending) pending = ReadTracee(program, info.entry.args[1], info.entry.args[2]);
            } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && havePending) {
                havePending = false;
                if (info.exit.rval > 0) {
                    const auto len = static_cast<uint32_t>(pending.size());
                    WriteAll(events, &len, sizeof len);
                    WriteAll(events, pending.data(), len);
                    // A true answer kills the program right after that write, while it is still
                    // stopped at the write's exit.
                    if (options.onProgress && options.onProgress(pending)) {
                        kill(program, SIGKILL);
                        ends.killed = 1;
                    }
                }
            }
        } else if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
            ends.peakRssKiB = PeakRss(program);
        } else if (WSTOPSIG(status) != SIGTRAP) {
            // Other signal stops get their signal back when resumed; SIGTRAP stops such as the
            // exec event are swallowed.
            deliver = WSTOPSIG(status);
        }
        ptrace(resume, program, nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(deliver)));
    }
    ends.status = status;
    // The program's pid is its session id because it called setsid.
    KillSession(program);
    WriteAll(events, &kEndMark, sizeof kEndMark);
    WriteAll(events, &ends, sizeof ends);
    // after runs here, inside the root, once the program and its session are gone; its value
    // reaches Run on the result pipe.
    const int value = options.after ? options.after() : 0;
    // _exit skips stdio, so without this flush what after printed would be lost.
    fflush(nullptr);
    WriteAll(result, &value, sizeof value);
    _exit(0);
}

}  // namespace

Outcome FakeAppliance::Run(const std::vector<std::string>& args, const RunOptions& options) const {
    InstallProgram();
    int result[2], out[2], err[2], events[2];
    // O_CLOEXEC keeps the pipes out of the program after exec; the dup2 copies on 0, 1 and 2 do
    // not carry the flag.
    for (int* p : {result, out, err, events}) {
        if (pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    }
    fcntl(events[1], F_SETPIPE_SZ, kPipeBytes);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(options.argv0.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Flushed before fork so buffered output is not written twice, once by each process.
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        const int devnull = open(Path("/dev/null").c_str(), O_RDONLY);
        dup2(devnull, STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        EnterRoot();
        Watch(argv, options, events[1], result[1]);
    }
    // The parent closes its write ends so its reads see end of file once the watcher is gone.
    for (int fd : {result[1], out[1], err[1], events[1]}) close(fd);
    Outcome o = Supervise(pid, result[0], out[0], err[0]);
    // Supervise watched the watcher, not the program; these defaults remain when no complete end
    // record arrives.
    o.exited = false;
    o.status = -1;
    std::string raw;
    char buf[4096];
    for (ssize_t n; (n = read(events[0], buf, sizeof buf)) > 0;) raw.append(buf, static_cast<size_t>(n));
    for (int fd : {result[0], out[0], err[0], events[0]}) close(fd);
    size_t at = 0;
    // Records are a 32-bit length and that many bytes, up to the end mark and its Ends.
    while (at + sizeof(uint32_t) <= raw.size()) {
        uint32_t len = 0;
        memcpy(&len, raw.data() + at, sizeof len);
        at += sizeof len;
        if (len == kEndMark) {
            Ends ends{};
            if (at + sizeof ends > raw.size()) break;
            memcpy(&ends, raw.data() + at, sizeof ends);
            o.exited = WIFEXITED(ends.status);
            // Exit code or, otherwise, signal number: a program killed by the watch gives exited
            // false and status 9, SIGKILL's number on Linux.
            o.status = o.exited ? WEXITSTATUS(ends.status) : WTERMSIG(ends.status);
            o.killedByWatch = ends.killed != 0;
            o.peakRssKiB = ends.peakRssKiB;
            break;
        }
        // substr shortens a record cut off at the end of the data.
        o.progress.push_back(raw.substr(at, len));
        at += len;
    }
    return o;
}

}  // namespace bench
