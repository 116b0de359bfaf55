// The fake-appliance bench: a throwaway directory tree laid out like an
// appliance, entered by a child process in a private mount namespace with
// chroot, so the product runs with its literal paths, a real syslog, real
// mounts and real tools without touching the machine that runs the tests.
// Each child also gets its own System V IPC namespace: the semaphores the
// product creates are real, but never the host's nor another test's, and
// they vanish with the child.
#pragma once

#include <sys/types.h>
#include <syslog.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

// One message as the program sent it to /dev/log.
struct LogLine {
    int priority;      // LOG_ERR, LOG_INFO, ... (facility stripped)
    std::string text;  // the message after "ident[pid]: "
};

// How a child ended, with what the root's syslog received meanwhile.
struct Outcome {
    bool exited = false;  // false: killed by a signal (or not started)
    int status = -1;      // exit status 0..255 when exited, else the signal
    int value = 0;        // in-process calls: the function's result
    std::string out;      // whole-program runs: standard output
    std::string err;      //                     standard error
    std::vector<LogLine> logs;
    // Watched runs: every text written to /tmp/update.progress, in order.
    std::vector<std::string> progress;
    bool killedByWatch = false;  // the watch asked for the kill
    long peakRssKiB = 0;         // the program's own peak resident memory (VmHWM) at its end

    // True when some message contains `needle`.
    bool Logged(std::string_view needle) const;
    // The messages joined, one a line, for failure output.
    std::string LogText() const;
};

// Empty when the bench can run here (root, mount namespaces); else why not.
std::string WhyBenchUnavailable();

class FakeAppliance {
public:
    // Lays out a fresh root under /tmp with busybox, device nodes and the
    // appliance's usual directories.
    FakeAppliance();
    ~FakeAppliance();
    FakeAppliance(const FakeAppliance&) = delete;
    FakeAppliance& operator=(const FakeAppliance&) = delete;

    const std::string& root() const { return root_; }
    // The host path of an appliance path: Path("/etc/x") is ROOT/etc/x.
    std::string Path(std::string_view appliancePath) const;

    void MakeDir(std::string_view path, mode_t mode = 0755) const;
    void WriteFile(std::string_view path, std::string_view content, mode_t mode = 0644) const;
    std::string ReadFile(std::string_view path) const;
    bool Exists(std::string_view path) const;
    void Remove(std::string_view path) const;
    // A link to /bin/busybox, so the applet runs under that name.
    void LinkApplet(std::string_view path) const;
    // A fake appliance tool: a shell script that appends "$0 $*" to the call
    // record, then runs `body`.
    void AddTool(std::string_view path, std::string_view body) const;
    // Every recorded tool call, in order.
    std::vector<std::string> ToolCalls() const;
    // Makes a device node inside the root.
    void MakeNode(std::string_view path, mode_t type, dev_t dev) const;
    // A file the child sees as /proc/sys/kernel/<name>. Once one exists, a
    // bench directory of such files (ROOT/.bench/kernel) is bound over
    // /proc/sys/kernel in the child, so the real ones are hidden there; the
    // host reads what the child wrote with ReadFile("/.bench/kernel/<name>").
    void FakeKernelFile(std::string_view name, std::string_view content) const;
    // Copies a program of the host into the root (with the libraries `ldd`
    // names), e.g. to run a tool of the build from a fake tool's script.
    void InstallHostProgram(const std::string& hostPath, std::string_view path) const;

    // Forks; the child enters the root and returns fn()'s result.
    Outcome Call(const std::function<int()>& fn) const;
    // Copies the built program into the root (once) and runs it as /bin/updater.
    Outcome Run(const std::vector<std::string>& args) const;

    // A whole-program run that is watched (tests/bench/watched_run.cpp).
    struct RunOptions {
        std::string program = "/bin/updater";  // appliance path of the program started
        std::string argv0 = "/bin/updater";    // what the program is told its path is
        std::string cwd = "/";               // the working directory it starts in
        // Called with each text the program writes to /tmp/update.progress,
        // right after the write; true kills the program (SIGKILL) at once,
        // and with it whatever it started that still runs in the root.
        std::function<bool(const std::string&)> onProgress;
        // False: the progress file is not watched (nothing stops at each
        // system call), for runs that are timed.
        bool watchProgress = true;
        // Called in the root's namespaces after the program ended (also when
        // killed, while its mounts are still there); its result is `value`.
        std::function<int()> after;
        // Called in the program's process just before it is started.
        std::function<void()> beforeExec;
    };
    // Runs the program (by default the build's, as /bin/updater) under a
    // tracer that sees every write of the progress file.
    Outcome Run(const std::vector<std::string>& args, const RunOptions& options) const;

    // Leaves the tree in place when the object goes (the demo shows it).
    void Keep() { keep_ = true; }

private:
    void InstallProgram() const;
    Outcome Supervise(pid_t child, int resultFd, int outFd, int errFd) const;
    // In the child: private mounts, /proc, chroot. Exits the child on failure.
    void EnterRoot() const;

    std::string root_;
    int logSocket_ = -1;
    bool keep_ = false;
    mutable bool programInstalled_ = false;
};

// A loop device over an image file, detached when the object goes (and by the
// kernel when the process dies: it is attached with autoclear).
class LoopDevice {
public:
    explicit LoopDevice(const std::string& imagePath);
    ~LoopDevice();
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;

    const std::string& path() const { return path_; }
    dev_t dev() const { return dev_; }

private:
    int fd_ = -1;
    std::string path_;
    dev_t dev_ = 0;
};

// Makes an ext2 image file of `kib` KiB with mke2fs.
void MakeExt2Image(const std::string& imagePath, int kib);

// Runs a shell command on the host; its exit status.
int HostShell(const std::string& command);

// Preloads the bench's shim (tests/bench/shim) into every dynamic program of
// the root, with `conf` as its instructions in /.bench/shim.conf; e.g.
// "kill_before_rename 3\n" kills the program instead of its third rename.
void PreloadShim(const FakeAppliance& appliance, std::string_view conf);

}  // namespace bench

// In a GoogleTest body: skips the test, with the reason, where the bench cannot run.
#define BENCH_REQUIRE()                                        \
    do {                                                       \
        const std::string why_ = ::bench::WhyBenchUnavailable(); \
        if (!why_.empty()) GTEST_SKIP() << why_;               \
    } while (0)
