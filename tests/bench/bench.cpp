// The fake-appliance bench.
#include "tests/bench/bench.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/loop.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace bench {
namespace {

// Hard-linked or copied into the root as /bin/busybox; every applet name in /bin is a symlink to
// that copy.
constexpr const char* kHostBusybox = "/bin/busybox";
// Appliance paths inside the root: each AddTool script appends a line to the call record, and a
// kernel folder, once written, is bound over /proc/sys/kernel in the child.
constexpr const char* kToolCallRecord = "/.bench/calls";
constexpr const char* kFakeKernelDir = "/.bench/kernel";
// A child exits 120 when entering the root or writing its value fails and 127 when execv fails;
// Supervise kills it after 300 seconds.
constexpr int kChildSetupFailed = 120;
constexpr int kExecFailed = 127;
constexpr int kChildTimeLimitSeconds = 300;

// The shell tools the appliance's programs run, as busybox applets in /bin.
constexpr const char* kApplets[] = {
    "sh",    "ash",   "cat",   "cp",      "mv",     "rm",    "mkdir",  "rmdir", "touch",
    "ln",    "grep",  "egrep", "sed",     "find",   "chmod", "chown",  "su",    "ps",
    "kill",  "echo",  "printf", "sleep",  "test",   "[",     "ls",     "tar",   "gzip",
    "gunzip", "zcat", "xz",    "unxz",    "xzcat",  "mount", "umount", "env",   "head",
    "tail",  "wc",    "sort",  "uniq",    "awk",    "true",  "false",  "stat",  "dd",
    "sync",  "id",    "date",  "expr",    "cut",    "tr",    "readlink", "basename",
    "dirname", "md5sum", "mknod", "xargs", "pidof", "killall", "tee", "uname", "mktemp",
    "df",    "du",    "diff",  "cmp",     "hexdump", "od",   "usleep", "which", "logger",
};

// errno is read while the message is built, so this must follow the failing call before anything
// else can change errno.
[[noreturn]] void Fail(const std::string& what) {
    throw std::runtime_error(what + ": " + strerror(errno));
}

// Return values are not checked; a descriptor that cannot be switched stays blocking.
void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// "<pri>Mmm dd hh:mm:ss ident[pid]: text" as glibc's syslog sends it.
LogLine ParseSyslog(std::string_view raw) {
    // A datagram that cannot be parsed keeps its whole text at LOG_ERR.
    LogLine line{LOG_ERR, std::string(raw)};
    if (raw.empty() || raw[0] != '<') return line;
    const size_t close = raw.find('>');
    if (close == std::string_view::npos) return line;
    // The number before '>' holds facility and priority; LOG_PRIMASK keeps the low three bits, so
    // "<27>" (facility 3 shifted by 3, plus 3) gives 3, LOG_ERR.
    line.priority = atoi(std::string(raw.substr(1, close - 1)).c_str()) & LOG_PRIMASK;
    std::string_view rest = raw.substr(close + 1);
    // "Mmm dd hh:mm:ss" is 15 characters; it and its space are dropped only when the space stands
    // at index 15.
    if (rest.size() > 16 && rest[15] == ' ') rest.remove_prefix(16);
    const size_t colon = rest.find(": ");
    // Drops "ident[pid]: "; text without ": " is kept whole.
    if (colon != std::string_view::npos) rest.remove_prefix(colon + 2);
    line.text = std::string(rest);
    return line;
}

void DrainSyslog(int sock, std::vector<LogLine>& logs) {
    char buf[65536];
    for (;;) {
        // MSG_DONTWAIT makes recv return -1 once the queue is empty, which ends the loop; each
        // datagram becomes one LogLine.
        const ssize_t n = recv(sock, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0) return;
        logs.push_back(ParseSyslog(std::string_view(buf, static_cast<size_t>(n))));
    }
}

// Reads what is there without blocking; false at end of file.
bool DrainPipe(int fd, std::string& into) {
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            into.append(buf, static_cast<size_t>(n));
            continue;
        }
        // read returns 0 at end of file, giving false; an empty non-blocking pipe gives -1 with
        // EAGAIN, giving true.
        return n < 0 && (errno == EAGAIN || errno == EINTR);
    }
}

