// Starting child processes, run for real in the fake appliance.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "core/errors.h"
#include "core/lockfile.h"
#include "core/proc.h"
#include "tests/bench/bench.h"

namespace {

// A function's result and the error code it left, carried out of the bench
// child as one int: results from -1 up, codes below 0x10000.
int Pack(int value) { return (value + 1) * 0x10000 + QLIBCErrGet(); }
// For example, result 3 with no code packs to 4 * 0x10000, and dividing gives back 4 - 1 = 3.
int Value(int packed) { return packed / 0x10000 - 1; }
// For result -1 the packed value is just the code, so the remainder is that code.
int Code(int packed) { return packed % 0x10000; }

// Whether the caller still has any child, zombie or running.
bool HasChildren() { return !(waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD); }

// Skips when the bench cannot run. Each tool is a shell body: exit3 exits with 3, selfkill sends
// itself SIGKILL, and argcount writes its argument count.
class Exec : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = bench::WhyBenchUnavailable();
        if (!why.empty()) GTEST_SKIP() << why;
        appliance_.AddTool("/sbin/exit3", "exit 3");
        appliance_.AddTool("/sbin/selfkill", "kill -9 $$");
        appliance_.AddTool("/sbin/argcount", "echo $# > /tmp/argcount");
    }
    bench::FakeAppliance appliance_;
};

