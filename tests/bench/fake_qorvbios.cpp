// The fake hardware driver: a seccomp filter hands the capability request on
// the fake device to a thread of the same process, which answers it.
#include "tests/bench/fake_qorvbios.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tests/bench/bench.h"

namespace bench {
namespace {

// Must match the path FakeBiosDevice writes, since IsFakeDevice compares each descriptor with
// whatever file sits at this path in the root.
constexpr const char* kDevice = "/dev/qorvbios";
constexpr uint32_t kRequest = 0xc0084b17;

// The layout of the request's argument as Answer reads and fills it: the code asked about, then
// the answer written back on success.
struct Capability {
    int32_t code;
    int32_t answer;
};

// Only the access-mode bits count, so O_RDONLY and any unexpected value both print as "rdonly".
const char* ModeName(int flags) {
    switch (flags & O_ACCMODE) {
        case O_RDWR: return "rdwr";
        case O_WRONLY: return "wronly";
        default: return "rdonly";
    }
}

// True only when fd is the same inode on the same filesystem as a regular file at kDevice; a
// character device or no file there sends every call to the kernel.
bool IsFakeDevice(int fd) {
    struct stat dev {}, st {};
    return stat(kDevice, &dev) == 0 && S_ISREG(dev.st_mode) && fstat(fd, &st) == 0 && st.st_dev == dev.st_dev &&
           st.st_ino == dev.st_ino;
}

// The driver's answer to `c`: 0 or an errno value.
int Answer(int fd, Capability* c) {
    const int flags = fcntl(fd, F_GETFL);
    // The request is recorded before the mode check, so refused calls appear in the record too,
    // with the answer field as the caller passed it.
    FILE* record = fopen(kFakeBiosRecord, "a");
    if (record != nullptr) {
        fprintf(record, "code=%d answer=%d mode=%s\n", c->code, c->answer, ModeName(flags));
        fclose(record);
    }
    if (flags < 0 || (flags & O_ACCMODE) != O_RDWR) return EBADF;
    // The device file is read again on each request, so a test may rewrite the answers between
    // calls; the first line with the code wins, e.g. with "3 1" code 3 gets answer 1 and code 5
    // gets EINVAL.
    std::ifstream in(kDevice);
    int32_t code = 0, answer = 0;
    while (in >> code >> answer) {
        if (code == c->code) {
            c->answer = answer;
            return 0;
        }
    }
    return EINVAL;
}

void Serve(int listener) {
    seccomp_notif req {};
    seccomp_notif_resp resp {};
    for (;;) {
        memset(&req, 0, sizeof req);
        // Any receive failure other than an interrupt ends the loop, and with it the fake driver.
        if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &req) != 0) {
            if (errno == EINTR) continue;
            return;
        }
        memset(&resp, 0, sizeof resp);
        resp.id = req.id;
        const int fd = static_cast<int>(req.data.args[0]);
        // Same process: the descriptor and the argument are this thread's own.
        if (IsFakeDevice(fd)) {
            const int error = Answer(fd, reinterpret_cast<Capability*>(req.data.args[2]));
            // A fake failure goes back as a negative errno with value -1, so the product's ioctl
            // returns -1 with that errno set.
            resp.error = error == 0 ? 0 : -error;
            resp.val = error == 0 ? 0 : -1;
        } else {
            // Lets the kernel run the ioctl itself, as it would without the filter.
            resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        }
        ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &resp);
    }
}

}  // namespace

void FakeBiosDevice(const FakeAppliance& appliance, const std::vector<std::string>& answers) {
    std::string content;
    for (const auto& a : answers) content += a + "\n";
    appliance.WriteFile(kDevice, content, 0600);
}

bool StartFakeBiosDriver() {
    // Every system call is allowed except an x86-64 ioctl whose request equals kRequest, which
    // becomes a user notification; each failed comparison jumps forward to the ALLOW return.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 5),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_ioctl, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kRequest, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return false;
    // The thread starts before the filter, which binds only the calling thread.
    std::thread([readFd = pipeFds[0]] {
        int listener = -1;
        if (read(readFd, &listener, sizeof listener) == sizeof listener && listener >= 0) Serve(listener);
    }).detach();
    int listener = -1;
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0) {
        listener = static_cast<int>(
            syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog));
    }
    // The descriptor is written even when it is -1, so the thread's read returns and it ends
    // instead of waiting forever.
    const bool ok = write(pipeFds[1], &listener, sizeof listener) == sizeof listener && listener >= 0;
    close(pipeFds[1]);
    return ok;
}

}  // namespace bench
