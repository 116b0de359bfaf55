// Platform name, byte order and alignment of the running system, of an old
// system's records and of a platform name, and the log database paths.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.h"
#include "sdk/platform.h"
#include "tests/bench/bench.h"
#include "tests/sdk/log_mask.h"

namespace {

// Root of an old system's tree; RunRecordCases puts each record under it, for example
// "/mnt/old/.system_info/endian", the path the expected messages name.
constexpr const char* kOld = "/mnt/old";

// Every log line must come at LOG_ERR priority. Each line passes through MaskLine before
// comparison, and the expected strings are written in that form, as "platform.cpp:N".
std::vector<std::string> Messages(const bench::Outcome& o) {
    std::vector<std::string> lines;
    for (const auto& l : o.logs) {
        EXPECT_EQ(l.priority, LOG_ERR) << l.text;
        lines.push_back(MaskLine(l.text));
    }
    return lines;
}

// Runs `fn` in the appliance; its text result lands in `text`.
bench::Outcome CallText(const bench::FakeAppliance& a, const std::function<int(char*, int)>& fn, int size,
                        std::string& text) {
    // Removing the output first means that if this call never writes its result, no text from an
    // earlier case can be read back as this one's.
    a.Remove("/tmp/out");
    const auto o = a.Call([&] {
        // The buffer is filled with '#' so bytes the function leaves alone stay visible. fputs
        // stops at the first NUL, so `text` is whatever came before the terminator. For example,
        // size 4 and platform "ppc853x" give "ppc".
        std::string buf(static_cast<size_t>(size), '#');
        const int r = fn(buf.data(), size);
        FILE* out = fopen("/tmp/out", "w");
        // -100 lies outside the function results the tests expect, so failing to open the output
        // file cannot pass for a real result.
        if (out == nullptr) return -100;
        fputs(buf.c_str(), out);
        fclose(out);
        return r;
    });
    text = a.ReadFile("/tmp/out");
    return o;
}

TEST(SystemPlatformGet, PlatformOfTheUniqueValue) {
    BENCH_REQUIRE();
    struct Case {
        std::string conf;
        int size;
        int result;
        std::string platform;
        std::vector<std::string> messages;
    };
    // The platform is the field between the first and second underscore of the unique value.
    // Quotes and spaces around the value are dropped. "qorv_x86" has no second underscore and is
    // refused. An empty field gives "". A field longer than the buffer is cut to size minus one,
    // as in "ppc" from "ppc853x" with size 4. The errno codes come from the key-value reader: a
    // missing key or a value too long to read.
    const std::vector<Case> cases = {
        {"unique=\"qorv_x86_qvx412\"\n", 32, 0, "x86", {}},
        {"model=1\nunique = qorv_88f6281_qvx110 \n", 32, 0, "88f6281", {}},
        {"unique=qorv_x86_qvx412_extra\n", 32, 0, "x86", {}},
        {"unique=qorv_ppc853x_q\n", 4, 0, "ppc", {}},
        {"unique=qorv__q\n", 4, 0, "", {}},
        {"unique=qorv_x86\n", 32, -1, "", {"platform.cpp:N failed to parse platform from unique: [qorv_x86]"}},
        {"unique=qorvx86\n", 32, -1, "", {"platform.cpp:N failed to parse platform from unique: [qorvx86]"}},
        {"other=1\n", 32, -1, "",
         {"platform.cpp:N failed to get unique from /etc.defaults/qorvinfo.conf errno=[0x2000 keyvalue.cpp:N]"}},
        {"unique=qorv_" + std::string(60, 'x') + "_q\n", 32, -1, "",
         {"platform.cpp:N failed to get unique from /etc.defaults/qorvinfo.conf errno=[0x0100 keyvalue.cpp:N]"}},
    };
    bench::FakeAppliance a;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.conf);
        a.WriteFile("/etc.defaults/qorvinfo.conf", c.conf);
        std::string text;
        const auto o = CallText(
            a, [](char* buf, int size) { return SystemPlatformGet("/etc.defaults/qorvinfo.conf", buf, size); },
            c.size, text);
        EXPECT_EQ(o.value, c.result);
        if (c.result == 0) {
            EXPECT_EQ(text, c.platform);
        }
        EXPECT_EQ(Messages(o), c.messages) << o.LogText();
    }
    // A null path, a null buffer and a zero size are each expected to give -1 without logging, so
    // the three calls add up to -3.
    const auto o = a.Call([] {
        char buf[8];
        return SystemPlatformGet(nullptr, buf, 8) + SystemPlatformGet("/etc.defaults/qorvinfo.conf", nullptr, 8) +
               SystemPlatformGet("/etc.defaults/qorvinfo.conf", buf, 0);
    });
    EXPECT_EQ(o.value, -3);
    EXPECT_TRUE(o.logs.empty()) << o.LogText();
}

