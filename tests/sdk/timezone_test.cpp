// The time zone: reading its name, the daylight-saving flag, and applying a
// zone with the machine's real zone files copied into the fake appliance.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/time.h>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "core/errors.h"
#include "sdk/timezone.h"
#include "tests/bench/bench.h"
#include "tests/sdk/sdk_fixture.h"

// The kernel's time zone setting. In a bench child where the file
// /.bench/settimeofday exists, a call is recorded there as "<minutes west>
// <1 with a time, else 0>" and succeeds without reaching the kernel;
// everywhere else it is the real call (which a bench child may not make).
extern "C" int settimeofday(const struct timeval* tv, const struct timezone* tz) noexcept {
    // Every call first checks for the marker file, so whether a call is recorded or reaches the
    // kernel is decided per call. The append mode `r+` never creates the file. A null `tz` is
    // written as 9999.
    if (FILE* f = fopen("/.bench/settimeofday", "r+e")) {
        fseek(f, 0, SEEK_END);
        fprintf(f, "%d %d\n", tz != nullptr ? tz->tz_minuteswest : 9999, tv != nullptr ? 1 : 0);
        fclose(f);
        return 0;
    }
    using Real = int (*)(const struct timeval*, const struct timezone*);
    // Resolved once, on the first call that reaches it. RTLD_NEXT finds the next `settimeofday` in
    // lookup order after this one, normally the C library's; if none is found, every such call
    // returns -1.
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "settimeofday"));
    return real != nullptr ? real(tv, tz) : -1;
}

// A file's sync or close. In a bench child where /.bench/fail-fsync (or
// /.bench/fail-fclose) exists, the call fails with EIO on a file whose bytes
// begin with that file's text (after the real close: the stream is gone);
// everywhere else it is the real call.
namespace {
// True only when the marker file exists, holds at least one byte, and the first n bytes of `fd`
// equal its first n bytes (n at most 128). For example, a marker "JST-9" matches a new /etc/TZ
// holding "JST-9\n", but not a clock file beginning "ZONE=".
bool FailsHere(const char* call, int fd) {
    const std::string marker = std::string("/.bench/fail-") + call;
    const int m = open(marker.c_str(), O_RDONLY | O_CLOEXEC);
    if (m < 0) return false;
    char want[128];
    const ssize_t n = read(m, want, sizeof want);
    close(m);
    char have[sizeof want];
    // `pread` at offset 0 leaves the file position alone, so the write that follows the check
    // still lands where the real call expects it.
    return n > 0 && pread(fd, have, static_cast<size_t>(n), 0) == n && memcmp(have, want, static_cast<size_t>(n)) == 0;
}
template <typename Fn>
Fn Real(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}
}  // namespace

// The marker is checked before the real sync, so a faked failure never syncs the file.
extern "C" int fsync(int fd) {
    if (FailsHere("fsync", fd)) {
        errno = EIO;
        return -1;
    }
    static const auto real = Real<int (*)(int)>("fsync");
    return real(fd);
}

// The match is checked before the real close, because afterwards the descriptor behind `fileno(f)`
// is gone.
extern "C" int fclose(FILE* f) {
    const bool fails = f != nullptr && FailsHere("fclose", fileno(f));
    static const auto real = Real<int (*)(FILE*)>("fclose");
    // The real close always runs, even for a faked failure, so the stream and descriptor are still
    // released; errno is set only afterwards, because the real call may change it.
    const int r = real(f);
    if (!fails) return r;
    errno = EIO;
    return EOF;
}