TEST_F(Exec, ExecResults) {
    struct Case {
        const char* name;
        const char* prog;
        const char* arg1;
        int value;
        int code;  // 0: none recorded
    };
    // A missing program and a directory both yield 255 with no code recorded. Only death by a
    // signal and refused arguments give -1 with a code.
    const Case cases[] = {
        {"exit status", "/sbin/exit3", nullptr, 3, 0},
        {"killed by a signal", "/sbin/selfkill", nullptr, -1, ERR_CHILD},
        {"missing program", "/sbin/no-such-program", nullptr, 255, 0},
        {"directory", "/tmp", nullptr, 255, 0},
        {"absent program", nullptr, nullptr, -1, ERR_BAD_PARAMETERS},
        {"empty program", "", nullptr, -1, ERR_BAD_PARAMETERS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto o = appliance_.Call([&] {
            QLIBCErrSet(0, nullptr, 0);  // "none recorded" must mean by this call
            return Pack(QLIBCExec(c.prog, c.arg1));
        });
        // A crash inside the call shows as not exited, and o.err says why.
        ASSERT_TRUE(o.exited) << o.err;
        EXPECT_EQ(Value(o.value), c.value);
        EXPECT_EQ(Code(o.value), c.code);
    }
}

TEST_F(Exec, ArgumentsEndAtTheFirstAbsentOne) {
    const auto o = appliance_.Call([] {
        // "a b" stays one argument and "" is another, and the null ends the list before "never",
        // giving a count of 2. The recorded call joins the arguments with spaces, so the empty one
        // leaves a trailing space.
        return QLIBCExec("/sbin/argcount", "a b", "", nullptr, "never");
    });
    EXPECT_EQ(o.value, 0);
    EXPECT_EQ(appliance_.ReadFile("/tmp/argcount"), "2\n");
    ASSERT_EQ(appliance_.ToolCalls().size(), 1u);
    EXPECT_EQ(appliance_.ToolCalls()[0], "/sbin/argcount a b ");
}

// Field 6 of /proc/PID/stat is the session id. When it equals the pid, the child leads its own
// session.
TEST_F(Exec, ChildSeesOnlyPathRootDevNullAndNoLockFile) {
    // Everything the child sees, read from /proc as the kernel gave it.
    appliance_.AddTool("/sbin/look",
                       "tr '\\0' '\\n' < /proc/$$/environ > /tmp/env\n"
                       "readlink /proc/$$/cwd > /tmp/cwd\n"
                       "echo $(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/1) $(readlink /proc/$$/fd/2) > /tmp/streams\n"
                       "ls -l /proc/$$/fd/ > /tmp/fds\n"
                       "cut -d' ' -f6 /proc/$$/stat > /tmp/sid; echo $$ > /tmp/pid\n");
    appliance_.MakeDir("/etc");
    const auto o = appliance_.Call([] {
        setenv("PATH", "/bin:/sbin", 1);
        setenv("SECRET", "x", 1);
        // Negative sentinels tell setup failures apart from the value QLIBCExec returns.
        if (chdir("/etc") != 0) return -100;
        // The lock is held in the caller, so an inherited descriptor would appear in the child's
        // listing as /tmp/lock.
        if (QLIBCFileLock(QLIBC_LOCK_QORVINFO | QLIBC_LOCK_EX, 1) != 0) return -101;
        const int r = QLIBCExec("/sbin/look");
        QLIBCFileUnlock(QLIBC_LOCK_QORVINFO);
        return r;
    });
    ASSERT_EQ(o.value, 0) << o.err << o.LogText();
    EXPECT_EQ(appliance_.ReadFile("/tmp/env"), "PATH=/bin:/sbin\n");
    EXPECT_EQ(appliance_.ReadFile("/tmp/cwd"), "/\n");
    EXPECT_EQ(appliance_.ReadFile("/tmp/streams"), "/dev/null /dev/null /dev/null\n");
    EXPECT_EQ(appliance_.ReadFile("/tmp/fds").find("/tmp/lock"), std::string::npos)
        << appliance_.ReadFile("/tmp/fds");
    EXPECT_EQ(appliance_.ReadFile("/tmp/sid"), appliance_.ReadFile("/tmp/pid"));
}

// Without PATH in the caller the child gets an empty environment, so HOME is not passed on either.
TEST_F(Exec, NoPathInTheCallerMeansNoneInTheChild) {
    appliance_.AddTool("/sbin/look", "tr '\\0' '\\n' < /proc/$$/environ > /tmp/env");
    const auto o = appliance_.Call([] {
        clearenv();
        setenv("HOME", "/root", 1);
        return QLIBCExec("/sbin/look");
    });
    EXPECT_EQ(o.value, 0);
    EXPECT_EQ(appliance_.ReadFile("/tmp/env"), "");
}

// Each waiting runner, called while SIGCHLD carries SA_NOCLDWAIT and a handler.
TEST_F(Exec, NoZombieFlagIsClearedForTheCallAndSetAgain) {
    using Runner = int (*)();
    struct Case {
        const char* name;
        Runner run;
    };
    // Static, so the lambdas below can use it without capturing anything.
    static const char* const argv[] = {"/sbin/exit3", nullptr};
    const Case cases[] = {
        {"QLIBCExec", [] { return QLIBCExec("/sbin/exit3"); }},
        {"QLIBCExecArgv", [] { return QLIBCExecArgv("/sbin/exit3", argv, 1); }},
        {"QLIBCProcTimedExecWithEnv", [] { return QLIBCProcTimedExecWithEnv(5, "/sbin/exit3", nullptr); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto o = appliance_.Call([&] {
            // One fixed function pointer, compared against after the call to prove the handler was
            // restored.
            static void (*const handler)(int) = [](int) {};
            struct sigaction act {};
            act.sa_handler = handler;
            act.sa_flags = SA_NOCLDWAIT | SA_RESTART;
            sigaction(SIGCHLD, &act, nullptr);
            const int r = c.run();
            struct sigaction after {};
            sigaction(SIGCHLD, nullptr, &after);
            const bool same = after.sa_handler == handler && (after.sa_flags & SA_NOCLDWAIT) &&
                              (after.sa_flags & SA_RESTART);
            // Under SA_NOCLDWAIT the kernel reaps children itself and their status is lost. The
            // expected 31 means the runner still got exit status 3, and the handler and both flags
            // were back afterwards.
            return r * 10 + (same ? 1 : 0);
        });
        EXPECT_EQ(o.value, 31);
    }
}

TEST_F(Exec, ExecArgvPassesTheVectorAsItIs) {
    struct Case {
        const char* name;
        const char* prog;
        std::vector<const char*> argv;
        int value;
    };
    // busybox picks its applet by argument 0: only the unchanged vector runs "sh".
    const Case cases[] = {
        {"vector as given", "/bin/busybox", {"sh", "-c", "exit 4", nullptr}, 4},
        {"killed by a signal", "/bin/busybox", {"sh", "-c", "kill -9 $$", nullptr}, -1},
        {"cannot execute: the child aborts", "/sbin/no-such-program", {"x", nullptr}, -1},
        {"absent program", nullptr, {"x", nullptr}, -1},
        {"empty program", "", {"x", nullptr}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto o = appliance_.Call([&] { return QLIBCExecArgv(c.prog, c.argv.data(), 1); });
        ASSERT_TRUE(o.exited) << o.err;
        EXPECT_EQ(o.value, c.value);
    }
    // Refused before any child is started, also when the caller does not wait.
    for (const char* prog : {static_cast<const char*>(nullptr), ""}) {
        const auto o = appliance_.Call([&] {
            QLIBCErrSet(0, nullptr, 0);
            const char* const argv[] = {"x", nullptr};
            const int packed = Pack(QLIBCExecArgv(prog, argv, 0));
            return HasChildren() ? -100 : packed;
        });
        EXPECT_EQ(Value(o.value), -1) << (prog ? "empty" : "absent");
        EXPECT_EQ(Code(o.value), ERR_BAD_PARAMETERS);
    }
    // The failed exec left no core file where the caller was.
    EXPECT_FALSE(appliance_.Exists("/core"));
}

TEST_F(Exec, ExecArgvWithoutWaitReturnsAtOnce) {
    const auto o = appliance_.Call([] {
        const char* const argv[] = {"sleep", "1", nullptr};
        const auto start = std::chrono::steady_clock::now();
        // Without waiting, the call returns 0 well within 500 ms, although the sleeper runs for a
        // second.
        const int r = QLIBCExecArgv("/bin/sleep", argv, 0);
        const auto took = std::chrono::steady_clock::now() - start;
        // The sleeper was started and is collected here, so nothing stays behind.
        int status = -1;
        // wait() collects the sleeper itself, which proves it was started and exited 0.
        if (wait(&status) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -100;
        return took < std::chrono::milliseconds(500) ? r : -200;
    });
    EXPECT_EQ(o.value, 0);
}

TEST_F(Exec, ProcForkChildHasDevNullStreams) {
    const auto o = appliance_.Call([] {
        const pid_t pid = QLIBCProcFork();
        // In the child, exit 7 means descriptors 0 to 2 all point at /dev/null, and exit 1 means
        // one did not.
        if (pid == 0) {
            char target[64] = {};
            for (int fd = 0; fd <= 2; ++fd) {
                const std::string link = "/proc/self/fd/" + std::to_string(fd);
                // readlink does not add a terminating null, so the string is built from its length
                // n.
                const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
                if (n < 0 || std::string(target, n) != "/dev/null") _exit(1);
            }
            _exit(7);
        }
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    });
    EXPECT_EQ(o.value, 7);
}

TEST_F(Exec, ForkNoWaitChildLeavesAnOrphanWorkerAndNoZombie) {
    const auto o = appliance_.Call([] {
        const pid_t caller = getpid();
        // The caller gets 1 and the worker gets 0. An expected value of 10 means the caller got 1
        // and has no child left.
        const int r = QLIBCProcForkNoWaitChild();
        if (r == 0) {
            // The worker: not the caller's child, streams on /dev/null.
            char target[64] = {};
            const ssize_t n = readlink("/proc/self/fd/1", target, sizeof target - 1);
            const bool orphan = getppid() != caller;
            FILE* f = fopen("/tmp/worker.tmp", "w");
            if (f != nullptr) {
                fprintf(f, "%s %d\n", n > 0 ? target : "?", orphan ? 1 : 0);
                fclose(f);
                // Writing to a temporary name and then renaming means the poll below never reads a
                // half-written file.
                rename("/tmp/worker.tmp", "/tmp/worker");
            }
            _exit(0);
        }
        return r * 10 + (HasChildren() ? 1 : 0);
    });
    EXPECT_EQ(o.value, 10);
    // Polls for up to five seconds while the detached worker finishes.
    for (int i = 0; i < 50 && !appliance_.Exists("/tmp/worker"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(appliance_.ReadFile("/tmp/worker"), "/dev/null 1\n");
}

// Another child of the caller that ends meanwhile neither ends the wait nor
// loses its status to the runner.
TEST_F(Exec, OtherChildrenOfTheCallerKeepTheirStatus) {
    appliance_.AddTool("/sbin/slow4", "sleep 1; exit 4");
    struct Case {
        const char* name;
        int (*run)();
        int value;
        useconds_t otherEndsAfter;  // the other child ends while the runner waits, or before it starts
    };
    // The timed run waits 1 s while the other child exits after 200 ms. The worker case sleeps 100
    // ms first, so the other child has already ended before the fork. Expected values are 46 and
    // 16.
    const Case cases[] = {
        {"timed run", [] { return QLIBCProcTimedExecWithEnv(5, "/sbin/slow4", nullptr); }, 4, 200000},
        {"detached worker", [] {
             usleep(100000);
             const int r = QLIBCProcForkNoWaitChild();
             if (r == 0) _exit(0);
             return r;
         }, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto o = appliance_.Call([&] {
            const pid_t other = fork();
            if (other == 0) {
                usleep(c.otherEndsAfter);
                _exit(6);
            }
            const int r = c.run();
            int status = 0;
            // The caller must still collect exit status 6 itself, so the runner must not have
            // reaped that child.
            if (waitpid(other, &status, 0) != other || !WIFEXITED(status)) return -100;
            return r * 10 + WEXITSTATUS(status);
        });
        EXPECT_EQ(o.value, c.value * 10 + 6);
    }
}

TEST_F(Exec, TimedRunKillsAtTheLimitAndLeavesNothingBehind) {
    const auto o = appliance_.Call([] {
        QLIBCErrSet(0, nullptr, 0);
        const auto start = std::chrono::steady_clock::now();
        // A 1-second limit on a 10-second sleep must end after 0.9 to 2.5 s with -1 and
        // ERR_TIMEOUT, leaving no child behind.
        const int r = QLIBCProcTimedExecWithEnv(1, "/bin/sleep", "10", nullptr);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start).count();
        if (HasChildren()) return -100;
        if (ms < 900 || ms > 2500) return -200;
        return Pack(r);
    });
    EXPECT_EQ(Value(o.value), -1) << o.value;
    EXPECT_EQ(Code(o.value), ERR_TIMEOUT);
}

TEST_F(Exec, TimedRunAlsoEndsWhatTheChildStarted) {
    // A hung script: its own child must not outlive the limit either.
    appliance_.AddTool("/sbin/hang", "sleep 30 & echo $! > /tmp/grandchild; wait");
    const auto o = appliance_.Call([] { return QLIBCProcTimedExecWithEnv(1, "/sbin/hang", nullptr); });
    EXPECT_EQ(o.value, -1);
    const std::string pid = appliance_.ReadFile("/tmp/grandchild");
    ASSERT_FALSE(pid.empty());
    // Gone, or a zombie waiting for init: either way no longer running.
    const std::string status = "/proc/" + pid.substr(0, pid.size() - 1) + "/status";
    bool ended = false;
    for (int i = 0; i < 30 && !ended; ++i) {
        std::ifstream in(status);
        std::string line;
        // A missing status file means the process is gone.
        ended = !in;
        while (!ended && std::getline(in, line)) {
            // A State line containing Z marks a zombie.
            if (line.rfind("State:", 0) == 0) ended = line.find('Z') != std::string::npos;
        }
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(ended);
}

TEST_F(Exec, TimedRunResults) {
    appliance_.AddTool("/sbin/fast", "exit 5");
    struct Case {
        const char* name;
        int (*run)();
        int value;
        int code;
    };
    const Case cases[] = {
        // Ending well inside a one-second limit is no timeout.
        {"fast child, short limit", [] { return QLIBCProcTimedExecWithEnv(1, "/sbin/fast", nullptr); }, 5, 0},
        {"killed by a signal", [] { return QLIBCProcTimedExecWithEnv(5, "/sbin/selfkill", nullptr); }, -1, ERR_CHILD},
        {"missing program", [] { return QLIBCProcTimedExecWithEnv(5, "/sbin/none", nullptr); }, 255, 0},
        {"at most 30 arguments", [] {
             // 32 arguments are passed but argcount records 30. This case runs last, so its count
             // is the one left in /tmp/argcount.
             return QLIBCProcTimedExecWithEnv(5, "/sbin/argcount", "1", "2", "3", "4", "5", "6", "7", "8", "9",
                                              "10", "11", "12", "13", "14", "15", "16", "17", "18", "19", "20",
                                              "21", "22", "23", "24", "25", "26", "27", "28", "29", "30", "31",
                                              "32", nullptr);
         }, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto o = appliance_.Call([&] {
            QLIBCErrSet(0, nullptr, 0);
            return Pack(c.run());
        });
        EXPECT_EQ(Value(o.value), c.value);
        EXPECT_EQ(Code(o.value), c.code);
    }
    EXPECT_EQ(appliance_.ReadFile("/tmp/argcount"), "30\n");
}

TEST_F(Exec, TimedRunRejectsBadArguments) {
    struct Case {
        long seconds;
        const char* prog;
        const char* logged;
    };
    // Zero and negative limits, an absent program and an empty program are each refused with -1
    // and ERR_BAD_PARAMETERS, and each is logged with its condition text.
    const Case cases[] = {
        {0, "/sbin/exit3", "Invaild Argument (0 < ulSecTimeout)=[0]\n"},
        {-1, "/sbin/exit3", "Invaild Argument (0 < ulSecTimeout)=[0]\n"},
        {5, nullptr, "Invaild Argument (((void *)0) != szfProg)=[0]\n"},
        {5, "", "Invaild Argument (0 != *szfProg)=[0]\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        const auto o = appliance_.Call([&] {
            // If a child was left behind, the packed value is negated. Its packed result part is
            // 0, so Value still gives -1, but Code becomes the negative code and the check fails.
            return Pack(QLIBCProcTimedExecWithEnv(c.seconds, c.prog, nullptr)) * (HasChildren() ? -1 : 1);
        });
        EXPECT_EQ(Value(o.value), -1);
        EXPECT_EQ(Code(o.value), ERR_BAD_PARAMETERS);
        ASSERT_EQ(o.logs.size(), 1u) << o.LogText();
        EXPECT_NE(o.logs[0].text.find(c.logged), std::string::npos) << o.logs[0].text;
    }
    // No tool was started by any of the refused calls.
    EXPECT_TRUE(appliance_.ToolCalls().empty());
}

}  // namespace