// Owns both ends and closes whichever are still open when destroyed; after fork the parent calls
// CloseWrite so that only the child holds the write ends.
struct Pipe {
    int r = -1, w = -1;
    Pipe() {
        int fds[2];
        // O_CLOEXEC keeps the ends out of programs the child runs, while the dup2 copies onto
        // stdout and stderr do not carry the flag and survive execv.
        if (pipe2(fds, O_CLOEXEC) != 0) Fail("pipe");
        r = fds[0];
        w = fds[1];
    }
    ~Pipe() {
        if (r >= 0) close(r);
        if (w >= 0) close(w);
    }
    void CloseWrite() {
        close(w);
        w = -1;
    }
};

// The environment of a program on the appliance; sanitizer settings pass.
void SetApplianceEnvironment() {
    std::vector<std::pair<std::string, std::string>> keep;
    // Sanitizer settings are saved before clearenv erases them.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* v = getenv(name)) keep.emplace_back(name, v);
    }
    // Everything else from the host's environment is dropped, so programs see only PATH, HOME and
    // the saved settings.
    clearenv();
    setenv("PATH", "/bin:/sbin:/usr/bin:/usr/sbin", 1);
    setenv("HOME", "/", 1);
    for (const auto& [k, v] : keep) setenv(k.c_str(), v.c_str(), 1);
}

// The shared libraries `ldd` names for a program, as absolute paths.
std::vector<std::string> SharedLibraries(const std::string& program) {
    std::vector<std::string> libs;
    // popen runs a shell; the program path is put in single quotes.
    FILE* p = popen(("ldd '" + program + "'").c_str(), "r");
    if (p == nullptr) Fail("ldd");
    char line[4096];
    while (fgets(line, sizeof line, p) != nullptr) {
        std::string_view l(line);
        // A "name => /path (address)" line gives the path after "=> "; a line such as the loader's
        // gives the text from its first '/'; a line with no '/' is skipped.
        size_t at = l.find("=> /");
        at = at == std::string_view::npos ? l.find('/') : at + 3;
        if (at == std::string_view::npos) continue;
        // With no blank or line feed after the path, npos takes the rest of the line.
        const size_t end = l.find_first_of(" \t\n", at);
        libs.emplace_back(l.substr(at, end - at));
    }
    pclose(p);
    return libs;
}

// A hard link where the file system allows one, else a copy.
void PlaceFile(const std::string& from, const std::string& to) {
    fs::create_directories(fs::path(to).parent_path());
    // An entry already there, even a dangling symlink, is left alone, so a library shared by
    // several programs is placed once.
    if (fs::exists(fs::symlink_status(to))) return;
    // canonical resolves symlinks so the link goes to the real file; link fails across file
    // systems, and then the file is copied.
    const std::string real = fs::canonical(from);
    if (link(real.c_str(), to.c_str()) == 0) return;
    fs::copy_file(real, to);
}

}  // namespace

// A substring match against the parsed text of every captured line.
bool Outcome::Logged(std::string_view needle) const {
    for (const auto& l : logs) {
        if (l.text.find(needle) != std::string::npos) return true;
    }
    return false;
}

std::string Outcome::LogText() const {
    std::string all;
    for (const auto& l : logs) all += "<" + std::to_string(l.priority) + "> " + l.text + "\n";
    return all;
}

std::string WhyBenchUnavailable() {
    // The first failing check's reason is returned; an empty string means the bench can run.
    if (geteuid() != 0) return "the fake appliance needs root (unshare, chroot, mknod, mount)";
    if (access(kHostBusybox, X_OK) != 0) return "the fake appliance needs /bin/busybox (busybox-static)";
    // Static, so the forked probe runs once per process and its answer is reused.
    static const std::string probe = [] {
        const pid_t pid = fork();
        // The probe unshares in a child so the test process keeps its own mount namespace.
        if (pid == 0) _exit(unshare(CLONE_NEWNS) == 0 ? 0 : 1);
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0
                   ? std::string()
                   : std::string("mount namespaces are not available here (unshare failed)");
    }();
    return probe;
}

