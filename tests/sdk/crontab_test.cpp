// Crontab schedules in a fake appliance: reading a job's line into a record,
// writing, replacing and removing it, and the cron daemon's reload.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/errors.h"
#include "sdk/crontab.h"
#include "tests/bench/bench.h"
#include "tests/sdk/log_mask.h"

namespace {

// Path of the crontab as seen by code running inside the appliance; tests outside reach the same
// file through the bench's WriteFile and ReadFile helpers.
constexpr const char* kCrontab = "/etc/crontab";
// Tab-separated minute, hour, day of month, month, weekday, user and command; it is the line
// written for the record Schedule(127, 3, 0, 3, 30, "/sbin/poweroff"), and reading it gives day
// mask 127 for a weekday of "*".
const std::string kPoweroffLine = "30\t3\t*\t*\t*\troot\t/sbin/poweroff";
// Hours 8 to 20 every 4 hours on weekdays 1 and 5: the mask is 2 + 32 = 34, and the hours 8, 12,
// 16 and 20 give a run count of 4.
const std::string kBackupLine = "0\t8-20/4\t*\t*\t1,5\troot\t/usr/bin/netbkp -t 1";

// Each logged line must be at LOG_ERR, so a right message at another priority still fails the
// test; the returned texts have their line numbers masked so they compare whole.
std::vector<std::string> ErrorLines(const bench::Outcome& o) {
    std::vector<std::string> lines;
    for (const auto& l : o.logs) {
        EXPECT_EQ(l.priority, LOG_ERR) << l.text;
        lines.push_back(MaskLine(l.text));
    }
    return lines;
}

// Every field not named here, runCount among them, stays zero from the value-initialisation.
QORVSCHEDULE Schedule(int mask, int first, int step, int last, int minute, const std::string& command) {
    QORVSCHEDULE s{};
    s.dayMask = mask;
    s.firstHour = first;
    s.hourStep = step;
    s.lastHour = last;
    s.minute = minute;
    // The "%s" format copies the command literally even if it holds '%'; snprintf cuts it to fit
    // the buffer and always ends it with a NUL.
    snprintf(s.command, sizeof s.command, "%s", command.c_str());
    return s;
}

// The record a child read, as "mask first step last minute runs|command".
std::string RecordText(const QORVSCHEDULE& s) {
    // For kBackupLine this gives "34 8 4 20 0 4|/usr/bin/netbkp -t 1": the five schedule fields,
    // the run count, then the command after the bar.
    return std::to_string(s.dayMask) + " " + std::to_string(s.firstHour) + " " + std::to_string(s.hourStep) + " " +
           std::to_string(s.lastHour) + " " + std::to_string(s.minute) + " " + std::to_string(s.runCount) + "|" +
           s.command;
}

// Runs QORVScheduleGet in the appliance; the record read lands in `record`.
bench::Outcome Get(const bench::FakeAppliance& appliance, const std::string& pattern, std::string& record,
                   int& code) {
    // The lambda runs in the appliance's child process, so the record and the error code can reach
    // the caller only through a file inside the appliance.
    const auto o = appliance.Call([&] {
        QORVSCHEDULE s{};
        const int r = QORVScheduleGet(pattern.c_str(), &s);
        FILE* out = fopen("/tmp/record", "w");
        // -100 cannot be confused with the -1, 0 and 1 that the read itself returns.
        if (out == nullptr) return -100;
        // The error code goes after the record, so the record stays whole even if its command
        // holds a newline: only the last newline separates the two.
        fprintf(out, "%s\n%d", RecordText(s).c_str(), QLIBCErrGet());
        fclose(out);
        return r;
    });
    const std::string text = appliance.ReadFile("/tmp/record");
    // rfind takes the last newline, which is the one written before the error code.
    const size_t nl = text.rfind('\n');
    record = text.substr(0, nl);
    code = std::stoi(text.substr(nl + 1));
    return o;
}

// Every case uses the pattern "root", the user field of each job line, so the case's crontab alone
// decides which line is read and what comes out.
TEST(CrontabRead, LinesAsTableOfCases) {
    BENCH_REQUIRE();
    struct Case {
        const char* what;
        std::string crontab;
        int result;
        std::string record;                // when the result is 1
        std::vector<std::string> messages;  // masked
    };
    const std::vector<Case> cases = {
        {"every day, one hour", "# jobs\n" + kPoweroffLine + "\n", 1, "127 3 0 3 30 1|/sbin/poweroff", {}},
        {"hour range with step, two days", kBackupLine + "\n", 1, "34 8 4 20 0 4|/usr/bin/netbkp -t 1", {}},
        {"blanks instead of tabs", "0  8-20/4 * *   1,5 root   /usr/bin/netbkp -t 1  \n", 1,
         "34 8 4 20 0 4|/usr/bin/netbkp -t 1", {}},
        {"first of two matching lines", kPoweroffLine + "\n15\t4\t*\t*\t*\troot\t/sbin/poweroff\n", 1,
         "127 3 0 3 30 1|/sbin/poweroff", {}},
        {"weekday 7 ignored", "0\t1\t*\t*\t1,7,5\troot\t/sbin/poweroff\n", 1, "34 1 0 1 0 1|/sbin/poweroff", {}},
        {"weekday 7 alone", "0\t1\t*\t*\t7\troot\t/sbin/poweroff\n", 1, "0 1 0 1 0 1|/sbin/poweroff", {}},
        {"weekday beyond 7 logged and ignored", "0\t1\t*\t*\t9,2\troot\t/sbin/poweroff\n", 1,
         "4 1 0 1 0 1|/sbin/poweroff", {"QORVScheduleGet(N): wday field exceeded. : 9"}},
        {"step that does not divide the range", "5\t1-23/5\t*\t*\t0\troot\t/sbin/poweroff\n", 1,
         "1 1 5 23 5 5|/sbin/poweroff", {}},
        {"one-hour range", "5\t6-6/2\t*\t*\t0\troot\t/sbin/poweroff\n", 1, "1 6 2 6 5 1|/sbin/poweroff", {}},
        {"range without step", "0\t1-5\t*\t*\t*\troot\t/sbin/poweroff\n", -1, "",
         {"QORVScheduleGet(N): hour field format error. : 1-5"}},
        {"every hour", "0\t*\t*\t*\t*\troot\t/sbin/poweroff\n", -1, "",
         {"QORVScheduleGet(N): hour field format error. : *"}},
        {"three digits", "0\t123\t*\t*\t*\troot\t/sbin/poweroff\n", -1, "",
         {"QORVScheduleGet(N): hour field format error. : 123"}},
        {"range with letters", "0\t1-x/2\t*\t*\t*\troot\t/sbin/poweroff\n", -1, "",
         {"QORVScheduleGet(N): hour field format error. : 1-x/2"}},
        {"hour 24", "0\t24\t*\t*\t*\troot\t/sbin/poweroff\n", -1, "", {"QORVScheduleGet(N): hour field exceeded. : "}},
        {"last hour 25", "0\t8-25/4\t*\t*\t*\troot\t/sbin/poweroff\n", -1, "",
         {"QORVScheduleGet(N): hour field exceeded. : "}},
        {"last hour below first", "0\t20-8/4\t*\t*\t*\troot\t/sbin/poweroff\n", -1, "",
         {"QORVScheduleGet(N): hour field exceeded. : "}},
        {"weekday range", "0\t1\t*\t*\t1-5\troot\t/sbin/poweroff\n", -1, "",
         {"QORVScheduleGet(N): wday field format error. : 1-5"}},
        {"weekday name", "0\t1\t*\t*\tmon\troot\t/sbin/poweroff\n", -1, "",
         {"QORVScheduleGet(N): wday field format error. : mon"}},
        {"minute not a number", "*/5\t1\t*\t*\t*\troot\t/sbin/poweroff\n", -1, "",
         {"QORVScheduleGet(N): wday or hours field from /etc/crontab is empty "}},
        {"day of month set", "0\t1\t15\t*\t*\troot\t/sbin/poweroff\n", -1, "",
         {"QORVScheduleGet(N): wday or hours field from /etc/crontab is empty "}},
        {"fields missing", "0\t1\troot\t/sbin/poweroff\n", -1, "",
         {"QORVScheduleGet(N): wday or hours field from /etc/crontab is empty "}},
        {"weekday field of 20 characters", "0\t1\t*\t*\t1,1,1,1,1,1,1,1,1,12\troot\t/sbin/poweroff\n", -1, "",
         {"QORVScheduleGet(N): wday or hours field from /etc/crontab is too long "}},
        {"weekday field of 19 characters", "0\t1\t*\t*\t1,1,1,1,1,1,1,1,1,1\troot\t/sbin/poweroff\n", 1,
         "2 1 0 1 0 1|/sbin/poweroff", {}},
        {"hour field of 20 characters", "0\t000000000001-2/00001\t*\t*\t*\troot\t/sbin/poweroff\n", -1, "",
         {"QORVScheduleGet(N): wday or hours field from /etc/crontab is too long "}},
        {"comment lines never match", "#" + kPoweroffLine + "\n", 0, "", {}},
        {"line of 1024 bytes", "0\t1\t*\t*\t*\troot\t/sbin/poweroff " + std::string(1000, 'x') + "\n", -1, "",
         {"QORVScheduleGet(N): fail to get schedule line from /etc/crontab"}},
    };
    // One appliance serves all cases; each case overwrites the crontab and the record file, so
    // nothing carries over from the case before.
    bench::FakeAppliance appliance;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        appliance.WriteFile(kCrontab, c.crontab);
        std::string record;
        int code = 0;
        // Day 7 in the table adds no bit: "1,7,5" gives 2 + 32 = 34, while 9 is logged and
        // dropped, so "9,2" gives only 4.
        const auto o = Get(appliance, "root", record, code);
        ASSERT_TRUE(o.exited) << o.err;
        EXPECT_EQ(o.value, c.result);
        // The record is compared only after a successful read; after a failure its contents are
        // not part of the contract.
        if (c.result == 1) {
            EXPECT_EQ(record, c.record);
        }
        // A result of 0 means no line matched, and the only sign of that is ERR_NOT_FOUND in the
        // error code.
        if (c.result == 0) {
            EXPECT_EQ(code, ERR_NOT_FOUND);
        }
        // Cases without messages expect an empty list, so any unexpected log line fails them as
        // well.
        EXPECT_EQ(ErrorLines(o), c.messages) << o.LogText();
        // Reading must never change the crontab, whatever the outcome.
        EXPECT_EQ(appliance.ReadFile(kCrontab), c.crontab);
    }
}

