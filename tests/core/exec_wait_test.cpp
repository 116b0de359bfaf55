// The timed run when waiting for its child goes wrong: a wait that fails for
// another reason than a missing child, and a killed child that does not go.
// waitpid(2) is replaced in this test program by one that passes every call
// on unless a test, inside its bench child, asks it to misbehave.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "core/errors.h"
#include "core/proc.h"
#include "tests/bench/bench.h"

namespace {

enum class WaitFault { kNone, kFails, kChildStuck };
WaitFault g_waitFault = WaitFault::kNone;

}  // namespace

extern "C" pid_t waitpid(pid_t pid, int* status, int options) {
    using Real = pid_t (*)(pid_t, int*, int);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "waitpid"));
    switch (g_waitFault) {
        case WaitFault::kNone:
            break;
        case WaitFault::kFails:
            errno = EINVAL;
            return -1;
        case WaitFault::kChildStuck:
            // Killed, yet not gone: a child held in the kernel. Looking gives
            // nothing; a blocking wait would take far past any limit.
            if ((options & WNOHANG) != 0) return 0;
            for (unsigned left = 8; left > 0;) left = sleep(left);  // signals do not end it
            break;
    }
    return real(pid, status, options);
}

namespace {

int Pack(int value) { return (value + 1) * 0x10000 + QLIBCErrGet(); }
int Value(int packed) { return packed / 0x10000 - 1; }
int Code(int packed) { return packed % 0x10000; }

TEST(TimedRunWait, AFailedWaitIsAFailureAndAStuckChildDoesNotHoldTheCall) {
    BENCH_REQUIRE();
    bench::FakeAppliance appliance;
    struct Case {
        const char* name;
        WaitFault fault;
        int value;
        int code;
        long maxMs;
        const char* logged;
    };
    const Case cases[] = {
        {"wait fails", WaitFault::kFails, -1, ERR_CHILD, 2500, "waitpid("},
        {"killed child stays", WaitFault::kChildStuck, -1, ERR_TIMEOUT, 4500, "/bin/sleep ("},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto o = appliance.Call([&] {
            QLIBCErrSet(0, nullptr, 0);
            g_waitFault = c.fault;
            const auto start = std::chrono::steady_clock::now();
            const int r = QLIBCProcTimedExecWithEnv(1, "/bin/sleep", "10", nullptr);
            const long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start).count());
            g_waitFault = WaitFault::kNone;
            if (ms > c.maxMs) return -100;
            return Pack(r);
        });
        ASSERT_TRUE(o.exited) << o.err;
        ASSERT_NE(o.value, -100) << "the call outlived its limit";
        EXPECT_EQ(Value(o.value), c.value);
        EXPECT_EQ(Code(o.value), c.code);
        EXPECT_TRUE(o.Logged(c.logged)) << o.LogText();
    }
}

}  // namespace