namespace {

// Host zone files, copied into the appliance so that the library reads real tzdata.
constexpr const char* kHostZones = "/usr/share/zoneinfo/";
constexpr const char* kInfo = "/etc/qorvinfo.conf";
// The "before" contents of the info file, /etc/TZ and the clock file; ExpectUnchanged and the
// cases compare against these exact bytes.
constexpr const char* kInfoBefore = "hostname=\"nas\"\ntimezone=\"Old/Zone\"\n";
constexpr const char* kTzBefore = "OLD\n";
constexpr const char* kClockBefore = "ZONE=Timezone/Old/Zone\nUTC=false\nARC=false\n";

// Reads the whole host file as bytes; a file that cannot be opened yields an empty string.
std::string HostFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// In a bench child: this process may no longer set the clock or the
// kernel's time zone, so the tests never change the machine's. 0 or -1.
int DropSysTime() {
    // Version 3 uses two 32-bit data words, and pid 0 means this process. CAP_SYS_TIME is below
    // 32, so only `caps[0]` needs its bit cleared.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2] = {};
    if (syscall(SYS_capget, &header, caps) != 0) return -1;
    caps[0].effective &= ~(1u << CAP_SYS_TIME);
    // Clearing the permitted set as well keeps the process from raising the capability again.
    caps[0].permitted &= ~(1u << CAP_SYS_TIME);
    caps[0].inheritable &= ~(1u << CAP_SYS_TIME);
    if (syscall(SYS_capset, &header, caps) != 0) return -1;
    // The sets are read back, so -1 is returned whenever the bit is still effective, even when
    // capset reported success.
    __user_cap_data_struct now[2] = {};
    if (syscall(SYS_capget, &header, now) != 0) return -1;
    return (now[0].effective & (1u << CAP_SYS_TIME)) == 0 ? 0 : -1;
}

class TimeZone : public ::testing::Test {
protected:
    // Skips on hosts without the three zones; the appliance then gets them under
    // QORV_ZONEINFO_DIR.
    void SetUp() override {
        BENCH_REQUIRE();
        for (const char* zone : {"Europe/Berlin", "Asia/Tokyo", "UTC"}) {
            if (access((std::string(kHostZones) + zone).c_str(), R_OK) != 0)
                GTEST_SKIP() << "the machine's tzdata lacks " << zone;
        }
        CopyZone("Europe/Berlin");
        CopyZone("Asia/Tokyo");
        CopyZone("UTC");
        // Long/Zone has UTC's bytes under another name. Its tzlist entry below is 90 'L's, the
        // case the apply test calls too long to read.
        CopyZone("UTC", "Long/Zone");
        a_.WriteFile(QORV_TZLIST, "Europe/Berlin=\"CET-1CEST,M3.5.0,M10.5.0/3\"\nAsia/Tokyo=\"JST-9\"\n"
                                  "Long/Zone=\"" + std::string(90, 'L') + "\"\n");
        a_.MakeDir("/etc/sysconfig");
        a_.WriteFile(kInfo, kInfoBefore);
        a_.WriteFile(QORV_TZ_FILE, kTzBefore);
        a_.WriteFile(QORV_CLOCK_FILE, kClockBefore);
        // A private file outside the zone folder; the bad-name cases check it is never read into
        // localtime or overwritten.
        a_.WriteFile("/etc/secret", "not a zone\n", 0600);
    }
    // `as` stores the host zone under a different name. The parent folder is made from the path up
    // to its last '/'.
    void CopyZone(const std::string& zone, const std::string& as = "") {
        const std::string name = as.empty() ? zone : as;
        const std::string path = std::string(QORV_ZONEINFO_DIR) + name;
        a_.MakeDir(path.substr(0, path.rfind('/')));
        a_.WriteFile(path, HostFile(kHostZones + zone));
    }
    std::string Zone(const std::string& zone) const { return HostFile(kHostZones + zone); }
    // Applies `zone` in the appliance after the zone `before` was in force.
    bench::Outcome Apply(const std::string& before, const char* zone) {
        // The previous zone is written to localtime before the call, because the clock file's
        // daylight-saving flag is derived from the zone then in force. An empty `before` leaves
        // localtime as it is.
        if (!before.empty()) a_.WriteFile(QORV_LOCALTIME, Zone(before));
        return a_.Call([zone] {
            // -100 tells a failed capability drop apart from the library's results.
            if (DropSysTime() != 0) return -100;
            // With TZ unset, the C library falls back to /etc/localtime, the file just written.
            unsetenv("TZ");
            const int r = QORVZoneSet(zone, 0);
            // A failure becomes -1000 minus the error code, so one int carries both the failure
            // and the code; success stays 1.
            return r == -1 ? -1000 - QLIBCErrGet() : r;
        });
    }
    void ExpectUnchanged(const std::string& localtime) {
        EXPECT_EQ(a_.ReadFile(QORV_LOCALTIME), localtime);
        EXPECT_EQ(a_.ReadFile(kInfo), kInfoBefore);
        EXPECT_EQ(a_.ReadFile(QORV_TZ_FILE), kTzBefore);
        EXPECT_EQ(a_.ReadFile(QORV_CLOCK_FILE), kClockBefore);
    }
    bench::FakeAppliance a_;
};

TEST_F(TimeZone, ApplyingAZoneWritesAllFourPlaces) {
    struct Case {
        const char* before;  // the zone in force when the call is made
        const char* zone;
        const char* tz;      // /etc/TZ afterwards
        const char* utc;     // the clock file's flag: daylight saving of `before` (the C
                             // library counts Tokyo's years of it, UTC has none)
    };
    const Case cases[] = {
        {"Europe/Berlin", "Asia/Tokyo", "JST-9\n", "true"},
        {"UTC", "Europe/Berlin", "CET-1CEST,M3.5.0,M10.5.0/3\n", "false"},
        {"Europe/Berlin", "UTC", kTzBefore, "true"},       // not in tzlist: /etc/TZ kept
        {"UTC", "Long/Zone", kTzBefore, "false"},          // short form too long to read
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zone);
        a_.WriteFile(kInfo, kInfoBefore);
        a_.WriteFile(QORV_TZ_FILE, kTzBefore);
        a_.WriteFile(QORV_CLOCK_FILE, kClockBefore, 0640);
        const auto o = Apply(c.before, c.zone);
        ASSERT_EQ(o.value, 1) << o.LogText();
        // Long/Zone is a copy of UTC, so localtime must hold UTC's bytes.
        EXPECT_EQ(a_.ReadFile(QORV_LOCALTIME), Zone(std::string(c.zone) == "Long/Zone" ? "UTC" : c.zone));
        EXPECT_EQ(a_.ReadFile(kInfo), "hostname=\"nas\"\ntimezone=\"" + std::string(c.zone) + "\"\n");
        EXPECT_EQ(a_.ReadFile(QORV_TZ_FILE), c.tz);
        EXPECT_EQ(a_.ReadFile(QORV_CLOCK_FILE),
                  "ZONE=Timezone/" + std::string(c.zone) + "\nUTC=" + c.utc + "\nARC=false\n");
        struct stat st {};
        stat(a_.Path(QORV_CLOCK_FILE).c_str(), &st);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        // The short-zone message is expected exactly in the cases where /etc/TZ keeps its old
        // text.
        EXPECT_EQ(o.Logged("Failed to get the short zone [" + std::string(c.zone) +
                           "] from [/usr/share/zoneinfo/Timezone/tzlist]"),
                  std::string(c.tz) == kTzBefore)
            << o.LogText();
        // The kernel's time zone is asked for; this test forbade it.
        EXPECT_TRUE(o.Logged("settimeofday failed")) << o.LogText();
        // The temporary clock file must be renamed or removed, never left behind.
        EXPECT_FALSE(a_.Exists("/etc/sysconfig/clock.tmp"));
    }
}