TEST(CrontabRead, BadArgumentsAndMissingCrontab) {
    BENCH_REQUIRE();
    bench::FakeAppliance appliance;
    // Each refused call must fail with ERR_BAD_PARAMETERS; clearing the error code after each one
    // makes sure the next check sees a code set by its own call.
    const auto o = appliance.Call([] {
        QORVSCHEDULE s{};
        if (QORVScheduleGet(nullptr, &s) != -1 || QLIBCErrGet() != ERR_BAD_PARAMETERS) return 1;
        QLIBCErrSet(0, nullptr, 0);
        if (QORVScheduleGet("x", nullptr) != -1 || QLIBCErrGet() != ERR_BAD_PARAMETERS) return 2;
        QLIBCErrSet(0, nullptr, 0);
        // An empty pattern would match the first job of any crontab.
        if (QORVScheduleGet("", &s) != -1 || QLIBCErrGet() != ERR_BAD_PARAMETERS) return 3;
        // No crontab was written in this appliance, so this read must fail; the bad-argument calls
        // before it log nothing, since exactly one message is expected.
        return QORVScheduleGet("/sbin/poweroff", &s);
    });
    EXPECT_EQ(o.value, -1);
    EXPECT_EQ(ErrorLines(o), std::vector<std::string>{"QORVScheduleGet(N): fail to get schedule line from /etc/crontab"});
}

