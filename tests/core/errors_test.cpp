// The error state, the plain log helpers and MResult records.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "core/errors.h"
#include "core/mresult.h"
#include "tests/bench/bench.h"

namespace {

// Reads the whole file as bytes; a missing file gives an empty string.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Gives each test its own new directory under /tmp and removes it afterwards.
class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/errors_test.XXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string dir_;
};

TEST(ErrorState, AFreshProcessHasRecordedNothing) {
    // Other tests of this program leave failures behind, so the check runs in
    // a new instance of the program that runs only this test.
    if (getenv("ERRORS_TEST_FRESH") != nullptr) {
        EXPECT_EQ(QLIBCErrGet(), 0);
        EXPECT_EQ(QLIBCErrGetFile(), nullptr);
        EXPECT_EQ(QLIBCErrGetLine(), 0);
        EXPECT_STREQ(QLIBCErrGetFileText(), "none");
        return;
    }
    // Starts this same test binary again with the variable set and a filter that selects only this
    // test. A failing expectation there makes the run exit nonzero, and system then returns
    // nonzero.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    // The path is single-quoted so the shell keeps it as one word. The child's output is
    // discarded.
    const std::string cmd = "ERRORS_TEST_FRESH=1 '" + self +
                            "' --gtest_filter=ErrorState.AFreshProcessHasRecordedNothing >/dev/null 2>&1";
    EXPECT_EQ(system(cmd.c_str()), 0);
}

TEST(ErrorState, KeepsTheLastFailureAcrossSuccesses) {
    QLIBCErrSet(ERR_NOT_FOUND, "keys.cpp", 42);
    MResult* ok = QLIBCMResultAlloc();  // a success in between
    ASSERT_NE(ok, nullptr);
    QLIBCMResultFree(ok);
    EXPECT_EQ(QLIBCErrGet(), ERR_NOT_FOUND);
    EXPECT_STREQ(QLIBCErrGetFile(), "keys.cpp");
    EXPECT_EQ(QLIBCErrGetLine(), 42);

    QLIBC_ERR_SET(ERR_WRITE);
    // The macro records ERR_WRITE, whose value the test pins at 0x0B00.
    EXPECT_EQ(QLIBCErrGet(), 0x0B00);
    EXPECT_STREQ(QLIBCErrGetFile(), "errors_test.cpp");  // the base name, not a path
}

TEST_F(TempDir, ErrorLogSetAppendsTheTextVerbatimWithANewline) {
    const std::string log = dir_ + "/update.log";
    // The text is written as given, with no format expansion of %s or %d.
    ASSERT_EQ(QLIBCErrorLogSet(log.c_str(), "first 100%s %d"), 0);
    ASSERT_EQ(QLIBCErrorLogSet(log.c_str(), "second"), 0);
    EXPECT_EQ(Slurp(log), "first 100%s %d\nsecond\n");
}

