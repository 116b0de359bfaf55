// Power schedules: packing, the section reader, the writer that replaces one
// kind and keeps the other, and the power-on support test against a fake
// hardware driver.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "sdk/power_schedule.h"
#include "tests/bench/bench.h"
#include "tests/bench/fake_qorvbios.h"

namespace {

// Both headers include their newline, so concatenating them with record lines builds the file byte
// for byte as the writer produces it.
constexpr const char* kFile = "/etc/power_sched.conf";
constexpr const char* kOn = "[Power On schedule]\n";
constexpr const char* kOff = "[Power Off schedule]\n";

// Each field is cast to int8_t, so values out of range for a field, such as 3, -1 or 64, reach the
// packer unchanged for it to mask.
POWERSCHEDULE Rec(int enabled, int weekdays, int hour, int minute) {
    return POWERSCHEDULE{static_cast<int8_t>(enabled), static_cast<int8_t>(weekdays), static_cast<int8_t>(hour),
                         static_cast<int8_t>(minute)};
}

// Formats a record as "enabled/weekdays/hour/minute" so cases compare readable strings.
std::string Text(const POWERSCHEDULE& r) {
    return std::to_string(r.enabled) + "/" + std::to_string(r.weekdays) + "/" + std::to_string(r.hour) + "/" +
           std::to_string(r.minute);
}

// Produces `count` consecutive decimal numbers, one per line; Lines(1, 3) is "1\n2\n3\n".
std::string Lines(int from, int count) {
    std::string s;
    for (int i = 0; i < count; ++i) s += std::to_string(from + i) + "\n";
    return s;
}

TEST(PowerSchedulePack, LowBitsInWholeBytesOut) {
    struct Case {
        POWERSCHEDULE record;
        int32_t packed;
        std::string readBack;
    };
    // Bytes from high to low hold enabled, weekdays, hour and minute, each kept to its low 1, 7, 5
    // and 6 bits. For example, Rec(1, 0x41, 7, 30) packs to 0x0141071E = 21038878. Rec(3, -1, -1,
    // 64) becomes 1, 0x7f, 31 and 0, which is 0x017f1f00.
    const std::vector<Case> cases = {
        {Rec(1, 0x41, 7, 30), 21038878, "1/65/7/30"},
        {Rec(0, 0x7f, 23, 59), 0x7f173b, "0/127/23/59"},
        {Rec(1, 0, 25, 0), 0x1001900, "1/0/25/0"},  // 25 fits in 5 bits
        {Rec(1, 0, 33, 0), 0x1000100, "1/0/1/0"},   // 33 does not
        {Rec(3, -1, -1, 64), 0x17f1f00, "1/127/31/0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Text(c.record));
        EXPECT_EQ(PowerSchedulePack(c.record), c.packed);
        EXPECT_EQ(Text(PowerScheduleUnpack(c.packed)), c.readBack);
    }
    // Unpacking takes whole signed bytes of any number.
    EXPECT_EQ(Text(PowerScheduleUnpack(static_cast<int32_t>(0xff80ff7fu))), "-1/-128/-1/127");
}

// Reads `kind` out of `content` with room for `atMost` records.
std::optional<std::vector<std::string>> Read(const std::string& content, int kind, int atMost) {
    // An empty content is read from /dev/null rather than handing fmemopen a zero-length buffer.
    FILE* in = content.empty() ? fopen("/dev/null", "r")
                               : fmemopen(const_cast<char*>(content.data()), content.size(), "r");
    // At least one element, so data() points at storage even when atMost is 0 or negative.
    std::vector<POWERSCHEDULE> records(static_cast<size_t>(atMost > 0 ? atMost : 1));
    const int n = PowerScheduleRead(in, kind, atMost, records.data());
    fclose(in);
    // A negative return becomes nullopt, which tells a missing section apart from a section with
    // no records (an empty vector).
    if (n < 0) return std::nullopt;
    std::vector<std::string> texts;
    for (int i = 0; i < n; ++i) texts.push_back(Text(records[static_cast<size_t>(i)]));
    return texts;
}

TEST(PowerScheduleRead, SectionsAsTableOfCases) {
    using V = std::vector<std::string>;
    struct Case {
        const char* what;
        std::string content;
        int kind, atMost;
        std::optional<V> records;
    };
    // Kind 0 reads the power-on section and kind 1 the power-off section. A header must match
    // exactly and case-sensitively, though blanks, tabs and CR after it are allowed. Only lines
    // starting with a digit count, each parsed from its leading number, so "8 tail" gives 8.
    // 4294967297 is 2^32+1, which keeps 1. A NUL ends a line's text, so the "\0[x" line neither
    // ends the section nor counts.
    const std::vector<Case> cases = {
        {"both sections", std::string(kOn) + "21038878\n" + kOff + "16777216\n", 0, 100, V{"1/65/7/30"}},
        {"the other section", std::string(kOn) + "21038878\n" + kOff + "16777216\n", 1, 100, V{"1/0/0/0"}},
        {"header with trailing blanks", "x\n[Power Off schedule] \t\r\n5\n", 1, 100, V{"0/0/0/5"}},
        {"blank inside the brackets", "[ Power Off schedule]\n5\n", 1, 100, std::nullopt},
        {"other case", "[power off schedule]\n5\n", 1, 100, std::nullopt},
        {"no section", "21038878\n", 0, 100, std::nullopt},
        {"empty file", "", 0, 100, std::nullopt},
        {"empty section", std::string(kOn) + kOff, 0, 100, V{}},
        {"last line without newline", std::string(kOff) + "7", 1, 100, V{"0/0/0/7"}},
        {"lines not starting with a digit skipped", std::string(kOn) + " 5\n-5\n#6\n\nx\n8 tail\n9abc\n", 0, 100,
         V{"0/0/0/8", "0/0/0/9"}},
        {"any line starting with [ ends the section", std::string(kOn) + "1\n[x\n2\n", 0, 100, V{"0/0/0/1"}},
        {"the first section of that name", std::string(kOn) + "1\n" + kOn + "2\n", 0, 100, V{"0/0/0/1"}},
        {"at most", std::string(kOn) + Lines(1, 5), 0, 3, V{"0/0/0/1", "0/0/0/2", "0/0/0/3"}},
        {"none asked", std::string(kOn) + Lines(1, 5), 0, 0, V{}},
        {"number past 32 bits keeps its low bits", std::string(kOn) + "4294967297\n", 0, 100, V{"0/0/0/1"}},
        {"NUL ends the line's text", std::string(kOn) + std::string("12\0 34\n", 7) + std::string("\0[x\n", 4) + "3\n",
         0, 100, V{"0/0/0/12", "0/0/0/3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Read(c.content, c.kind, c.atMost), c.records);
    }
    // A null stream, kind 2 and a null record table are each refused with -1.
    POWERSCHEDULE r{};
    EXPECT_EQ(PowerScheduleRead(nullptr, 0, 1, &r), -1);
    EXPECT_EQ(Read(std::string(kOn), 2, 1), std::nullopt);
    FILE* in = fmemopen(const_cast<char*>(kOn), strlen(kOn), "r");
    EXPECT_EQ(PowerScheduleRead(in, 0, 1, nullptr), -1);
    fclose(in);
}

TEST(PowerScheduleSet, ReplacesOneKindKeepsTheOther) {
    BENCH_REQUIRE();
    const std::vector<POWERSCHEDULE> two = {Rec(1, 0x41, 7, 30), Rec(0, 0x3e, 8, 0)};
    const std::string twoLines = "21038878\n4065280\n";
    struct Case {
        const char* what;
        std::optional<std::string> before;  // absent: no file
        int kind, count;
        std::string after;
        int result;
    };
    const std::string threeOff = std::string(kOff) + "16777216\n16777217\n16777218\n";
    const std::vector<Case> cases = {
        {"power-on beside three power-off", std::string(kOn) + "1\n" + threeOff, 0, 2,
         kOn + twoLines + threeOff, 5},
        {"power-off beside power-on", std::string(kOn) + "1\n" + threeOff, 1, 2,
         std::string(kOn) + "1\n" + kOff + twoLines, 3},
        {"missing file", std::nullopt, 1, 2, std::string(kOn) + kOff + twoLines, 2},
        {"file without the other section", "junk\n", 0, 2, kOn + twoLines + kOff, 2},
        // Hour 1, minutes 0 to 149: the first 100, minutes kept to 6 bits.
        {"other section of 150 keeps 100", std::string(kOff) + Lines(0x1000100, 150), 0, 0,
         std::string(kOn) + kOff + Lines(0x1000100, 64) + Lines(0x1000100, 36), 100},
        {"other kind rewritten in its packed form", std::string(kOff) + " x\n0021038878 trailing\n4294967297\n", 0,
         0, std::string(kOn) + kOff + "21038878\n1\n", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bench::FakeAppliance a;
        if (c.before) a.WriteFile(kFile, *c.before);
        const auto o = a.Call([&] { return PowerScheduleSet(c.kind, c.count, two.data()); });
        EXPECT_EQ(o.value, c.result);
        EXPECT_EQ(a.ReadFile(kFile), c.after);
        EXPECT_TRUE(o.logs.empty()) << o.LogText();
        // Written in place of the file: no temporary file left anywhere.
        EXPECT_EQ(bench::HostShell("test -z \"$(ls -A '" + a.Path("/tmp") + "')\" && test \"$(ls -A '" +
                                   a.Path("/etc") + "')\" = power_sched.conf"),
                  0);
    }
}

TEST(PowerScheduleSet, RefusalsLeaveTheFileAndOwnerAndModeStay) {
    BENCH_REQUIRE();
    bench::FakeAppliance a;
    const std::string before = std::string(kOn) + "1\n" + kOff + "2\n";
    a.WriteFile(kFile, before, 0640);
    ASSERT_EQ(chown(a.Path(kFile).c_str(), 12, 34), 0);
    const POWERSCHEDULE r = Rec(1, 1, 1, 1);
    const auto refused = a.Call([&] {
        // Kind 2, kind -1, a count of -1 and a null table with count 1 are each refused with -1,
        // and the file is checked below to be unchanged.
        return PowerScheduleSet(2, 1, &r) == -1 && PowerScheduleSet(-1, 1, &r) == -1 &&
               PowerScheduleSet(0, -1, &r) == -1 && PowerScheduleSet(0, 1, nullptr) == -1;
    });
    EXPECT_EQ(refused.value, 1);
    EXPECT_EQ(a.ReadFile(kFile), before);
    EXPECT_EQ(a.Call([&] { return PowerScheduleSet(0, 1, &r); }).value, 2);
    // Rec(1, 1, 1, 1) packs to 0x01010101 = 16843009. The rewrite keeps the file's 0640 mode and
    // its 12:34 owner set above.
    EXPECT_EQ(a.ReadFile(kFile), std::string(kOn) + "16843009\n" + kOff + "2\n");
    struct stat st {};
    ASSERT_EQ(stat(a.Path(kFile).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, 12u);
    EXPECT_EQ(st.st_gid, 34u);
    // An empty table empties the kind; the count may be 0 without a table.
    EXPECT_EQ(a.Call([] { return PowerScheduleSet(1, 0, nullptr); }).value, 1);
    EXPECT_EQ(a.ReadFile(kFile), std::string(kOn) + "16843009\n" + kOff);
}

TEST(PowerScheduleSet, UnreadableFileIsNotReplaced) {
    BENCH_REQUIRE();
    bench::FakeAppliance a;
    // A directory at the schedule path cannot be read. The writer returns -1 and the directory is
    // still there afterwards.
    a.MakeDir(kFile);
    const POWERSCHEDULE r = Rec(1, 1, 1, 1);
    EXPECT_EQ(a.Call([&] { return PowerScheduleSet(0, 1, &r); }).value, -1);
    struct stat st {};
    ASSERT_EQ(stat(a.Path(kFile).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST(PowerScheduleGet, FixedFile) {
    BENCH_REQUIRE();
    bench::FakeAppliance a;
    const auto get = [&](int kind, int atMost) {
        return a.Call([=] {
            POWERSCHEDULE r[3] = {};
            const int n = PowerScheduleGet(kind, atMost, r);
            // One record is returned as its packed value so the result is a single int. Otherwise
            // the count or the error comes back as is.
            return n == 1 ? PowerSchedulePack(r[0]) : n;
        });
    };
    // No file gives -1, an empty power-off section gives 0, and kind 2 is refused with -1.
    EXPECT_EQ(get(0, 3).value, -1);
    a.WriteFile(kFile, std::string(kOn) + "21038878\n" + kOff);
    EXPECT_EQ(get(0, 3).value, 21038878);
    EXPECT_EQ(get(1, 3).value, 0);
    EXPECT_EQ(get(2, 3).value, -1);
}

TEST(PowerScheduleSupported, SettingAndDriverAsTableOfCases) {
    BENCH_REQUIRE();
    struct Case {
        const char* what;
        const char* defaults;
        std::optional<std::vector<std::string>> device;  // absent: no device node
        int result;
        std::vector<std::string> requests;
    };
    const std::string asked = "code=3 answer=0 mode=rdwr";
    // Only the exact value yes, quotes dropped, leads to a query: code 3, with the device opened
    // read-write. As these cases use them, each device line pairs a code with its answer. A
    // positive answer gives 1. An answer of 0 or less, an unknown code or a missing device gives
    // 0.
    const std::vector<Case> cases = {
        {"supported", "support_auto_poweron=yes\n", std::vector<std::string>{"3 1"}, 1, {asked}},
        {"quoted yes", "support_auto_poweron=\"yes\"\n", std::vector<std::string>{"3 2"}, 1, {asked}},
        {"driver answers 0", "support_auto_poweron=yes\n", std::vector<std::string>{"3 0"}, 0, {asked}},
        {"driver answers below 0", "support_auto_poweron=yes\n", std::vector<std::string>{"3 -1"}, 0, {asked}},
        {"driver refuses the code", "support_auto_poweron=yes\n", std::vector<std::string>{"4 1"}, 0, {asked}},
        {"no device", "support_auto_poweron=yes\n", std::nullopt, 0, {}},
        {"upper-case YES does not ask the driver", "support_auto_poweron=YES\n", std::vector<std::string>{"3 1"}, 0,
         {}},
        {"no key", "model=x\n", std::vector<std::string>{"3 1"}, 0, {}},
        {"no", "support_auto_poweron=no\n", std::vector<std::string>{"3 1"}, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bench::FakeAppliance a;
        a.WriteFile("/etc.defaults/qorvinfo.conf", c.defaults);
        if (c.device) bench::FakeBiosDevice(a, *c.device);
        // -100 marks a fake driver that failed to start, and it matches no expected result.
        const auto o = a.Call([] { return bench::StartFakeBiosDriver() ? PowerScheduleSupported() : -100; });
        EXPECT_EQ(o.value, c.result) << o.err;
        std::vector<std::string> requests;
        // The record exists only if the device was opened, so a missing record means no request
        // was made.
        if (a.Exists(bench::kFakeBiosRecord)) {
            std::istringstream in(a.ReadFile(bench::kFakeBiosRecord));
            for (std::string line; std::getline(in, line);) requests.push_back(line);
        }
        EXPECT_EQ(requests, c.requests);
        EXPECT_TRUE(o.logs.empty()) << o.LogText();
    }
}

TEST(BiosCapabilityQuery, AnswersOfTheDriver) {
    BENCH_REQUIRE();
    bench::FakeAppliance a;
    bench::FakeBiosDevice(a, {"3 1", "7 -5"});
    const auto o = a.Call([] {
        if (!bench::StartFakeBiosDriver()) return -100;
        // -1 never opens the device; the answer is whatever the driver says.
        return BiosCapabilityQuery(-1) == 0 && BiosCapabilityQuery(7) == -5 && BiosCapabilityQuery(8) == 0 ? 0 : 1;
    });
    EXPECT_EQ(o.value, 0);
    // Only codes 7 and 8 were sent. Code 8 has no line in the device, and its answer still reads
    // as 0.
    EXPECT_EQ(a.ReadFile(bench::kFakeBiosRecord),
              "code=7 answer=0 mode=rdwr\ncode=8 answer=0 mode=rdwr\n");
    // A device node whose driver does not know the request.
    a.MakeNode("/dev/qorvbios", S_IFCHR | 0666, makedev(1, 3));
    EXPECT_EQ(a.Call([] { return BiosCapabilityQuery(3); }).value, 0);
}

}  // namespace
