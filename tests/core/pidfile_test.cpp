// Pid files and the checks built on them.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/errors.h"
#include "core/proc.h"

namespace {

class PidFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so the array must be writable. Each test
        // gets its own directory.
        char tmpl[] = "/tmp/pidfile_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // Clearing the library's error code means each test's error checks see only codes set by
        // its own calls.
        QLIBCErrSet(0, nullptr, 0);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string Write(const std::string& name, const std::string& content) const {
        const std::string path = dir_ + "/" + name;
        // The temporary stream is flushed and closed at the end of the statement, so the file is
        // complete before its path is returned.
        std::ofstream(path) << content;
        return path;
    }
    // A pid that names no process: a child that has ended and been reaped.
    static pid_t EndedPid() {
        const pid_t pid = fork();
        if (pid == 0) _exit(0);
        // Reaping removes the zombie, so the pid names no process unless the system hands it out
        // again.
        waitpid(pid, nullptr, 0);
        return pid;
    }

    std::string dir_;
};

TEST_F(PidFile, ReadTakesTheLeadingNumberOnly) {
    struct Case {
        const char* content;
        int pid;
    };
    // Leading spaces are skipped and reading stops at the first non-digit. A sign, a value too
    // large, or no digits at all gives 0, so both 4294967295 and the 20-digit number read as 0.
    const Case cases[] = {
        {"1234\n", 1234}, {"1234", 1234},  {"  77\n", 77},      {"12ab\n", 12},
        {"", 0},          {"abc\n", 0},    {"-5\n", 0},         {"+5\n", 0},
        {"4294967295\n", 0},               {"99999999999999999999\n", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QLIBCProcPidFileRead(Write("p", c.content).c_str()), c.pid) << c.content;
    }
    // A missing file gives -1 with ERR_OPEN, which keeps it apart from the 0 returned for content
    // that holds no number.
    EXPECT_EQ(QLIBCProcPidFileRead((dir_ + "/missing").c_str()), -1);
    EXPECT_EQ(QLIBCErrGet(), ERR_OPEN);
    EXPECT_EQ(QLIBCProcPidFileRead(nullptr), -1);
    // A directory opens but yields no number.
    EXPECT_EQ(QLIBCProcPidFileRead(dir_.c_str()), 0);
}

TEST_F(PidFile, WriteStoresTheCallersPid) {
    const std::string path = Write("p", "stale content that is longer\n");
    // The old content is longer than the pid, so the exact comparison below shows the file was
    // truncated, not overwritten in place.
    ASSERT_EQ(QLIBCProcPidFileWrite(path.c_str()), 0);
    std::ifstream in(path);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, std::to_string(getpid()) + "\n");
    // A path under a missing directory cannot be opened, which gives -1 and ERR_OPEN.
    EXPECT_EQ(QLIBCProcPidFileWrite((dir_ + "/no/such/dir").c_str()), -1);
    EXPECT_EQ(QLIBCErrGet(), ERR_OPEN);
}

TEST_F(PidFile, SignalAndAliveChecks) {
    const std::string self = Write("self", std::to_string(getpid()) + "\n");
    const std::string ended = Write("ended", std::to_string(EndedPid()) + "\n");
    const std::string zero = Write("zero", "0\n");
    const std::string garbage = Write("garbage", "x\n");
    struct Case {
        const char* name;
        const char* path;
        int sig;
        int result;
        int code;
    };
    // Signal 0 sends nothing and only checks that the process exists. A pid read as 0 must fail
    // with ERR_OPEN before any kill, because kill with pid 0 would reach the caller's whole
    // process group.
    const Case cases[] = {
        {"own process", self.c_str(), 0, 0, 0},
        {"ended process", ended.c_str(), 0, -1, ERR_SIGNAL},
        {"pid 0 never signals the caller's group", zero.c_str(), SIGTERM, -1, ERR_OPEN},
        {"no number", garbage.c_str(), SIGTERM, -1, ERR_OPEN},
        {"missing file", "/nonexistent/pid", 0, -1, ERR_OPEN},
        {"negative signal", self.c_str(), -1, -1, ERR_BAD_PARAMETERS},
        {"absent path", nullptr, 0, -1, ERR_BAD_PARAMETERS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Resetting for each case keeps a code left by an earlier case from passing for this one.
        QLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(QLIBCProcSignalByPidFile(c.path, c.sig), c.result);
        EXPECT_EQ(QLIBCErrGet(), c.code);
    }
    EXPECT_EQ(QLIBCProcIsAliveByPidFile(self.c_str()), 1);
    EXPECT_EQ(QLIBCProcIsAliveByPidFile(ended.c_str()), 0);
    EXPECT_EQ(QLIBCProcIsAliveByPidFile(nullptr), 0);
}

TEST_F(PidFile, SignalReachesTheNamedProcess) {
    const pid_t child = fork();
    // The child sleeps in pause until a signal arrives. SIGUSR1's default action ends it, so the
    // parent sees it killed by that signal.
    if (child == 0) {
        pause();
        _exit(0);
    }
    const std::string path = Write("child", std::to_string(child) + "\n");
    EXPECT_EQ(QLIBCProcSignalByPidFile(path.c_str(), SIGUSR1), 0);
    int status = 0;
    // waitpid reaps the child and yields the status that proves the signal reached it.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGUSR1);
}

TEST(ProcIsPidAlive, ExistingProcessesOnly) {
    EXPECT_EQ(QLIBCProcIsPidAlive(getpid()), 1);
    // Pid 1, the init process, exists on any running system.
    EXPECT_EQ(QLIBCProcIsPidAlive(1), 1);
    // 0 and negative values would ask about process groups.
    EXPECT_EQ(QLIBCProcIsPidAlive(0), 0);
    EXPECT_EQ(QLIBCProcIsPidAlive(-1), 0);
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    // Once reaped, the child's pid no longer counts as alive.
    EXPECT_EQ(QLIBCProcIsPidAlive(pid), 0);
}

}  // namespace