// One case for a record-then-table lookup: the record file's contents (if any), the platform name
// passed in, the expected return value, and the expected masked error lines.
struct RecordCase {
    const char* what;
    std::optional<std::string> record;  // absent: no record file
    const char* platform;               // nullptr: none given
    int result;
    std::vector<std::string> messages;
};

// All cases share one appliance, so the record file is removed before each case. Each call passes
// kOld as the root along with the case's platform.
void RunRecordCases(const char* name, const std::vector<RecordCase>& cases,
                    const std::function<int(const char*, const char*)>& fn) {
    bench::FakeAppliance a;
    const std::string path = std::string(kOld) + "/.system_info/" + name;
    for (const RecordCase& c : cases) {
        SCOPED_TRACE(c.what);
        a.Remove(path);
        if (c.record) a.WriteFile(path, *c.record);
        const auto o = a.Call([&] { return fn(kOld, c.platform); });
        EXPECT_EQ(o.value, c.result);
        EXPECT_EQ(Messages(o), c.messages) << o.LogText();
    }
}

TEST(SystemEndianGet, RecordThenPlatformTable) {
    BENCH_REQUIRE();
    const std::string missing = "platform.cpp:N [/mnt/old/.system_info/endian] doesn't exist, check model name for endian";
    // Only the first line of the record counts, with its newline dropped. "big" gives 1 and
    // "little" gives 2, matched exactly and case-sensitively, so "Big" or "big " is logged as
    // unknown. An unknown, empty or missing record falls back to the platform table: ppc853x,
    // powerpc and powerpc-e500 give 1; x86 and 88f6281 give 2. With no platform the result is -1.
    RunRecordCases("endian",
                   {
                       {"big", "big", nullptr, 1, {}},
                       {"big with line feed", "big\nlittle\n", "x86", 1, {}},
                       {"little over the table", "little\n", "ppc853x", 2, {}},
                       {"upper case is unknown", "Big\n", nullptr, -1, {"platform.cpp:N unknown endian word [Big]"}},
                       {"unknown word falls back to the table", "Big\n", "ppc853x", 1,
                        {"platform.cpp:N unknown endian word [Big]"}},
                       {"trailing blank is unknown", "big \n", "x86", 2, {"platform.cpp:N unknown endian word [big ]"}},
                       {"empty record", "", "powerpc", 1,
                        {"platform.cpp:N failed to fgets contents from [/mnt/old/.system_info/endian], errno=Success"}},
                       {"no record, no platform", std::nullopt, nullptr, -1, {missing}},
                       {"no record, little platform", std::nullopt, "88f6281", 2, {missing}},
                       {"no record, big platform", std::nullopt, "powerpc-e500", 1, {missing}},
                   },
                   SystemEndianGet);
    bench::FakeAppliance a;
    a.MakeDir("/mnt/old/.system_info/endian");
    // With a null root no record is read and the platform decides; with no platform either, 2 is
    // expected. A directory as the record fails at fgets and, with no platform, gives -1. A root
    // that makes too long a path fails at open and still falls back to "ppc".
    const auto o = a.Call([] {
        const int none = SystemEndianGet(nullptr, nullptr);
        const int ppc = SystemEndianGet(nullptr, "ppc");
        const int x86 = SystemEndianGet(nullptr, "x86");
        const int dir = SystemEndianGet("/mnt/old", nullptr);
        const int longRoot = SystemEndianGet(("/" + std::string(120, 'r')).c_str(), "ppc");
        // The five results are folded into 0 or 1 so one value covers them all, while the logs of
        // every call are still checked.
        return none == 2 && ppc == 1 && x86 == 2 && dir == -1 && longRoot == 1 ? 0 : 1;
    });
    EXPECT_EQ(o.value, 0);
    EXPECT_EQ(Messages(o),
              (std::vector<std::string>{
                  "platform.cpp:N failed to fgets contents from [/mnt/old/.system_info/endian], errno=Is a directory",
                  "platform.cpp:N failed to open [/" + std::string(120, 'r') +
                      "/.system_info/endian], errno=File name too long"}));
}

TEST(SystemMaxAlignGet, RecordThenPlatformTable) {
    BENCH_REQUIRE();
    const std::string missing =
        "platform.cpp:N [/mnt/old/.system_info/pgsql_alignment] doesn't exist, check model name for alignment";
    // A record number is used when it is 0 or more, so 0 counts but -1 falls back to the table.
    // With no platform, -1 comes back without a message. Text logs "unknown alignment". The table
    // gives 8 for 88f6281 and 88f6282 and 4 for other names. The match is exact, so the prefix
    // "88f62" gets 4.
    RunRecordCases("pgsql_alignment",
                   {
                       {"eight", "8\n", nullptr, 8, {}},
                       {"record over the table", "4", "88f6281", 4, {}},
                       {"zero counts", "0\n", "ppc", 0, {}},
                       {"minus one does not count", "-1\n", "88f6281", 8, {}},
                       {"minus one and no platform", "-1\n", nullptr, -1, {}},
                       {"text does not count", "eight\n", "88f6282", 8, {"platform.cpp:N unknown alignment [eight]"}},
                       {"no record, listed platform", std::nullopt, "88f6281", 8, {missing}},
                       {"no record, other platform", std::nullopt, "x86", 4, {missing}},
                       {"no record, prefix of an entry is not enough", std::nullopt, "88f62", 4, {missing}},
                       {"no record, no platform", std::nullopt, nullptr, -1, {missing}},
                   },
                   SystemMaxAlignGet);
}

