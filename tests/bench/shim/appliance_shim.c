/* Preloaded into the updater in the fake appliance (never part of the
 * product): it plays the parts of the appliance a plain Linux lacks and lets
 * a test stop the program at an exact point. Read from /.bench/shim.conf
 * when the program starts, one instruction a line:
 *   volume DIR            DIR becomes a mount point (a bind of itself), as a
 *                         data volume is on the appliance;
 *   trace                 every rename is recorded in /.bench/shim.trace
 *                         as "rename <bytes> <target>" (-1 bytes for what
 *                         is no regular file), in the order called,
 *                         every fsync of a file open for appending as
 *                         "append <bytes> <path>";
 *                         every child process as "child <microseconds>
 *                         -" from its start to its end (system, popen to
 *                         pclose, fork to the wait that reaps it), and, at
 *                         exit, the program's peak resident size as
 *                         "peak_rss <KiB> -" and its run time from the
 *                         shim's start as "run <microseconds> -";
 *   kill_before_rename N  SIGKILL instead of the N-th rename (1-based).
 * The hardware driver: the capability request on /dev/qorvbios, a regular
 * file there of lines "<code> <answer>", is answered from that file. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define BIOS_DEVICE "/dev/qorvbios"
#define BIOS_CAPABILITY_REQUEST 0xc0084b17UL

static int g_trace;
static long g_killBeforeRename;
static long g_renames;
static long long g_started;

static void Record(const char* what, long long bytes, const char* path) {
    if (!g_trace) return;
    const int fd = open("/.bench/shim.trace", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    char line[PATH_MAX + 64];
    const int n = snprintf(line, sizeof line, "%s %lld %s\n", what, bytes, path);
    if (n > 0) {
        ssize_t w = write(fd, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
        (void)w;
    }
    close(fd);
}

static long long NowMicros(void);

__attribute__((constructor)) static void ShimStart(void) {
    g_started = NowMicros();
    FILE* conf = fopen("/.bench/shim.conf", "re");
    if (conf == NULL) return;
    char line[PATH_MAX + 32];
    while (fgets(line, sizeof line, conf) != NULL) {
        line[strcspn(line, "\n")] = '\0';
        if (strncmp(line, "volume ", 7) == 0) {
            mount(line + 7, line + 7, NULL, MS_BIND, NULL);
        } else if (strcmp(line, "trace") == 0) {
            g_trace = 1;
        } else if (strncmp(line, "kill_before_rename ", 19) == 0) {
            g_killBeforeRename = strtol(line + 19, NULL, 10);
        }
    }
    fclose(conf);
}

static long long NowMicros(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

/* Children started by fork and not yet reaped, with their start. */
#define MAX_CHILDREN 64
static struct {
    pid_t pid;
    long long start;
} g_children[MAX_CHILDREN];

static void ChildStarted(pid_t pid, long long start) {
    for (int i = 0; i < MAX_CHILDREN; ++i) {
        if (g_children[i].pid == 0) {
            g_children[i].pid = pid;
            g_children[i].start = start;
            return;
        }
    }
}

static void ChildReaped(pid_t pid) {
    for (int i = 0; i < MAX_CHILDREN; ++i) {
        if (g_children[i].pid == pid) {
            Record("child", NowMicros() - g_children[i].start, "-");
            g_children[i].pid = 0;
            return;
        }
    }
}

pid_t fork(void) {
    static pid_t (*real)(void);
    if (real == NULL) real = (pid_t(*)(void))dlsym(RTLD_NEXT, "fork");
    const long long start = NowMicros();
    const pid_t pid = real();
    if (pid > 0 && g_trace) ChildStarted(pid, start);
    return pid;
}

pid_t waitpid(pid_t pid, int* status, int options) {
    static pid_t (*real)(pid_t, int*, int);
    if (real == NULL) real = (pid_t(*)(pid_t, int*, int))dlsym(RTLD_NEXT, "waitpid");
    const pid_t r = real(pid, status, options);
    if (r > 0 && g_trace) ChildReaped(r);
    return r;
}