// A written line reads back as the schedule that wrote it.
TEST(CrontabWrite, WrittenLinesReadBack) {
    // The case "1 1 5 23 5 5" in the read table shows the run count: hours 1, 6, 11, 16 and 21 are
    // five runs, and the last hour stays 23 even though no run falls on it.
    BENCH_REQUIRE();
    struct Case {
        QORVSCHEDULE schedule;
        std::string line;
        std::string readBack;
    };
    // With 0x7e the days are 1 to 6, and hours 0 to 23 with step 23 run at 0 and 23, so the
    // read-back run count is 2.
    const std::vector<Case> cases = {
        {Schedule(127, 3, 0, 3, 30, "/sbin/poweroff"), kPoweroffLine, "127 3 0 3 30 1|/sbin/poweroff"},
        {Schedule(34, 8, 4, 20, 0, "/usr/bin/netbkp -t 1"), kBackupLine, "34 8 4 20 0 4|/usr/bin/netbkp -t 1"},
        // A step over a single hour is written as that hour.
        {Schedule(1, 5, 3, 5, 59, "/sbin/poweroff"), "59\t5\t*\t*\t0\troot\t/sbin/poweroff",
         "1 5 0 5 59 1|/sbin/poweroff"},
        {Schedule(0x7e, 0, 23, 23, 0, "/sbin/poweroff"), "0\t0-23/23\t*\t*\t1,2,3,4,5,6\troot\t/sbin/poweroff",
         "126 0 23 23 0 2|/sbin/poweroff"},
        // Bits above Saturday are not days.
        {Schedule(0xff, 1, 0, 1, 0, "/sbin/poweroff"), "0\t1\t*\t*\t0,1,2,3,4,5,6\troot\t/sbin/poweroff",
         "127 1 0 1 0 1|/sbin/poweroff"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // A fresh appliance per case, with one line already present, shows that adding keeps
        // existing content and appends after it.
        bench::FakeAppliance appliance;
        appliance.WriteFile(kCrontab, "SHELL=/bin/sh\n");
        // The second argument 1 asks for the line to be appended, as the add cases below show.
        const auto o = appliance.Call([&] { return QORVScheduleSet(&c.schedule, 1); });
        EXPECT_EQ(o.value, 0);
        // A valid record must be written without any log line.
        EXPECT_TRUE(o.logs.empty()) << o.LogText();
        EXPECT_EQ(appliance.ReadFile(kCrontab), "SHELL=/bin/sh\n" + c.line + "\n");
        std::string record;
        int code = 0;
        // The command serves as the search pattern, so the line just written must be found by its
        // own command text.
        EXPECT_EQ(Get(appliance, c.schedule.command, record, code).value, 1);
        EXPECT_EQ(record, c.readBack);
    }
}

// add 1 always appends; add 0 replaces the first line holding the command in place, or appends if
// none does; refused records leave the file untouched.
TEST(CrontabWrite, AddReplaceAndRefuseAsTableOfCases) {
    BENCH_REQUIRE();
    // "other" ends with a newline, so before + line concatenations build whole files line by line.
    const std::string other = "0\t2\t*\t*\t*\troot\t/usr/bin/other\n";
    // This job line holds the command and is too long for the replace path, which therefore fails
    // and leaves the file as it was.
    const std::string longJob = "0\t4\t*\t*\t*\troot\t/sbin/poweroff " + std::string(100, 'y') + "\n";
    struct Case {
        const char* what;
        QORVSCHEDULE schedule;
        int add;
        std::string before, after;
        int result;
        std::vector<std::string> messages;
    };
    // This record writes exactly kPoweroffLine.
    const QORVSCHEDULE poweroff = Schedule(127, 3, 0, 3, 30, "/sbin/poweroff");
    // The refusal messages give firstHour, minute, hourStep, lastHour and the command in that
    // order: Schedule(1, 1, 0, 1, 60, ...) is logged as "1,60,0,1,".
    const std::vector<Case> cases = {
        {"add appends even when the job has a line", poweroff, 1, other + "0\t1\t*\t*\t*\troot\t/sbin/poweroff\n",
         other + "0\t1\t*\t*\t*\troot\t/sbin/poweroff\n" + kPoweroffLine + "\n", 0, {}},
        {"add to a last line without newline", poweroff, 1, "0\t2\t*\t*\t*\troot\t/usr/bin/other",
         other + kPoweroffLine + "\n", 0, {}},
        {"replace the line holding the command in place", poweroff, 0,
         other + "0\t1\t*\t*\t*\troot\t/sbin/poweroff\n" + other, other + kPoweroffLine + "\n" + other, 0, {}},
        {"replace appends when no line holds the command", poweroff, 0, other, other + kPoweroffLine + "\n", 0, {}},
        {"a commented-out job is not replaced", poweroff, 0, "#" + kPoweroffLine + "\n",
         "#" + kPoweroffLine + "\n" + kPoweroffLine + "\n", 0, {}},
        {"replacing a line of 128 characters fails", poweroff, 0, other + longJob, other + longJob, -1,
         {"crontab.cpp (N) Failed to get line in crontab (0x100)",
          "QORVScheduleSetNoHup(N): fail to set the schedule to /etc/crontab"}},
        {"last hour below first", Schedule(127, 10, 0, 5, 0, "/sbin/poweroff"), 1, other, other, -1,
         {"QORVScheduleSet(N): time or command error 10,0,0,5,/sbin/poweroff"}},
        {"no day", Schedule(0x80, 1, 0, 1, 0, "/sbin/poweroff"), 0, other, other, -1,
         {"QORVScheduleSet(N): time or command error 1,0,0,1,/sbin/poweroff"}},
        {"hour 24", Schedule(1, 24, 0, 24, 0, "/sbin/poweroff"), 0, other, other, -1,
         {"QORVScheduleSet(N): time or command error 24,0,0,24,/sbin/poweroff"}},
        {"negative first hour", Schedule(1, -1, 0, 1, 0, "/sbin/poweroff"), 0, other, other, -1,
         {"QORVScheduleSet(N): time or command error -1,0,0,1,/sbin/poweroff"}},
        {"step 24", Schedule(1, 1, 24, 2, 0, "/sbin/poweroff"), 0, other, other, -1,
         {"QORVScheduleSet(N): time or command error 1,0,24,2,/sbin/poweroff"}},
        {"minute 60", Schedule(1, 1, 0, 1, 60, "/sbin/poweroff"), 0, other, other, -1,
         {"QORVScheduleSet(N): time or command error 1,60,0,1,/sbin/poweroff"}},
        // An empty command is in every line: it would replace the first job.
        {"empty command", Schedule(1, 1, 0, 1, 0, ""), 0, other, other, -1,
         {"QORVScheduleSet(N): time or command error 1,0,0,1,"}},
        {"command with a line break", Schedule(1, 1, 0, 1, 0, "/bin/true\n* * * * * root /bin/evil"), 1, other,
         other, -1, {"QORVScheduleSet(N): time or command error 1,0,0,1,/bin/true\n* * * * * root /bin/evil"}},
        {"line longer than 1023 characters", Schedule(1, 1, 0, 1, 0, std::string(1009, 'z')), 1, other, other, -1,
         {"QORVScheduleSet(N): time or command error 1,0,0,1," + std::string(1009, 'z')}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bench::FakeAppliance appliance;
        appliance.WriteFile(kCrontab, c.before);
        // Any -1 whose error code is neither ERR_BAD_PARAMETERS nor ERR_BUFFER_TOO_SMALL becomes
        // -2, so a failure with an unexpected code shows up as a wrong result.
        const auto o = appliance.Call([&] {
            const int r = QORVScheduleSet(&c.schedule, c.add);
            return r == -1 && QLIBCErrGet() != ERR_BAD_PARAMETERS && QLIBCErrGet() != ERR_BUFFER_TOO_SMALL ? -2 : r;
        });
        // If the child did not exit normally, the other checks would read a meaningless outcome,
        // so the case stops here.
        ASSERT_TRUE(o.exited) << o.err;
        EXPECT_EQ(o.value, c.result);
        EXPECT_EQ(ErrorLines(o), c.messages) << o.LogText();
        // Every case states the whole file afterwards; for each refusal it equals the file before.
        EXPECT_EQ(appliance.ReadFile(kCrontab), c.after);
    }
}

// The crontab gets mode 0600 and owner 12:34 first; replacing the line must keep all three, and
// afterwards /etc must hold nothing but the crontab.
TEST(CrontabWrite, ReplacementKeepsOwnerAndModeAndLeavesNoTemporaryFile) {
    BENCH_REQUIRE();
    bench::FakeAppliance appliance;
    appliance.WriteFile(kCrontab, "0\t1\t*\t*\t*\troot\t/sbin/poweroff\n", 0600);
    // Giving the file to other user and group ids needs privilege; the ASSERT stops the test if it
    // could not be done.
    ASSERT_EQ(chown(appliance.Path(kCrontab).c_str(), 12, 34), 0);
    const QORVSCHEDULE s = Schedule(127, 3, 0, 3, 30, "/sbin/poweroff");
    // The NoHup variant is used so that no reload command runs in this test.
    EXPECT_EQ(appliance.Call([&] { return QORVScheduleSetNoHup(&s, 0); }).value, 0);
    EXPECT_EQ(appliance.ReadFile(kCrontab), kPoweroffLine + "\n");
    struct stat st {};
    ASSERT_EQ(stat(appliance.Path(kCrontab).c_str(), &st), 0);
    // Masking with 07777 compares the permission and special bits only, without the file-type
    // bits.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 12u);
    EXPECT_EQ(st.st_gid, 34u);
    // ls -A also lists hidden names, so a leftover temporary file of either kind makes the count
    // differ from 1.
    EXPECT_EQ(bench::HostShell("test $(ls -A '" + appliance.Path("/etc") + "' | wc -l) -eq 1"), 0)
        << "files left in /etc";
}

// Both entry points refuse a null record, and each message names the function that was called.
TEST(CrontabWrite, AbsentRecordNamesTheCaller) {
    BENCH_REQUIRE();
    bench::FakeAppliance appliance;
    const auto o = appliance.Call([] {
        const int a = QORVScheduleSet(nullptr, 1);
        const int b = QORVScheduleSetNoHup(nullptr, 0);
        // Only the error code left by the last call is checked.
        return a == -1 && b == -1 && QLIBCErrGet() == ERR_BAD_PARAMETERS ? 0 : 1;
    });
    EXPECT_EQ(o.value, 0);
    EXPECT_EQ(ErrorLines(o), (std::vector<std::string>{"QORVScheduleSet(N): PQORVSCHEDULE is NULL",
                                                        "QORVScheduleSetNoHup(N): PQORVSCHEDULE is NULL"}));
}

// A remove changes at most the first line holding the pattern; commented-out lines are not
// removed, and a last line without a newline is kept as it is.
TEST(CrontabRemove, RemovesTheFirstJobLineOnly) {
    BENCH_REQUIRE();
    struct Case {
        const char* what;
        const char* pattern;
        std::string before, after;
        int result;
    };
    const std::vector<Case> cases = {
        {"first matching line", "/sbin/poweroff", "a\n" + kPoweroffLine + "\n" + kPoweroffLine + "\nb\n",
         "a\n" + kPoweroffLine + "\nb\n", 0},
        {"absent command changes nothing", "/sbin/reboot", "a\n#/sbin/reboot\n" + kPoweroffLine,
         "a\n#/sbin/reboot\n" + kPoweroffLine, 0},
        {"empty pattern refused", "", "a\n" + kPoweroffLine + "\n", "a\n" + kPoweroffLine + "\n", -1},
    };
    // Each case gets a fresh appliance, so the results depend on its own crontab only.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bench::FakeAppliance appliance;
        appliance.WriteFile(kCrontab, c.before);
        const auto o = appliance.Call([&] { return QORVScheduleRemove(c.pattern); });
        EXPECT_EQ(o.value, c.result);
        EXPECT_EQ(appliance.ReadFile(kCrontab), c.after);
        // Only a successful remove must be free of log lines; the refused empty pattern may log.
        if (c.result == 0) {
            EXPECT_TRUE(o.logs.empty()) << o.LogText();
        }
    }
    // The null-pattern check needs no crontab: it must fail with ERR_BAD_PARAMETERS before any
    // file is touched.
    bench::FakeAppliance appliance;
    // The lambda returns a bool, so a return value of 1 means both conditions held.
    const auto o = appliance.Call([] { return QORVScheduleRemove(nullptr) == -1 && QLIBCErrGet() == ERR_BAD_PARAMETERS; });
    EXPECT_EQ(o.value, 1);
}

// The calls below show the rules: the first line holding the pattern is replaced in place, a
// missing one is appended, and a null new line removes it.
TEST(CrontabUpdate, LineEditsAndArguments) {
    BENCH_REQUIRE();
    bench::FakeAppliance appliance;
    appliance.WriteFile(kCrontab, "a\nb job\nc\n");
    // "b job" holds "job", so it is replaced in place and the lines around it stay.
    EXPECT_EQ(appliance.Call([] { return QORVUpdateCrontab("job", "new job", 0); }).value, 0);
    EXPECT_EQ(appliance.ReadFile(kCrontab), "a\nnew job\nc\n");
    EXPECT_EQ(appliance.Call([] { return QORVUpdateCrontab("other", "other job", 0); }).value, 0);
    EXPECT_EQ(appliance.ReadFile(kCrontab), "a\nnew job\nc\nother job\n");
    // Only "new job", the first line holding "job", goes; "other job" also holds it but stays.
    EXPECT_EQ(appliance.Call([] { return QORVUpdateCrontab("job", nullptr, 0); }).value, 0);
    EXPECT_EQ(appliance.ReadFile(kCrontab), "a\nc\nother job\n");
    const auto o = appliance.Call([] {
        // A null or empty pattern and a new line holding '\n' or '\r' must all be refused; the
        // crontab afterwards shows that none of them wrote anything.
        const bool refused = QORVUpdateCrontab(nullptr, "x", 0) == -1 && QORVUpdateCrontab("", nullptr, 0) == -1 &&
                             QORVUpdateCrontab("c", "x\ny", 0) == -1 && QORVUpdateCrontab("c", "x\r", 0) == -1;
        return refused && QLIBCErrGet() == ERR_BAD_PARAMETERS ? 0 : 1;
    });
    EXPECT_EQ(o.value, 0);
    EXPECT_EQ(appliance.ReadFile(kCrontab), "a\nc\nother job\n");
}

// With the crontab a directory, all three kinds of change fail, and each logs its own two messages
// in the order of the calls.
TEST(CrontabUpdate, CrontabThatIsADirectoryFailsWithMessages) {
    BENCH_REQUIRE();
    bench::FakeAppliance appliance;
    // MakeDir is given the crontab's path, so the crontab itself is a directory.
    appliance.MakeDir(kCrontab);
    const auto o = appliance.Call([] {
        const int set = QORVUpdateCrontab("job", "new job", 0);
        const int add = [] {
            const QORVSCHEDULE s = Schedule(1, 1, 0, 1, 0, "/sbin/poweroff");
            return QORVScheduleSetNoHup(&s, 1);
        }();
        const int remove = QORVUpdateCrontab("job", nullptr, 0);
        return set == -1 && add == -1 && remove == -1 ? 0 : 1;
    });
    EXPECT_EQ(o.value, 0);
    // The update and the remove both reach the directory check first, so their first message is
    // the same.
    const std::string core = "rewrite.cpp:N /etc/crontab is a directory";
    EXPECT_EQ(ErrorLines(o), (std::vector<std::string>{core, "crontab.cpp (N) Failed to get line in crontab (0x900)",
                                                        // adding opens for reading and writing first
                                                        "rewrite.cpp:N Failed to open /etc/crontab, errno=Is a directory",
                                                        "crontab.cpp (N) Failed to add line in crontab (0x900)",
                                                        core, "crontab.cpp (N) Failed to remove line in crontab (0x900)"}));
}

// The reload goes through /bin/kill; a recording fake stands in for it.
class CronReload : public ::testing::Test {
protected:
    // The crontab starts empty in every test of this fixture, so each test sets up only the kill
    // tool and the pid file.
    void SetUp() override {
        BENCH_REQUIRE();
        appliance_ = std::make_unique<bench::FakeAppliance>();
        appliance_->WriteFile(kCrontab, "");
        // The applet link goes first, or the fake would be written into busybox.
        appliance_->Remove("/bin/kill");
    }
    // Only calls of /bin/kill are kept; other tools the appliance records are not reload commands.
    std::vector<std::string> Kills() const {
        std::vector<std::string> kills;
        for (const auto& call : appliance_->ToolCalls())
            if (call.starts_with("/bin/kill")) kills.push_back(call);
        return kills;
    }
    std::unique_ptr<bench::FakeAppliance> appliance_;
};

// Each call's result must be 0: first without a pid file, then with a directory in its place, then
// with a pid file but no reload asked for, and finally three calls that ask for one.
TEST_F(CronReload, OnlySetRemoveAndAskedUpdatesReloadAndOnlyWithThePidFile) {
    auto& a = *appliance_;
    a.AddTool("/bin/kill", "exit 0");
    const QORVSCHEDULE s = Schedule(127, 3, 0, 3, 30, "/sbin/poweroff");
    // No pid file: no reload command at all.
    EXPECT_EQ(a.Call([&] { return QORVScheduleSet(&s, 1) + QORVScheduleRemove("/sbin/poweroff"); }).value, 0);
    EXPECT_TRUE(Kills().empty());
    // A pid file that is not a regular file counts as none.
    a.MakeDir("/var/run/crond.pid");
    // The directory sits where the pid file goes.
    EXPECT_EQ(a.Call([&] { return QORVScheduleSet(&s, 1); }).value, 0);
    EXPECT_TRUE(Kills().empty());
    a.Remove("/var/run/crond.pid");
    a.WriteFile("/var/run/crond.pid", "4242\n");
    const auto o = a.Call([&] {
        // SetNoHup and updates with reload 0 or 2 must not reload; the update with "x" appends the
        // line "x", since no line holds it yet.
        return QORVScheduleSetNoHup(&s, 0) + QORVUpdateCrontab("x", nullptr, 0) + QORVUpdateCrontab("x", "x", 2);
    });
    EXPECT_EQ(o.value, 0);
    EXPECT_TRUE(Kills().empty()) << "no reload was asked for";
    EXPECT_EQ(a.Call([&] { return QORVScheduleSet(&s, 0); }).value, 0);
    // The pid is read from the file without its newline and passed to kill -HUP.
    EXPECT_EQ(Kills(), std::vector<std::string>{"/bin/kill -HUP 4242"});
    EXPECT_EQ(a.Call([] { return QORVScheduleRemove("/sbin/poweroff"); }).value, 0);
    // The update with reload 1 replaces the line "x" with "y x"; by now the remove has taken the
    // poweroff line out, so only "y x" is left.
    EXPECT_EQ(a.Call([] { return QORVUpdateCrontab("x", "y x", 1); }).value, 0);
    // The Set, the Remove and the update with reload 1 gave one kill each.
    EXPECT_EQ(Kills().size(), 3u);
    EXPECT_EQ(a.ReadFile(kCrontab), "y x\n");
}

// A kill that fails is logged once, while the crontab change stays in place and the call still
// returns 0.
TEST_F(CronReload, FailedReloadIsLoggedAndTheCallSucceeds) {
    auto& a = *appliance_;
    a.AddTool("/bin/kill", "exit 1");
    a.WriteFile("/var/run/crond.pid", "4242\n");
    const QORVSCHEDULE s = Schedule(127, 3, 0, 3, 30, "/sbin/poweroff");
    const auto o = a.Call([&] { return QORVScheduleSet(&s, 1); });
    EXPECT_EQ(o.value, 0);
    EXPECT_EQ(ErrorLines(o), std::vector<std::string>{"crontab.cpp (N) Failed to hup crond"});
    // The line was written even though the reload failed.
    EXPECT_EQ(a.ReadFile(kCrontab), kPoweroffLine + "\n");
}

// The real kill applet is linked here, and a forked child stands in for the daemon, its pid
// written into the pid file.
TEST_F(CronReload, HupReachesTheProcessNamedInThePidFile) {
    auto& a = *appliance_;
    a.LinkApplet("/bin/kill");
    const pid_t daemon = fork();
    ASSERT_GE(daemon, 0);
    if (daemon == 0) {
        // The child's signal handling may be inherited; restoring the default makes SIGHUP end the
        // child, so dying by that signal proves it arrived.
        signal(SIGHUP, SIG_DFL);
        // pause returns after any caught signal, so the loop keeps the child alive until a signal
        // ends it.
        for (;;) pause();
    }
    a.WriteFile("/var/run/crond.pid", std::to_string(daemon) + "\n");
    const QORVSCHEDULE s = Schedule(127, 3, 0, 3, 30, "/sbin/poweroff");
    const auto o = a.Call([&] { return QORVScheduleSet(&s, 1); });
    EXPECT_EQ(o.value, 0);
    EXPECT_TRUE(o.logs.empty()) << o.LogText();
    int status = 0;
    pid_t done = 0;
    // The child is polled for up to 200 times 10 ms, about two seconds.
    for (int i = 0; i < 200 && done == 0; ++i) {
        done = waitpid(daemon, &status, WNOHANG);
        if (done == 0) usleep(10000);
    }
    // On timeout the child is killed and reaped so that no process outlives the test.
    if (done == 0) {
        kill(daemon, SIGKILL);
        waitpid(daemon, &status, 0);
        FAIL() << "the daemon got no signal";
    }
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGHUP);
}

}  // namespace
