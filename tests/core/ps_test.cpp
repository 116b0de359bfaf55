// The process table query, ending processes by name, kernel modules.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "core/proc.h"
#include "tests/bench/bench.h"

namespace {

class Ps : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = bench::WhyBenchUnavailable();
        if (!why.empty()) GTEST_SKIP() << why;
    }
    bench::FakeAppliance appliance_;
};

// Started from inside the root: a script that blocks opening a FIFO, so it
// waits without a child of its own and without using the processor.
pid_t StartWaiter(const std::string& word) {
    const pid_t pid = fork();
    if (pid == 0) {
        execl("/sbin/waiter", "/sbin/waiter", word.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // Ready once the shell runs the script.
    const std::string cmdline = "/proc/" + std::to_string(pid) + "/cmdline";
    for (int i = 0; i < 200; ++i) {
        std::ifstream in(cmdline);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (text.find("waiter") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pid;
}

std::string HowItEnded(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return "?";
    return WIFSIGNALED(status) ? "sig" + std::to_string(WTERMSIG(status)) : "exit" + std::to_string(WEXITSTATUS(status));
}

// With the small tool box's ps (no appliance options): two real processes
// whose command line holds a quote are found, counted and ended.
TEST_F(Ps, FindsCountsAndEndsRealProcesses) {
    appliance_.AddTool("/sbin/waiter", "read x < /tmp/fifo");
    ASSERT_EQ(mkfifo(appliance_.Path("/tmp/fifo").c_str(), 0600), 0);
    for (const int force : {0, 1}) {
        SCOPED_TRACE(force);
        const auto o = appliance_.Call([&] {
            const std::string word = "w" + std::to_string(getpid()) + " it's";
            const pid_t a = StartWaiter(word);
            const pid_t b = StartWaiter(word);
            int pids[1] = {0};
            const int found = QLIBCPs(word.c_str(), pids, 1);
            const bool storedOne = pids[0] == a || pids[0] == b;
            const int none = QLIBCPs((word + "-none").c_str(), nullptr, 0);
            const int alive = QLIBCProcIsProcAlive(word.c_str());
            const int killed = QLIBCProcKill(word.c_str(), force);
            const std::string ends = HowItEnded(a) + "," + HowItEnded(b);
            const int aliveAfter = QLIBCProcIsProcAlive(word.c_str());
            FILE* f = fopen("/tmp/result", "w");
            fprintf(f, "found=%d stored=%d none=%d alive=%d killed=%d ends=%s after=%d", found, storedOne, none,
                    alive, killed, ends.c_str(), aliveAfter);
            fclose(f);
            return 0;
        });
        ASSERT_TRUE(o.exited) << o.err;
        EXPECT_EQ(appliance_.ReadFile("/tmp/result"),
                  force ? "found=2 stored=1 none=0 alive=1 killed=2 ends=sig9,sig9 after=0"
                        : "found=2 stored=1 none=0 alive=1 killed=2 ends=sig15,sig15 after=0");
        // The query's temporary file is gone.
        EXPECT_EQ(bench::HostShell("ls " + appliance_.Path("/tmp") + " | grep -q tempQLIBCPs"), 1);
    }
}

// With the ps of a full Linux, which knows neither the appliance's options
// nor lists whole command lines unasked: a process is found by its arguments.
TEST_F(Ps, FindsProcessesByTheirArgumentsWithALinuxPs) {
    const char* hostPs = "/usr/bin/ps";
    if (access(hostPs, X_OK) != 0) GTEST_SKIP() << "no " << hostPs << " on this machine";
    appliance_.Remove("/bin/ps");
    appliance_.InstallHostProgram(hostPs, "/bin/ps");
    appliance_.AddTool("/sbin/waiter", "read x < /tmp/fifo");
    ASSERT_EQ(mkfifo(appliance_.Path("/tmp/fifo").c_str(), 0600), 0);
    const auto o = appliance_.Call([&] {
        const std::string word = "w" + std::to_string(getpid()) + " and more";
        const pid_t a = StartWaiter(word);
        int pids[2] = {0, 0};
        const int found = QLIBCPs(word.c_str(), pids, 2);
        const bool stored = pids[0] == a;
        const int killed = QLIBCProcKill(word.c_str(), 1);
        // Ended here when the query missed it, so the test does not hang.
        int status = 0;
        pid_t ended = 0;
        for (int i = 0; i < 200 && ended == 0; ++i) {
            ended = waitpid(a, &status, WNOHANG);
            if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (ended == 0) {
            kill(a, SIGKILL);
            waitpid(a, &status, 0);
        }
        const std::string ends = ended != a ? "left running"
                                 : WIFSIGNALED(status) ? "sig" + std::to_string(WTERMSIG(status))
                                                       : "exit" + std::to_string(WEXITSTATUS(status));
        FILE* f = fopen("/tmp/result", "w");
        fprintf(f, "found=%d stored=%d killed=%d ends=%s", found, stored, killed, ends.c_str());
        fclose(f);
        return 0;
    });
    ASSERT_TRUE(o.exited) << o.err;
    EXPECT_EQ(appliance_.ReadFile("/tmp/result"), "found=1 stored=1 killed=1 ends=sig9");
}

// The appliance's ps: asked with its options; lines are whole lines however
// long, the query's own grep is not counted, pids come from the line starts.
TEST_F(Ps, ReadsTheAppliancesListing) {
    const std::string longLine = "  4244 root /usr/sbin/fakesvc --" + std::string(3000, '9');
    struct Case {
        const char* name;
        const char* psBody;  // nullptr: no ps at all
        int result;
        std::vector<int> pids;
        int code;
        std::vector<std::string> calls;  // the probe of ps, then the listing
    };
    const std::string listing = "[ \"$1\" = -Iwww ] || exit 1\n"
                                "echo '  PID USER COMMAND'\n"
                                "echo '  4242 root /usr/sbin/fakesvc -d'\n"
                                "echo ' 4243 root /usr/sbin/other'\n"
                                "echo '  77 root /bin/grep fakesvc'\n"
                                "echo '" + longLine + "'\n";
    const Case cases[] = {
        {"appliance listing", listing.c_str(), 2, {4242, 4244}, 0, {"/bin/ps -Iwww", "/bin/ps -Iwww"}},
        // Neither the appliance's options nor a plain listing: a failure, not "none running".
        {"ps fails", "exit 1", -1, {}, ERR_CHILD, {"/bin/ps -Iwww", "/bin/ps -eo pid=,args="}},
        {"no ps", nullptr, -1, {}, ERR_CHILD, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bench::FakeAppliance appliance;
        appliance.Remove("/bin/ps");
        if (c.psBody != nullptr) appliance.AddTool("/bin/ps", c.psBody);
        appliance.WriteFile("/etc/target", "keep\n");
        const auto o = appliance.Call([&] {
            // A link planted under the query's file name leads nowhere.
            const std::string tmp = "/tmp/tempQLIBCPs" + std::to_string(getpid());
            if (symlink("/etc/target", tmp.c_str()) != 0) return -100;
            QLIBCErrSet(0, nullptr, 0);
            int pids[8] = {0};
            const int n = QLIBCPs("fakesvc", pids, 8);
            FILE* f = fopen("/tmp/pids", "w");
            for (int i = 0; i < n && i < 8; ++i) fprintf(f, "%d ", pids[i]);
            fclose(f);
            return n * 0x10000 + QLIBCErrGet();
        });
        ASSERT_TRUE(o.exited) << o.err;
        EXPECT_EQ(o.value >> 16, c.result);
        EXPECT_EQ(o.value & 0xFFFF, c.code);
        std::string expected;
        for (const int pid : c.pids) expected += std::to_string(pid) + " ";
        EXPECT_EQ(appliance.ReadFile("/tmp/pids"), expected);
        EXPECT_EQ(appliance.ReadFile("/etc/target"), "keep\n");
        EXPECT_EQ(appliance.ToolCalls(), c.calls);
    }
}

// Ending by name counts every pid the query stored, yet never signals the
// caller itself nor anything for a line without a pid.
TEST_F(Ps, KillCountsTheStoredPidsAndSparesTheCaller) {
    appliance_.Remove("/bin/ps");
    appliance_.AddTool("/bin/ps", "[ \"$1\" = -Iwww ] || exit 1\n"
                                  "echo \"  $(cat /tmp/selfpid) root /usr/sbin/fakesvc\"\n"
                                  "echo ' root /usr/sbin/fakesvc without a pid'\n");
    for (const int force : {0, 1}) {
        SCOPED_TRACE(force);
        const auto o = appliance_.Call([&] {
            FILE* f = fopen("/tmp/selfpid", "w");
            fprintf(f, "%d\n", static_cast<int>(getpid()));
            fclose(f);
            return QLIBCProcKill("fakesvc", force);
        });
        ASSERT_TRUE(o.exited) << "the caller was signalled: " << o.status;
        EXPECT_EQ(o.value, 2);
    }
}

TEST_F(Ps, AbsentNamesAndModules) {
    appliance_.MakeDir("/sys/module/loaded");
    appliance_.WriteFile("/sys/module/odd", "");
    struct Case {
        const char* name;
        int (*call)();
        int result;
        int code;  // 0: none recorded
    };
    const Case cases[] = {
        {"loaded module", [] { return QLIBCProcModuleIsLoad("loaded"); }, 1, 0},
        {"module not loaded", [] { return QLIBCProcModuleIsLoad("absent"); }, 0, 0},
        {"not a directory", [] { return QLIBCProcModuleIsLoad("odd"); }, -1, ERR_NOT_DIRECTORY},
        {"status fails", [] { return QLIBCProcModuleIsLoad("odd/x"); }, -1, ERR_STAT},
        {"empty module", [] { return QLIBCProcModuleIsLoad(""); }, -1, ERR_BAD_PARAMETERS},
        {"absent module", [] { return QLIBCProcModuleIsLoad(nullptr); }, -1, ERR_BAD_PARAMETERS},
        {"query, absent text", [] { return QLIBCPs(nullptr, nullptr, 0); }, -1, ERR_BAD_PARAMETERS},
        {"alive, absent name", [] { return QLIBCProcIsProcAlive(nullptr); }, 0, ERR_BAD_PARAMETERS},
        {"kill, absent name", [] { return QLIBCProcKill(nullptr, 1); }, -1, ERR_BAD_PARAMETERS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto o = appliance_.Call([&] {
            QLIBCErrSet(0, nullptr, 0);
            return (c.call() + 1) * 0x10000 + QLIBCErrGet();
        });
        EXPECT_EQ((o.value >> 16) - 1, c.result);
        EXPECT_EQ(o.value & 0xFFFF, c.code);
    }
}

}  // namespace