TEST_F(TempDir, ErrorLogSetFailuresRecordTheirCodeAndCreateNothing) {
    const std::string log = dir_ + "/absent.log";
    // A null text is refused with ERR_BAD_PARAMETERS, and a null path is refused too. Neither call
    // creates the file.
    EXPECT_EQ(QLIBCErrorLogSet(log.c_str(), nullptr), -1);
    EXPECT_EQ(QLIBCErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(QLIBCErrorLogSet(nullptr, "x"), -1);
    EXPECT_FALSE(std::filesystem::exists(log));

    // A missing parent directory makes the open fail, recorded as ERR_OPEN.
    EXPECT_EQ(QLIBCErrorLogSet((dir_ + "/no/such/dir.log").c_str(), "x"), -1);
    EXPECT_EQ(QLIBCErrGet(), ERR_OPEN);
}

TEST_F(TempDir, ErrorLogSetOnAFullDiskIsAFailure) {
    // /dev/full takes the open but refuses the flushed bytes.
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    EXPECT_EQ(QLIBCErrorLogSet("/dev/full", "line"), -1);
    EXPECT_EQ(QLIBCErrGet(), ERR_WRITE);
}

TEST_F(TempDir, ErrorLogClearEmptiesOrCreatesAndIgnoresFailures) {
    const std::string log = dir_ + "/update.log";
    std::ofstream(log) << "old text\n";
    QLIBCErrorLogClear(log.c_str());
    EXPECT_EQ(Slurp(log), "");
    EXPECT_TRUE(std::filesystem::exists(log));

    const std::string fresh = dir_ + "/fresh.log";
    QLIBCErrorLogClear(fresh.c_str());
    EXPECT_TRUE(std::filesystem::exists(fresh));

    // The error state is reset so that the final check shows the failing clears recorded nothing.
    QLIBCErrSet(0, nullptr, 0);
    QLIBCErrorLogClear((dir_ + "/no/such/dir.log").c_str());
    QLIBCErrorLogClear(nullptr);
    EXPECT_EQ(QLIBCErrGet(), 0);
}

TEST(MResult, GrowsToTheNeedRoundedDownPlusEightAndFillsEveryItem) {
    MResult* r = QLIBCMResultAlloc();
    ASSERT_NE(r, nullptr);
    // A fresh record has 80 bytes and no items.
    EXPECT_EQ(r->cbSize, 80);
    EXPECT_EQ(r->nItems, 0);
    EXPECT_EQ(QLIBCMResultCoreErrorsGet(r), nullptr);
    EXPECT_EQ(QLIBCMResultCoreSuccess(r), 0);  // no items: no success

    // 16 + 4*16 = 80 fits; 16 + 4*17 = 84 does not: (84 & ~7) + 8 = 88; 19 items need 92: 96.
    struct Case { int items; int size; };
    // The {3, 96} case shows the record never shrinks: 3 items fit in the 96 bytes already held.
    for (const Case c : {Case{16, 80}, Case{17, 88}, Case{18, 88}, Case{19, 96}, Case{3, 96}}) {
        r = QLIBCMResultInit(r, c.items, ERR_OPEN);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->cbSize, c.size) << c.items << " items";
        EXPECT_EQ(r->nItems, c.items);
        for (int i = 0; i < c.items; ++i) EXPECT_EQ(QLIBCMResultCoreErrorsGet(r)[i], ERR_OPEN);
    }

    // With every item at 0 the record counts as a success. One failed item ends that, and index 2
    // is out of range for 2 items.
    r = QLIBCMResultInit(r, 2, 0);
    EXPECT_EQ(QLIBCMResultCoreSuccess(r), 1);
    EXPECT_EQ(QLIBCMResultSetCoreError(r, 1, ERR_WRITE), 0);
    EXPECT_EQ(QLIBCMResultCoreSuccess(r), 0);
    EXPECT_EQ(QLIBCMResultSetCoreError(r, 2, ERR_WRITE), -1);
    EXPECT_EQ(QLIBCErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(QLIBCMResultSetCoreError(r, -1, ERR_WRITE), -1);

    // The plugin flag is separate from the per-item codes.
    EXPECT_EQ(QLIBCMResultPluginSuccess(r), 1);
    EXPECT_EQ(QLIBCMResultSetPluginError(r), 0);
    EXPECT_EQ(QLIBCMResultPluginSuccess(r), 0);
    r = QLIBCMResultInit(r, 1, 0);  // init clears the flag
    EXPECT_EQ(QLIBCMResultPluginSuccess(r), 1);
    QLIBCMResultFree(r);
}

TEST(MResult, AbsentRecordIsLoggedWithTheConditionText) {
    BENCH_REQUIRE();
    bench::FakeAppliance appliance;
    // Runs the lambda inside the fake appliance and returns its value together with the log lines
    // it produced.
    const auto o = appliance.Call([] {
        return QLIBCMResultSetCoreError(nullptr, 0, 0) == -1 && QLIBCErrGet() == ERR_BAD_PARAMETERS &&
               QLIBCMResultInit(nullptr, 1, 0) == nullptr;
    });
    EXPECT_EQ(o.value, 1);
    ASSERT_FALSE(o.logs.empty());
    EXPECT_EQ(o.logs[0].priority, LOG_ERR);
    // rfind with position 0 tests whether the text starts with the prefix.
    EXPECT_EQ(o.logs[0].text.rfind("mresult.cpp:", 0), 0u) << o.LogText();
    // The expected text is kept exactly as the code logs it, spelling included.
    EXPECT_TRUE(o.Logged(" Invaild Argument (((void *)0) != pMResult)=[0]\n")) << o.LogText();
}

}  // namespace