FakeAppliance::FakeAppliance() {
    char tmpl[] = "/tmp/appliance.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) Fail("mkdtemp");
    root_ = tmpl;
    // mkdtemp creates the folder with mode 0700; 0755 lets every user walk the root.
    chmod(root_.c_str(), 0755);
    for (const char* d : {"/bin", "/sbin", "/usr/bin", "/usr/sbin", "/lib", "/etc", "/etc.defaults",
                          "/dev", "/proc", "/sys", "/var", "/var/log", "/var/run", "/volume1",
                          "/.bench"}) {
        MakeDir(d);
    }
    // /tmp gets the sticky bit and is writable by all.
    MakeDir("/tmp", 01777);

    PlaceFile(kHostBusybox, Path("/bin/busybox"));
    // The applet symlinks point at "/bin/busybox", which resolves to the root's copy once the
    // child has chrooted.
    for (const char* applet : kApplets) LinkApplet(std::string("/bin/") + applet);

    // The character devices null, zero and urandom, all of major 1.
    MakeNode("/dev/null", S_IFCHR | 0666, makedev(1, 3));
    MakeNode("/dev/zero", S_IFCHR | 0666, makedev(1, 5));
    MakeNode("/dev/urandom", S_IFCHR | 0666, makedev(1, 9));

    // Programs in the child send syslog to this datagram socket bound at the root's /dev/log, and
    // Supervise drains it.
    logSocket_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (logSocket_ < 0) Fail("socket");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string logPath = Path("/dev/log");
    // sun_path must hold the path and its terminating NUL.
    if (logPath.size() >= sizeof addr.sun_path) Fail("root path too long for /dev/log");
    memcpy(addr.sun_path, logPath.c_str(), logPath.size() + 1);
    if (bind(logSocket_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Fail("bind /dev/log");
    // Writable by all, so programs run as another user can log too.
    chmod(logPath.c_str(), 0666);
}

FakeAppliance::~FakeAppliance() {
    if (logSocket_ >= 0) close(logSocket_);
    // Only a folder named like the mkdtemp template is removed, and none while keep_ is set.
    if (!keep_ && root_.rfind("/tmp/appliance.", 0) == 0) {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
}

std::string FakeAppliance::Path(std::string_view appliancePath) const {
    std::string p = root_;
    // Example: with root R, "/etc" gives "R/etc" and "etc" gets a slash first, also giving
    // "R/etc".
    if (appliancePath.empty() || appliancePath[0] != '/') p += '/';
    p += appliancePath;
    return p;
}

void FakeAppliance::MakeDir(std::string_view path, mode_t mode) const {
    const std::string p = Path(path);
    fs::create_directories(p);
    chmod(p.c_str(), mode);
}

void FakeAppliance::WriteFile(std::string_view path, std::string_view content, mode_t mode) const {
    const std::string p = Path(path);
    fs::create_directories(fs::path(p).parent_path());
    // The root's busybox is a hard link to the host's: a file that is (or
    // leads to) a file with other names is replaced, never written through.
    struct stat st {};
    // stat follows symlinks, and unlink removes the name p itself, so the write below makes a new
    // inode instead of changing a file shared with the host.
    if (stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1) unlink(p.c_str());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    // A failed open, write or close all show in the stream state checked after close.
    if (!out) Fail("write " + p);
    chmod(p.c_str(), mode);
}

std::string FakeAppliance::ReadFile(std::string_view path) const {
    std::ifstream in(Path(path), std::ios::binary);
    if (!in) Fail("read " + Path(path));
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool FakeAppliance::Exists(std::string_view path) const {
    struct stat st {};
    // lstat counts a dangling symlink as existing.
    return lstat(Path(path).c_str(), &st) == 0;
}

void FakeAppliance::Remove(std::string_view path) const {
    std::error_code ec;
    // Errors are ignored, so a missing path is not a failure.
    fs::remove_all(Path(path), ec);
}

void FakeAppliance::LinkApplet(std::string_view path) const {
    const std::string p = Path(path);
    fs::create_directories(fs::path(p).parent_path());
    // symlink fails with EEXIST, so any old entry goes first.
    unlink(p.c_str());
    if (symlink("/bin/busybox", p.c_str()) != 0) Fail("symlink " + p);
}

void FakeAppliance::AddTool(std::string_view path, std::string_view body) const {
    // $0 is the path as invoked, so each call adds a line such as "/sbin/tool -x" to the record
    // inside the root.
    std::string script = "#!/bin/sh\necho \"$0 $*\" >> ";
    script += kToolCallRecord;
    script += "\n";
    script += body;
    script += "\n";
    // A tool takes the place of whatever stands there, an applet link included.
    unlink(Path(path).c_str());
    WriteFile(path, script, 0755);
}

std::vector<std::string> FakeAppliance::ToolCalls() const {
    std::vector<std::string> calls;
    if (!Exists(kToolCallRecord)) return calls;
    std::istringstream in(ReadFile(kToolCallRecord));
    // One entry per call, in call order; empty when no tool ran.
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    return calls;
}

void FakeAppliance::MakeNode(std::string_view path, mode_t type, dev_t dev) const {
    const std::string p = Path(path);
    unlink(p.c_str());
    if (mknod(p.c_str(), type, dev) != 0) Fail("mknod " + p);
    // mknod's mode is cut by the umask; chmod sets the permission bits given.
    chmod(p.c_str(), type & 07777);
}

void FakeAppliance::FakeKernelFile(std::string_view name, std::string_view content) const {
    // The file lands in /.bench/kernel, which EnterRoot binds over /proc/sys/kernel.
    WriteFile(std::string(kFakeKernelDir) + "/" + std::string(name), content);
}

void FakeAppliance::InstallHostProgram(const std::string& hostPath, std::string_view path) const {
    // Libraries go to the same absolute paths inside the root, where the dynamic loader looks
    // after chroot.
    for (const auto& lib : SharedLibraries(hostPath)) PlaceFile(lib, Path(lib));
    const std::string to = Path(path);
    fs::create_directories(fs::path(to).parent_path());
    fs::copy_file(hostPath, to, fs::copy_options::overwrite_existing);
    chmod(to.c_str(), 0755);
}

// The child, and every program it starts, may no longer set the clock or the
// kernel's time zone: a zone applied in the bench never reaches the machine.
// Best effort: a machine that refuses it (no CAP_SETPCAP) still runs the bench.
static void DropSysTime() {
    // Dropping it from the bounding set keeps programs the child runs from regaining CAP_SYS_TIME;
    // results are ignored.
    prctl(PR_CAPBSET_DROP, CAP_SYS_TIME, 0, 0, 0);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2] = {};
    // With version 3, capget fills two 32-bit words per set, and CAP_SYS_TIME lies in the first.
    if (syscall(SYS_capget, &header, caps) != 0) return;
    caps[0].effective &= ~(1u << CAP_SYS_TIME);
    caps[0].permitted &= ~(1u << CAP_SYS_TIME);
    caps[0].inheritable &= ~(1u << CAP_SYS_TIME);
    syscall(SYS_capset, &header, caps);
}

void FakeAppliance::EnterRoot() const {
    auto die = [](const char* what) {
        fprintf(stderr, "bench: %s: %s\n", what, strerror(errno));
        _exit(kChildSetupFailed);
    };
    // The new mount namespace keeps the proc mount and the bind out of the host; the IPC namespace
    // is also the child's own.
    if (unshare(CLONE_NEWNS | CLONE_NEWIPC) != 0) die("unshare");
    // Private propagation stops the child's mounts from spreading back to the host's namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) die("make mounts private");
    if (mount("proc", Path("/proc").c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        die("mount /proc");
    }
    // The bind is made only when a test wrote fake kernel files, and it covers /proc/sys/kernel of
    // the proc just mounted.
    if (Exists(kFakeKernelDir) &&
        mount(Path(kFakeKernelDir).c_str(), Path("/proc/sys/kernel").c_str(), nullptr, MS_BIND, nullptr) != 0) {
        die("bind the fake kernel files");
    }
    // The mounts use host paths through Path, so they must come before chroot.
    if (chroot(root_.c_str()) != 0) die("chroot");
    if (chdir("/") != 0) die("chdir /");
    DropSysTime();
    closelog();  // the next message connects to the root's /dev/log
    SetApplianceEnvironment();
}

Outcome FakeAppliance::Supervise(pid_t child, int resultFd, int outFd, int errFd) const {
    Outcome o;
    for (int fd : {resultFd, outFd, errFd}) SetNonBlocking(fd);
    // The wall-clock limit from kChildTimeLimitSeconds.
    const time_t deadline = time(nullptr) + kChildTimeLimitSeconds;
    int status = 0;
    for (;;) {
        pollfd fds[3] = {{logSocket_, POLLIN, 0}, {outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
        // Waits at most 10 ms for data, then drains all three sources either way; the result pipe
        // is read once at the end.
        poll(fds, 3, 10);
        DrainSyslog(logSocket_, o.logs);
        DrainPipe(outFd, o.out);
        DrainPipe(errFd, o.err);
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) break;
        if (time(nullptr) > deadline) {
            // SIGKILL cannot be caught, so a following waitpid reaps the child and ends the loop.
            kill(child, SIGKILL);
            o.err += "bench: child killed after the time limit\n";
        }
    }
    // These drains take what arrived between the last poll and the exit.
    DrainSyslog(logSocket_, o.logs);
    DrainPipe(outFd, o.out);
    DrainPipe(errFd, o.err);
    o.exited = WIFEXITED(status);
    // The exit code for a normal exit, else the signal number, e.g. 9 after the time-limit kill.
    o.status = o.exited ? WEXITSTATUS(status) : WTERMSIG(status);
    // The pipe is non-blocking, so a child that never wrote, as every exec'd program in Run,
    // leaves value 0.
    if (read(resultFd, &o.value, sizeof o.value) != sizeof o.value) o.value = 0;
    return o;
}

Outcome FakeAppliance::Call(const std::function<int()>& fn) const {
    Pipe result, out, err;
    // Flushing before fork keeps buffered output from being written twice, once by each process.
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) Fail("fork");
    if (pid == 0) {
        dup2(out.w, STDOUT_FILENO);
        dup2(err.w, STDERR_FILENO);
        EnterRoot();
        // fn runs inside the root, with its output captured by the pipes.
        const int value = fn();
        fflush(nullptr);
        // _exit skips the atexit handlers and destructors of the copied test process.
        if (write(result.w, &value, sizeof value) != sizeof value) _exit(kChildSetupFailed);
        _exit(0);
    }
    result.CloseWrite();
    out.CloseWrite();
    err.CloseWrite();
    return Supervise(pid, result.r, out.r, err.r);
}

void FakeAppliance::InstallProgram() const {
    // The program and its libraries are copied once per appliance.
    if (programInstalled_) return;
    const std::string program = UPDATER_BINARY;
    for (const auto& lib : SharedLibraries(program)) PlaceFile(lib, Path(lib));
    fs::copy_file(program, Path("/bin/updater"), fs::copy_options::overwrite_existing);
    chmod(Path("/bin/updater").c_str(), 0755);
    programInstalled_ = true;
}

Outcome FakeAppliance::Run(const std::vector<std::string>& args) const {
    InstallProgram();
    Pipe result, out, err;
    std::vector<char*> argv;
    // Static, so the pointer stays valid; execv takes char* pointers.
    static char name[] = "/bin/updater";
    argv.push_back(name);
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) Fail("fork");
    if (pid == 0) {
        // Opened by its host path before chroot, so stdin is the root's null device.
        const int devnull = open(Path("/dev/null").c_str(), O_RDONLY);
        dup2(devnull, STDIN_FILENO);
        dup2(out.w, STDOUT_FILENO);
        dup2(err.w, STDERR_FILENO);
        EnterRoot();
        // "/bin/updater" is resolved inside the root after chroot.
        execv(argv[0], argv.data());
        fprintf(stderr, "bench: exec %s: %s\n", argv[0], strerror(errno));
        _exit(kExecFailed);
    }
    result.CloseWrite();
    out.CloseWrite();
    err.CloseWrite();
    return Supervise(pid, result.r, out.r, err.r);
}

LoopDevice::LoopDevice(const std::string& imagePath) {
    const int ctl = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (ctl < 0) Fail("open /dev/loop-control");
    const int image = open(imagePath.c_str(), O_RDWR | O_CLOEXEC);
    if (image < 0) {
        close(ctl);
        Fail("open " + imagePath);
    }
    // Up to 20 tries, since another process can take the free device between LOOP_CTL_GET_FREE and
    // LOOP_CONFIGURE.
    for (int attempt = 0; attempt < 20 && fd_ < 0; ++attempt) {
        const int n = ioctl(ctl, LOOP_CTL_GET_FREE);
        if (n < 0) break;
        path_ = "/dev/loop" + std::to_string(n);
        int fd = open(path_.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            // No devtmpfs node: make our own for this device number.
            path_ = "/tmp/bench-loop" + std::to_string(n);
            unlink(path_.c_str());
            // Major 7 is the loop block device; minor n matches the number handed out.
            if (mknod(path_.c_str(), S_IFBLK | 0600, makedev(7, n)) == 0) {
                fd = open(path_.c_str(), O_RDWR | O_CLOEXEC);
            }
        }
        if (fd < 0) continue;
        loop_config config{};
        config.fd = static_cast<unsigned>(image);
        // The device detaches itself once its last descriptor closes; the configured device keeps
        // its own reference to the image, so closing image below is harmless.
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        if (ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
            fd_ = fd;
            break;
        }
        close(fd);  // taken by another process meanwhile: ask again
    }
    close(image);
    close(ctl);
    if (fd_ < 0) Fail("attach a loop device to " + imagePath);
    struct stat st {};
    fstat(fd_, &st);
    // st_rdev is the device number of the attached loop device.
    dev_ = st.st_rdev;
}

LoopDevice::~LoopDevice() {
    if (fd_ < 0) return;
    // Detaches explicitly; only a node this class made under /tmp is removed.
    ioctl(fd_, LOOP_CLR_FD, 0);
    close(fd_);
    if (path_.rfind("/tmp/bench-loop", 0) == 0) unlink(path_.c_str());
}

void MakeExt2Image(const std::string& imagePath, int kib) {
    // kib sets the size, e.g. 1024 gives a 1 MiB file; -F lets mke2fs work on a regular file.
    const std::string cmd = "truncate -s " + std::to_string(kib) + "K '" + imagePath +
                            "' && mke2fs -q -F -t ext2 '" + imagePath + "' >/dev/null 2>&1";
    if (HostShell(cmd) != 0) throw std::runtime_error("mke2fs failed for " + imagePath);
}

void PreloadShim(const FakeAppliance& appliance, std::string_view conf) {
    // Preloaded, the shim comes before a sanitizer's runtime, which that
    // runtime refuses unless told; the programs run get the test's options.
    const char* asan = getenv("ASAN_OPTIONS");
    const std::string options = asan != nullptr ? asan : "";
    if (options.find("verify_asan_link_order") == std::string::npos) {
        // Example: "detect_leaks=0" becomes "detect_leaks=0:verify_asan_link_order=0", and an
        // unset variable becomes the setting alone; SetApplianceEnvironment carries it into the
        // children.
        setenv("ASAN_OPTIONS", (options.empty() ? "" : options + ":").append("verify_asan_link_order=0").c_str(), 1);
    }
    appliance.InstallHostProgram(APPLIANCE_SHIM, "/lib/appliance_shim.so");
    // The root's /etc/ld.so.preload makes the dynamic loader load the shim into every program
    // started inside it.
    appliance.WriteFile("/etc/ld.so.preload", "/lib/appliance_shim.so\n");
    appliance.WriteFile("/.bench/shim.conf", conf);
}

int HostShell(const std::string& command) {
    // Anything other than a normal exit, including a shell that could not start, gives -1.
    const int status = system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace bench