int system(const char* command) {
    static int (*real)(const char*);
    if (real == NULL) real = (int (*)(const char*))dlsym(RTLD_NEXT, "system");
    const long long start = NowMicros();
    const int r = real(command);
    if (command != NULL) Record("child", NowMicros() - start, "-");
    return r;
}

static struct {
    FILE* stream;
    long long start;
} g_pipes[8];

FILE* popen(const char* command, const char* type) {
    static FILE* (*real)(const char*, const char*);
    if (real == NULL) real = (FILE * (*)(const char*, const char*)) dlsym(RTLD_NEXT, "popen");
    const long long start = NowMicros();
    FILE* f = real(command, type);
    for (int i = 0; f != NULL && i < 8; ++i) {
        if (g_pipes[i].stream == NULL) {
            g_pipes[i].stream = f;
            g_pipes[i].start = start;
            break;
        }
    }
    return f;
}

int pclose(FILE* stream) {
    static int (*real)(FILE*);
    if (real == NULL) real = (int (*)(FILE*))dlsym(RTLD_NEXT, "pclose");
    const int r = real(stream);
    for (int i = 0; i < 8; ++i) {
        if (g_pipes[i].stream == stream) {
            Record("child", NowMicros() - g_pipes[i].start, "-");
            g_pipes[i].stream = NULL;
        }
    }
    return r;
}

__attribute__((destructor)) static void ShimEnd(void) {
    if (!g_trace) return;
    Record("run", NowMicros() - g_started, "-");
    FILE* status = fopen("/proc/self/status", "re");
    char line[256];
    while (status != NULL && fgets(line, sizeof line, status) != NULL) {
        long long kib = 0;
        if (sscanf(line, "VmHWM: %lld kB", &kib) == 1) Record("peak_rss", kib, "-");
    }
    if (status != NULL) fclose(status);
}

int rename(const char* from, const char* to) {
    static int (*real)(const char*, const char*);
    if (real == NULL) real = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
    ++g_renames;
    if (g_killBeforeRename > 0 && g_renames == g_killBeforeRename) kill(getpid(), SIGKILL);
    struct stat st;
    const long long bytes = lstat(from, &st) == 0 && S_ISREG(st.st_mode) ? (long long)st.st_size : -1;
    Record("rename", bytes, to);
    return real(from, to);
}

int fsync(int fd) {
    static int (*real)(int);
    if (real == NULL) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    const int r = real(fd);
    const int flags = fcntl(fd, F_GETFL);
    struct stat st;
    if (r == 0 && flags >= 0 && (flags & O_APPEND) != 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        char link[64], path[PATH_MAX];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t n = readlink(link, path, sizeof path - 1);
        path[n > 0 ? n : 0] = '\0';
        Record("append", (long long)st.st_size, path);
    }
    return r;
}

/* The driver's answer for `code`, or -1 with errno. */
static int BiosAnswer(int fd, int32_t* arg) {
    struct stat dev, st;
    if (stat(BIOS_DEVICE, &dev) != 0 || !S_ISREG(dev.st_mode) || fstat(fd, &st) != 0 || st.st_ino != dev.st_ino ||
        st.st_dev != dev.st_dev)
        return 1; /* not the fake device */
    if ((fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDWR) {
        errno = EBADF;
        return -1;
    }
    FILE* in = fopen(BIOS_DEVICE, "re");
    int code = 0, answer = 0;
    while (in != NULL && fscanf(in, "%d %d", &code, &answer) == 2) {
        if (code == arg[0]) {
            arg[1] = answer;
            fclose(in);
            return 0;
        }
    }
    if (in != NULL) fclose(in);
    errno = EINVAL;
    return -1;
}

int ioctl(int fd, unsigned long request, ...) {
    static int (*real)(int, unsigned long, ...);
    if (real == NULL) real = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    if (request == BIOS_CAPABILITY_REQUEST && arg != NULL) {
        const int r = BiosAnswer(fd, (int32_t*)arg);
        if (r <= 0) return r;
    }
    return real(fd, request, arg);
}