// The first zone the kernel gets after boot would shift the clock by its
// offset: a zero offset always goes first, so that no call moves the clock.
TEST_F(TimeZone, TheKernelZoneNeverMovesTheClock) {
    // An existing, empty marker makes the interposed settimeofday append one line per call instead
    // of calling the kernel.
    a_.WriteFile("/.bench/settimeofday", "");
    const auto o = Apply("UTC", "Asia/Tokyo");
    ASSERT_EQ(o.value, 1) << o.LogText();
    // First "0 0": a zero offset with no time. Then Tokyo at UTC+9 gives minutes west = -540,
    // again with no time.
    EXPECT_EQ(a_.ReadFile("/.bench/settimeofday"), "0 0\n-540 0\n");
    EXPECT_FALSE(o.Logged("settimeofday failed")) << o.LogText();
}

TEST_F(TimeZone, ZonesThatNameNoZoneFileChangeNothing) {
    const std::string longName(300, 'z');
    struct Case {
        const char* zone;
        const char* log;
    };
    const Case cases[] = {
        {nullptr, "QORVZoneSet("},  // "...): szZone input null"
        {"Nowhere/City", "): stat [/usr/share/zoneinfo/Timezone/Nowhere/City] failed"},
        {"Europe", "): stat [/usr/share/zoneinfo/Timezone/Europe] failed"},
        // Names that lead out of the zone folder are refused with the same message.
        {"../../../../etc/secret", "): stat [/usr/share/zoneinfo/Timezone/../../../../etc/secret] failed"},
        {"Europe/../../../../../etc/secret",
         "): stat [/usr/share/zoneinfo/Timezone/Europe/../../../../../etc/secret] failed"},
        {"/etc/secret", "): stat [/usr/share/zoneinfo/Timezone//etc/secret] failed"},
        {"", "): stat [/usr/share/zoneinfo/Timezone/] failed"},
        {"Asia/Tokyo\nUTC=true", "): stat [/usr/share/zoneinfo/Timezone/Asia/Tokyo"},
        {longName.c_str(), "): stat [/usr/share/zoneinfo/Timezone/zzz"},
    };
    // Localtime is preset to Berlin, and Apply("") keeps it, so ExpectUnchanged can see any write.
    a_.WriteFile(QORV_LOCALTIME, Zone("Europe/Berlin"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zone == nullptr ? "(null)" : c.zone);
        const auto o = Apply("", c.zone);
        // Every bad name, null included, must fail with ERR_BAD_PARAMETERS before any of the four
        // places is touched.
        EXPECT_EQ(o.value, -1000 - ERR_BAD_PARAMETERS) << o.LogText();
        EXPECT_TRUE(o.Logged(c.log)) << o.LogText();
        ExpectUnchanged(Zone("Europe/Berlin"));
        EXPECT_EQ(a_.ReadFile("/etc/secret"), "not a zone\n");
    }
    // The null case above matched only the function prefix, because the line number sits between
    // it and the message; the message itself is checked here.
    EXPECT_TRUE(Apply("", nullptr).Logged("szZone input null"));
}

