// NTP settings: the record read from the settings file, the settings keys
// and daemon configuration lines written back, the restart, and the lock.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/errors.h"
#include "sdk/ntp.h"
#include "sdk/timezone.h"
#include "tests/bench/bench.h"
#include "tests/sdk/sdk_fixture.h"

// Renames onto the settings file made by this process (each bench child
// counts its own).
int g_infoRenames = 0;

// Interposes rename: renames onto the settings file are counted, then the call goes to the next
// definition found with dlsym(RTLD_NEXT), or fails with -1 if there is none.
extern "C" int rename(const char* from, const char* to) noexcept {
    if (to != nullptr && strcmp(to, "/etc/qorvinfo.conf") == 0) ++g_infoRenames;
    using Real = int (*)(const char*, const char*);
    // The static local does the lookup once per process, on the first rename.
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "rename"));
    return real != nullptr ? real(from, to) : -1;
}

namespace {

constexpr const char* kInfo = "/etc/qorvinfo.conf";
// The exact command line the fake appliance must record for a service restart.
constexpr const char* kRestart = "/usr/qorv/etc/rc.d/S23ntpd.sh restart";

// szPeriod and every other field not set here stay zero.
QORVNTPCONF Record(int client, const char* server, const char* backup, int serverEnabled) {
    QORVNTPCONF c{};
    c.blClientEnabled = client;
    snprintf(c.szServer, sizeof c.szServer, "%s", server);
    snprintf(c.szBackupServer, sizeof c.szBackupServer, "%s", backup);
    c.blServerEnabled = serverEnabled;
    return c;
}

class Ntp : public ::testing::Test {
protected:
    // The service tool is a fake that exits 0, so restarts succeed and show up in ToolCalls.
    void SetUp() override {
        BENCH_REQUIRE();
        a_.AddTool(QORV_NTP_SERVICE, "exit 0");
    }
    bench::FakeAppliance a_;
};

TEST_F(Ntp, GetReadsTheSwitchesAndServers) {
    struct Case {
        std::string info;  // empty: no settings file
        std::string expected;
    };
    // "YES" and "Yes" count as on but "y" does not; the 10-character period and the 64-character
    // server are dropped, while the 63-character backup is kept; without a settings file
    // everything is empty or 0 and the result is still 1.
    const Case cases[] = {
        {"run_ntp_client=\"yes\"\nntpdate_server=\"pool.example\"\n", "1||pool.example||0"},
        {"run_ntp_client=\"YES\"\nrun_ntp_server=\"Yes\"\nntpdate_period=\"daily\"\n"
         "ntpdate_server_backup=\"b.example\"\n",
         "1|daily||b.example|1"},
        {"run_ntp_client=\"no\"\nrun_ntp_server=\"y\"\nntpdate_period=\"1234567890\"\n"
         "ntpdate_server=\"" + std::string(64, 's') + "\"\nntpdate_server_backup=\"" + std::string(63, 'b') + "\"\n",
         "0|||" + std::string(63, 'b') + "|0"},
        {"", "0||||0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        if (!c.info.empty()) {
            a_.WriteFile(kInfo, c.info);
        } else {
            a_.Remove(kInfo);
        }
        const auto o = a_.Call([] {
            QORVNTPCONF conf;
            // Filling the record with 'x' first shows that every string is written and terminated
            // even when its key is missing; otherwise the x bytes would show up in the report.
            memset(&conf, 'x', sizeof conf);
            const int r = QORVNtpGet(&conf);
            sdktest::Report("/tmp/report", std::to_string(conf.blClientEnabled) + "|" + conf.szPeriod + "|" +
                                               conf.szServer + "|" + conf.szBackupServer + "|" +
                                               std::to_string(conf.blServerEnabled));
            return r;
        });
        EXPECT_EQ(o.value, 1);
        EXPECT_EQ(a_.ReadFile("/tmp/report"), c.expected);
    }
    // A null record is refused with -1.
    EXPECT_EQ(a_.Call([] { return QORVNtpGet(nullptr); }).value, -1);
}

// The four access lines that every run removes and that client mode writes back.
constexpr const char* kFixedRestricts =
    "restrict default noquery notrust nomodify\n"
    "restrict -6 default noquery notrust nomodify\n"
    "restrict 127.0.0.1\n"
    "restrict -6 ::1\n";

// Each run keeps the file's mode 0640, adds the four settings keys after the existing hostname
// line, and calls the restart exactly once.
TEST_F(Ntp, SetExEditsTheDaemonLinesAndTheSettingsAndRestartsTheService) {
    // More than 150 characters, longer than the lookup buffer, so finding the server line cannot
    // depend on a single buffered read.
    const std::string longPrefer = "server " + std::string(150, 'l') + " prefer iburst";
    struct Case {
        const char* what;
        std::string before;
        bool absent;  // no record
        QORVNTPCONF conf;
        std::string after;
        std::string info;
    };
    const std::vector<Case> cases = {
        {"client: the server line is replaced, the access lines rebuilt",
         "driftfile /var/lib/ntp/drift\nrestrict default noquery notrust nomodify\nrestrict 127.0.0.1\n"
         "restrict 10.0.0.5\nserver old.example prefer\n",
         false, Record(1, "new.example", "bk.example", 0),
         std::string("driftfile /var/lib/ntp/drift\nserver new.example prefer\n") + kFixedRestricts +
             "restrict new.example\n",
         "run_ntp_client=\"yes\"\nrun_ntp_server=\"no\"\nntpdate_server=\"new.example\"\n"
         "ntpdate_server_backup=\"bk.example\"\n"},
        {"client without a server line: it is appended at the end",
         "driftfile x", false, Record(1, "pool.example", "", 0),
         std::string("driftfile x\nserver pool.example prefer\n") + kFixedRestricts + "restrict pool.example\n",
         "run_ntp_client=\"yes\"\nrun_ntp_server=\"no\"\nntpdate_server=\"pool.example\"\n"
         "ntpdate_server_backup=\"\"\n"},
        {"server: the fixed lines and one further restrict line go, none come back",
         std::string("server a prefer\n") + kFixedRestricts +
             "restrict 10.0.0.1\nrestrict 10.0.0.2\n# restrict commented\n",
         false, Record(0, "x.example", "y.example", 1), "restrict 10.0.0.2\n# restrict commented\n",
         "run_ntp_client=\"no\"\nrun_ntp_server=\"yes\"\nntpdate_server=\"x.example\"\n"
         "ntpdate_server_backup=\"y.example\"\n"},
        {"no record: everything off",
         "server a prefer\n", true, QORVNTPCONF{}, kFixedRestricts,
         "run_ntp_client=\"no\"\nrun_ntp_server=\"no\"\nntpdate_server=\"\"\nntpdate_server_backup=\"\"\n"},
        {"a server line longer than the lookup buffer is still found",
         longPrefer + "\n", false, Record(1, "n.example", "", 1), "server n.example prefer\n",
         "run_ntp_client=\"yes\"\nrun_ntp_server=\"yes\"\nntpdate_server=\"n.example\"\n"
         "ntpdate_server_backup=\"\"\n"},
    };
    // The same appliance serves every case; the daemon configuration, the settings file and the
    // call log are reset first.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        a_.WriteFile(QORV_NTP_CONF, c.before, 0640);
        a_.WriteFile(kInfo, "hostname=\"nas\"\n");
        a_.Remove("/.bench/calls");
        const QORVNTPCONF conf = c.conf;
        const bool absent = c.absent;
        // The record and the flag are captured by value, so the child gets its own copy.
        const auto o = a_.Call([conf, absent] { return QORVNtpSetEx(absent ? nullptr : &conf); });
        EXPECT_EQ(o.value, 1) << o.LogText();
        EXPECT_EQ(a_.ReadFile(QORV_NTP_CONF), c.after);
        EXPECT_EQ(a_.ReadFile(kInfo), "hostname=\"nas\"\n" + c.info);
        EXPECT_EQ(a_.ToolCalls(), std::vector<std::string>{kRestart});
        struct stat st {};
        stat(a_.Path(QORV_NTP_CONF).c_str(), &st);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
    }
}