TEST(SystemMaxAlignGet, RunningSystemAsksTheDatabaseTool) {
    BENCH_REQUIRE();
    struct Case {
        const char* body;  // nullptr: no tool
        int result;
        std::vector<std::string> messages;
    };
    const std::string cmd = "/usr/qorv/pgsql/bin/pg_controldata --dump-alignment";
    // With a null root and no platform the database tool's output is read. Only its first line
    // counts, so "echo 8; echo 4" gives 8, and "printf 4" without a newline still gives 4. No
    // output at all, whether from "exit 1" or from a missing tool, fails at fgets with
    // errno=Success.
    const std::vector<Case> cases = {
        {"echo 8; echo 4", 8, {}},
        {"printf 4", 4, {}},
        {"exit 1", -1, {"platform.cpp:N failed to fgets contents from [" + cmd + "], errno=Success"}},
        {"echo none", -1, {"platform.cpp:N unknown alignment [none]"}},
        {nullptr, -1, {"platform.cpp:N failed to fgets contents from [" + cmd + "], errno=Success"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body ? c.body : "no tool");
        // A fresh appliance per case makes ToolCalls hold only this case's single run, with the
        // exact command line.
        bench::FakeAppliance a;
        if (c.body) a.AddTool("/usr/qorv/pgsql/bin/pg_controldata", c.body);
        const auto o = a.Call([] { return SystemMaxAlignGet(nullptr, nullptr); });
        EXPECT_EQ(o.value, c.result);
        EXPECT_EQ(Messages(o), c.messages) << o.LogText();
        if (c.body) {
            EXPECT_EQ(a.ToolCalls(), std::vector<std::string>{cmd});
        }
    }
}

TEST(LogFilePathGet, KeyOrDefaultAndInvalidTypes) {
    BENCH_REQUIRE();
    struct Case {
        const char* conf;  // nullptr: no file
        int type;
        int size;
        int result;
        std::string path;
    };
    // Types 1 to 3 and 5 to 8 each have their own key and default; types 0, 4 and 9 are refused.
    // Type 5 reads bkplogfile only, so a syslogfile line leaves its default. An empty value also
    // gives the default. Quotes around a value are dropped.
    const std::vector<Case> cases = {
        {"syslogfile=/volume1/log/sys.log\n", 5, 64, 0, "/var/log/qorvbackup.log"},
        {"bkplogfile=\"/volume1/log/bkp.log\"\n", 5, 64, 0, "/volume1/log/bkp.log"},
        {"bkplogfile=\n", 5, 64, 0, "/var/log/qorvbackup.log"},
        {nullptr, 1, 64, 0, "/var/log/qorvsys.log"},
        {nullptr, 2, 64, 0, "/var/log/qorvman1.log"},
        {nullptr, 3, 64, 0, "/var/log/qorvconn.log"},
        {nullptr, 6, 64, 0, "/var/log/qorvcopy.log"},
        {nullptr, 7, 64, 0, "/var/log/qorvnetbkp.log"},
        {"surlogfile=/x/sur.log\n", 8, 64, 0, "/x/sur.log"},
        // A configured path that does not fit gives the default, cut to size.
        {"syslogfile=/volume1/a/long/path.log\n", 1, 8, 0, "/var/lo"},
        {nullptr, 4, 64, -1, ""},
        {nullptr, 0, 64, -1, ""},
        {nullptr, 9, 64, -1, ""},
        {nullptr, 1, 0, -1, ""},
    };
    bench::FakeAppliance a;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + (c.conf ? c.conf : "no file"));
        // The config file is removed before each case so cases without a file see none, even
        // though the appliance is shared.
        a.Remove("/etc/qorvlog.conf");
        if (c.conf) a.WriteFile("/etc/qorvlog.conf", c.conf);
        std::string text;
        const auto o = CallText(
            a,
            [&](char* buf, int size) {
                const int r = LogFilePathGet(c.type, buf, size);
                // A -1 counts as expected only if the error is ERR_BAD_PARAMETERS; any other -1
                // becomes -2 and fails the comparison.
                return r == -1 && QLIBCErrGet() != ERR_BAD_PARAMETERS ? -2 : r;
            },
            c.size, text);
        EXPECT_EQ(o.value, c.result);
        if (c.result == 0) {
            EXPECT_EQ(text, c.path);
        }
    }
    // A null buffer is refused like a zero size.
    EXPECT_EQ(a.Call([] { return LogFilePathGet(1, nullptr, 8); }).value, -1);
}

}  // namespace