TEST_F(TimeZone, LocaltimeThatIsALinkIsReplacedNeverWrittenThrough) {
    const std::string berlin = std::string(QORV_ZONEINFO_DIR) + "Europe/Berlin";
    // One link points at a real zone file and one dangles into a folder that does not exist;
    // neither target may be written or created.
    for (const char* target : {berlin.c_str(), "/etc/gone/zone"}) {
        SCOPED_TRACE(target);
        a_.Remove(QORV_LOCALTIME);
        // `a_.Path` maps an appliance path to the host path, so the link is made from outside the
        // child.
        ASSERT_EQ(symlink(target, a_.Path(QORV_LOCALTIME).c_str()), 0);
        const auto o = Apply("", "Asia/Tokyo");
        ASSERT_EQ(o.value, 1) << o.LogText();
        struct stat st {};
        ASSERT_EQ(lstat(a_.Path(QORV_LOCALTIME).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(a_.ReadFile(QORV_LOCALTIME), Zone("Asia/Tokyo"));
        EXPECT_EQ(a_.ReadFile(berlin), Zone("Europe/Berlin"));
        EXPECT_FALSE(a_.Exists("/etc/gone"));
    }
}

TEST_F(TimeZone, LocaltimeThatIsADirectoryFailsBeforeAnySetting) {
    a_.MakeDir(QORV_LOCALTIME);
    const auto o = Apply("", "Asia/Tokyo");
    // Failing to copy onto a directory must stop the call before the info and clock files are
    // written.
    EXPECT_EQ(o.value, -1000 - ERR_UNICODE) << o.LogText();
    EXPECT_TRUE(o.Logged("QORVZoneSet(")) << o.LogText();
    EXPECT_TRUE(o.Logged("): call system[/bin/cp -f \"/usr/share/zoneinfo/Timezone/Asia/Tokyo\" \"/etc/localtime\" "
                         "> /dev/null 2>&1] failed")) << o.LogText();
    EXPECT_EQ(a_.ReadFile(kInfo), kInfoBefore);
    EXPECT_EQ(a_.ReadFile(QORV_CLOCK_FILE), kClockBefore);
}

TEST_F(TimeZone, AClockFileThatCannotBeWrittenFailsAfterTheEarlierPlaces) {
    // With the folder gone, the temporary clock file cannot be opened. Localtime and the info file
    // are already written by then, so their new contents are expected.
    a_.Remove(QORV_CLOCK_FILE);
    a_.Remove("/etc/sysconfig");
    const auto o = Apply("Asia/Tokyo", "Europe/Berlin");
    EXPECT_EQ(o.value, -1000 - ERR_OPEN) << o.LogText();
    EXPECT_TRUE(o.Logged("QORVZoneSet(")) << o.LogText();
    EXPECT_TRUE(o.Logged("): fopen SZF_CLOCK_TMP failed")) << o.LogText();
    EXPECT_EQ(a_.ReadFile(QORV_LOCALTIME), Zone("Europe/Berlin"));
    EXPECT_EQ(a_.ReadFile(kInfo), "hostname=\"nas\"\ntimezone=\"Europe/Berlin\"\n");
}

// True when `log` holds "<function>(<line number>): <message>".
bool LoggedAtALine(const std::string& log, const std::string& function, const std::string& message) {
    const std::string head = function + "(";
    // Every occurrence of "function(" is tried. A match needs at least one digit and then "):
    // message", so "QORVZoneSet(412): fsync failed" matches and "QORVZoneSet(): fsync failed" does
    // not.
    for (size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1)) {
        size_t end = at + head.size();
        const size_t digits = end;
        while (end < log.size() && std::isdigit(static_cast<unsigned char>(log[end])) != 0) ++end;
        // `compare` clamps the length to what remains of `log`, so a message running past the end
        // simply does not match.
        if (end > digits && log.compare(end, 3 + message.size(), "): " + message) == 0) return true;
    }
    return false;
}

// A failed write, sync or close of /etc/TZ or of the clock file is logged
// as the stage that failed. /etc/TZ only logs; the clock file fails the call.
TEST_F(TimeZone, EachFailedWriteOfTheZoneFilesNamesItsStage) {
    struct Case {
        const char* what;
        const char* call;     // the call that fails, for a file beginning with `bytes`
        const char* bytes;
        bool fullClockDisk;   // the clock file's folder is a full file system
        int value;
        const char* tz;       // /etc/TZ afterwards
        const char* logged;   // logged as "QORVZoneSet(<line>): <logged>"
    };
    // The markers "JST-9" and "ZONE=Timezone/Asia" match only the new contents of /etc/TZ and of
    // the clock file, not the old ones, so only the rewrite for Asia/Tokyo fails. A failed /etc/TZ
    // keeps its old text and the call still returns 1. A failed clock file returns ERR_WRITE,
    // after /etc/TZ was already replaced.
    const Case cases[] = {
        {"TZ sync", "fsync", "JST-9", false, 1, kTzBefore, "fsync failed"},
        {"TZ close", "fclose", "JST-9", false, 1, kTzBefore, "fclose failed"},
        {"clock sync", "fsync", "ZONE=Timezone/Asia", false, -1000 - ERR_WRITE, "JST-9\n",
         "fsync failed"},
        {"clock close", "fclose", "ZONE=Timezone/Asia", false, -1000 - ERR_WRITE, "JST-9\n",
         "fclose failed"},
        {"clock on a full disk", nullptr, nullptr, true, -1000 - ERR_WRITE, "JST-9\n",
         "fflush failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        a_.WriteFile(kInfo, kInfoBefore);
        a_.WriteFile(QORV_TZ_FILE, kTzBefore);
        a_.WriteFile(QORV_CLOCK_FILE, kClockBefore);
        a_.WriteFile(QORV_LOCALTIME, Zone("UTC"));
        // Markers left by the previous case are removed, so each case fails at most its own call.
        for (const char* marker : {"/.bench/fail-fsync", "/.bench/fail-fclose"}) {
            if (a_.Exists(marker)) a_.Remove(marker);
        }
        if (c.call != nullptr) a_.WriteFile(std::string("/.bench/fail-") + c.call, c.bytes);
        const auto o = a_.Call([&c] {
            if (c.fullClockDisk) {
                // A 16 KiB tmpfs over the clock file's folder makes the later flush fail.
                if (mount("none", "/etc/sysconfig", "tmpfs", 0, "size=16k") != 0) return -101;
                FILE* f = fopen("/etc/sysconfig/filler", "w");
                // Writes up to 100 KiB, far beyond the 16 KiB, stopping at the first failed
                // `fputs`.
                for (int i = 0; f != nullptr && i < 100 && fputs(std::string(1024, 'f').c_str(), f) >= 0; ++i) {}
                if (f != nullptr) fclose(f);
            }
            if (DropSysTime() != 0) return -100;
            unsetenv("TZ");
            const int r = QORVZoneSet("Asia/Tokyo", 0);
            return r == -1 ? -1000 - QLIBCErrGet() : r;
        });
        EXPECT_EQ(o.value, c.value) << o.LogText();
        EXPECT_TRUE(LoggedAtALine(o.LogText(), "QORVZoneSet", c.logged)) << o.LogText();
        EXPECT_EQ(a_.ReadFile(QORV_TZ_FILE), c.tz);
        if (!c.fullClockDisk) {
            EXPECT_EQ(a_.ReadFile(QORV_CLOCK_FILE), c.value == 1 ? "ZONE=Timezone/Asia/Tokyo\nUTC=false\nARC=false\n"
                                                                  : kClockBefore);
        }
    }
}

TEST_F(TimeZone, TimeZoneGetReportsTheLengthAndAsksForABiggerBuffer) {
    struct Case {
        const char* info;  // /etc/qorvinfo.conf, absent: no file
        int size;          // -1: no buffer, size 0
        std::string expected;  // "rc len text err"
    };
    const std::string longInfo = "timezone=\"" + std::string(300, 'x') + "\"\n";
    // "America/Indiana/Knox" is 20 characters, so the reported length 21 counts the terminating
    // NUL. A 10-byte buffer fails but still reports 21. A null buffer of size 0 succeeds,
    // reporting only the length. A missing key gives length 0, a missing file -1, and a
    // 300-character value -1 even with 512 bytes.
    const Case cases[] = {
        {"timezone=\"America/Indiana/Knox\"\n", 10, "-1 21  0x0100"},
        {"timezone=\"America/Indiana/Knox\"\n", 21, "0 21 America/Indiana/Knox"},
        {"timezone=\"America/Indiana/Knox\"\n", -1, "0 21 "},
        {"other=\"1\"\n", 64, "-1 0  0x2000"},
        {nullptr, 64, "-1 -1  0x0900"},
        {longInfo.c_str(), 512, "-1 -1  0x0100"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        if (c.info != nullptr) {
            a_.WriteFile(kInfo, c.info);
        } else {
            a_.Remove(kInfo);
        }
        const int size = c.size;
        const auto o = a_.Call([size] {
            char buf[512] = {};
            // 99 is a sentinel, so each expected length proves that TimeZoneGet wrote `len`.
            int len = 99;
            const int rc = size < 0 ? TimeZoneGet(nullptr, 0, &len) : TimeZoneGet(buf, static_cast<size_t>(size), &len);
            char err[16] = "";
            if (rc != 0) snprintf(err, sizeof err, "0x%04X", static_cast<unsigned>(QLIBCErrGet()));
            // On failure an extra space is added before the error code; with an empty buffer, that
            // gives the double space in "-1 21  0x0100".
            sdktest::Report("/tmp/report", std::to_string(rc) + " " + std::to_string(len) + " " + buf + (rc ? " " : "") + err);
            return 0;
        });
        EXPECT_EQ(a_.ReadFile("/tmp/report"), c.expected) << o.LogText();
    }
    const auto o = a_.Call([] {
        char buf[8];
        int len = 0;
        // A null length pointer and a null buffer with a nonzero size are both rejected as bad
        // parameters.
        const bool noLength = TimeZoneGet(buf, sizeof buf, nullptr) == -1 && QLIBCErrGet() == ERR_BAD_PARAMETERS;
        const bool noBuffer = TimeZoneGet(nullptr, 8, &len) == -1 && QLIBCErrGet() == ERR_BAD_PARAMETERS;
        return noLength && noBuffer ? 0 : -1;
    });
    EXPECT_EQ(o.value, 0);
}

TEST_F(TimeZone, DaylightSavingFlagIsTheClockFilesUtcKey) {
    struct Case {
        const char* clock;  // absent: no file
        int result;
        int flag;
        const char* log;
    };
    // The UTC key is matched without regard to case and its quotes are dropped. Any value other
    // than true gives flag 0. A missing key and a missing file fail alike, with one LOG_ERR line.
    const Case cases[] = {
        {"ZONE=Timezone/A\nUTC=TRUE\nARC=false\n", 0, 1, nullptr},
        {"UTC=\"true\"\n", 0, 1, nullptr},
        {"UTC=false\n", 0, 0, nullptr},
        {"UTC=yes\n", 0, 0, nullptr},
        {"ZONE=Timezone/A\n", -1, 0, "QORVZoneIsDayLightSaving: fail to get UTC"},
        {nullptr, -1, 0, "QORVZoneIsDayLightSaving: fail to get UTC"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clock == nullptr ? "(none)" : c.clock);
        if (c.clock != nullptr) {
            a_.WriteFile(QORV_CLOCK_FILE, c.clock);
        } else {
            a_.Remove(QORV_CLOCK_FILE);
        }
        const auto o = a_.Call([] {
            int flag = 7;
            const int r = QORVZoneIsDayLightSaving(&flag);
            // Result and flag are packed into one int. Success with daylight saving gives 0*10+1 =
            // 1. A failure gives -1*10+0 = -10, which also shows the sentinel 7 was reset to 0.
            return r * 10 + flag;
        });
        EXPECT_EQ(o.value, c.result * 10 + c.flag);
        if (c.log != nullptr) {
            ASSERT_EQ(o.logs.size(), 1u) << o.LogText();
            EXPECT_EQ(o.logs[0].text, c.log);
            EXPECT_EQ(o.logs[0].priority, LOG_ERR);
        }
    }
    const auto o = a_.Call([] { return QORVZoneIsDayLightSaving(nullptr); });
    EXPECT_EQ(o.value, -1);
    EXPECT_TRUE(o.Logged("QORVZoneIsDayLightSaving: parameter error"));
}

}  // namespace