// Every failure here gives its result with no restart and no settings change, and the daemon
// configuration is left as it was or not created.
TEST_F(Ntp, SetExFailuresGiveTheirResultsAndNoRestart) {
    struct Case {
        const char* what;
        QORVNTPCONF conf;
        bool confIsDir;  // /etc/ntp.conf a directory, else missing or as given
        const char* before;
        int result;
        const char* log;
    };
    const Case cases[] = {
        {"client on, no daemon configuration", Record(1, "a.example", "", 0), false, nullptr, -1,
         ") Failed to get line in ntp.conf (0x900)"},
        {"client off, the server line cannot be removed", Record(0, "", "", 0), true, nullptr, -3,
         ") Failed to remove line in ntp.conf (0x"},
        {"a server name with a line break", Record(1, "a\nrestrict evil", "", 0), false, "server a prefer\n", -1,
         ") Failed to set line in ntp.conf (0xd00)"},
        // It would write "server  prefer" and turn the access line into "restrict ".
        {"the client on without a server", Record(1, "", "", 0), false,
         "server a prefer\nrestrict default noquery notrust nomodify\n", -1,
         ") Failed to set line in ntp.conf (0xd00)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The file is removed first, so the cases with neither a directory nor content run without
        // a daemon configuration at all.
        a_.Remove(QORV_NTP_CONF);
        if (c.confIsDir) a_.MakeDir(QORV_NTP_CONF);
        if (c.before != nullptr) a_.WriteFile(QORV_NTP_CONF, c.before);
        a_.WriteFile(kInfo, "hostname=\"nas\"\n");
        a_.Remove("/.bench/calls");
        const QORVNTPCONF conf = c.conf;
        const auto o = a_.Call([conf] { return QORVNtpSetEx(&conf); });
        EXPECT_EQ(o.value, c.result) << o.LogText();
        EXPECT_TRUE(o.Logged(c.log)) << o.LogText();
        EXPECT_EQ(a_.ReadFile(kInfo), "hostname=\"nas\"\n");
        EXPECT_TRUE(a_.ToolCalls().empty());
        if (c.before != nullptr) {
            EXPECT_EQ(a_.ReadFile(QORV_NTP_CONF), c.before);
        } else if (!c.confIsDir) {
            EXPECT_FALSE(a_.Exists(QORV_NTP_CONF));
        }
    }
}

// The daemon's configuration is replaced once, whole: a cut can never leave
// it without its access lines between their removal and their return.
TEST_F(Ntp, SetExReplacesTheDaemonConfigurationInOneRename) {
    a_.WriteFile(QORV_NTP_CONF, std::string("driftfile x\nserver a prefer\n") + kFixedRestricts + "restrict a\n");
    a_.WriteFile(kInfo, "hostname=\"nas\"\n");
    const auto o = a_.Call([] {
        // The watch is non-blocking, so the read loop ends once the queued events are drained
        // instead of waiting for more.
        const int watch = inotify_init1(IN_NONBLOCK);
        if (watch < 0 || inotify_add_watch(watch, "/etc", IN_MOVED_TO) < 0) return -100;
        const QORVNTPCONF conf = Record(1, "b.example", "", 0);
        if (QORVNtpSetEx(&conf) != 1) return -101;
        int renames = 0;
        alignas(inotify_event) char buf[4096];
        for (ssize_t n; (n = read(watch, buf, sizeof buf)) > 0;) {
            for (char* p = buf; p < buf + n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(p);
                if (e->len > 0 && strcmp(e->name, "ntp.conf") == 0) ++renames;
                // Each event is its header followed by len bytes of name, so the pointer moves
                // past both.
                p += sizeof(inotify_event) + e->len;
            }
        }
        return renames;
    });
    EXPECT_EQ(o.value, 1) << o.LogText();
    EXPECT_EQ(a_.ReadFile(QORV_NTP_CONF),
              std::string("driftfile x\nserver b.example prefer\n") + kFixedRestricts + "restrict b.example\n");
}

// The settings keys are stored in one rewrite: a cut between separate
// stores left the new server stored without the backup server, and the
// rerun, finding the new server, never stored the rest.
TEST_F(Ntp, SetExStoresTheSettingsInOneRename) {
    a_.WriteFile(QORV_NTP_CONF, "server a prefer\n");
    a_.WriteFile(kInfo, "hostname=\"nas\"\nntpdate_server=\"a\"\n");
    const auto o = a_.Call([] {
        const QORVNTPCONF conf = Record(1, "b.example", "", 0);
        // The counter belongs to the child that ran the set, so it is read there and returned as
        // the result.
        return QORVNtpSetEx(&conf) == 1 ? g_infoRenames : -100;
    });
    EXPECT_EQ(o.value, 1) << o.LogText();
    const std::string info = a_.ReadFile(kInfo);
    // Every key must be present together with the line that was there before; the order of the
    // lines is not checked.
    for (const char* line : {"hostname=\"nas\"\n", "run_ntp_client=\"yes\"\n", "run_ntp_server=\"no\"\n",
                             "ntpdate_server=\"b.example\"\n", "ntpdate_server_backup=\"\"\n"}) {
        EXPECT_NE(info.find(line), std::string::npos) << line << info;
    }
}

// A second process holds an exclusive flock on the settings lock; both the NTP set and the time
// zone set must wait about five seconds, fail, and write nothing.
TEST_F(Ntp, WritersGiveUpAfterFiveSecondsWhileAnotherProcessHoldsTheSettingsLock) {
    a_.WriteFile(kInfo, "hostname=\"nas\"\ntimezone=\"Old/Zone\"\n");
    a_.WriteFile(QORV_NTP_CONF, "server a prefer\n");
    a_.MakeDir("/usr/share/zoneinfo/Timezone");
    a_.WriteFile("/usr/share/zoneinfo/Timezone/UTC", "TZif");
    const auto o = a_.Call([] {
        mkdir("/tmp/lock", 0755);
        int ready[2];
        if (pipe(ready) != 0) return -100;
        const pid_t holder = fork();
        if (holder == 0) {
            const int fd = open("/tmp/lock/lock_qorvinfo", O_RDWR | O_CREAT, 0644);
            // The holder reports through the pipe only once it holds the lock, so the timed calls
            // never start before the lock is taken.
            if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
            if (write(ready[1], "x", 1) != 1) _exit(1);
            sleep(60);
            _exit(0);
        }
        char c;
        // This blocks until the holder has the lock.
        if (read(ready[0], &c, 1) != 1) return -101;
        struct Timed {
            int result;
            double seconds;
        };
        // CLOCK_MONOTONIC makes the measured wait immune to changes of the wall clock.
        const auto timed = [](const std::function<int()>& fn) {
            timespec a{}, b{};
            clock_gettime(CLOCK_MONOTONIC, &a);
            const int r = fn();
            clock_gettime(CLOCK_MONOTONIC, &b);
            return Timed{r, static_cast<double>(b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9};
        };
        const QORVNTPCONF conf = Record(1, "new.example", "", 0);
        const Timed set = timed([&conf] { return QORVNtpSetEx(&conf); });
        const Timed zone = timed([] { return QORVZoneSet("UTC", 0); });
        // The holder would otherwise sleep 60 seconds; it is killed and reaped as soon as the
        // timings are taken.
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
        // Each wait must be at least 4.9 and below 8 seconds; only then are the two results
        // encoded as set * 10 + zone.
        const bool waited = set.seconds >= 4.9 && set.seconds < 8 && zone.seconds >= 4.9 && zone.seconds < 8;
        return waited ? set.result * 10 + zone.result : -102;
    });
    // The set must return QORV_NTP_ERR_LOCK and the zone set -1, which together encode as
    // QORV_NTP_ERR_LOCK * 10 - 1.
    EXPECT_EQ(o.value, QORV_NTP_ERR_LOCK * 10 - 1) << o.LogText();
    EXPECT_TRUE(o.Logged("QORVZoneSet(")) << o.LogText();
    EXPECT_TRUE(o.Logged("): lock file failed")) << o.LogText();
    // Neither file changed, no local-time file was made, and no restart ran.
    EXPECT_EQ(a_.ReadFile(kInfo), "hostname=\"nas\"\ntimezone=\"Old/Zone\"\n");
    EXPECT_EQ(a_.ReadFile(QORV_NTP_CONF), "server a prefer\n");
    EXPECT_FALSE(a_.Exists(QORV_LOCALTIME));
    EXPECT_TRUE(a_.ToolCalls().empty());
}

}  // namespace
