// The time, schedule and system setting steps in the fake appliance: files
// before and after byte for byte, results and the lines they log, through the
// whole program and in-process where a fake driver is needed.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "sdk/appliance/fan.h"
#include "sdk/appliance/shares.h"
#include "tests/bench/bench.h"
#include "tests/bench/fake_qorvbios.h"
#include "tests/updater/upgrade/upgrade_fixture.h"
#include "updater/upgrade/steps/steps.h"

namespace {

// Keys of /etc/qorvinfo.conf that later steps of other families write in a
// run through the program (HTTPS, telnet, the database service).
const std::set<std::string> kOtherFamiliesKeys = {"runWebHTTPS", "runtelnet", "runpgsql"};

// Tests the upgrade steps that rewrite time, schedule and system settings, working on the
// fixture's fake appliance file tree. Each test writes its input files and then runs a step in one
// of two ways. One way calls the step function in-process through a_.Call. The other runs the
// whole updater binary for an event and build number through Upgrade. Checks compare the resulting
// files byte for byte, their permission bits, the step's return value, and the log lines the step
// emitted in their masked form. Upgrade runs the binary's start-up pass once per fixture before
// the first versioned run, so later runs see an already-installed tree.
constexpr const char* kInfo = "/etc/qorvinfo.conf";
constexpr const char* kDefaults = "/etc.defaults/qorvinfo.conf";
constexpr const char* kVersion = "/etc.defaults/VERSION";
constexpr const char* kCrontab = "/etc/crontab";

// Fixture holding one fake appliance per test, plus a flag recording whether the first-time pass
// of the updater has already run in it.
class SystemSettings : public ::testing::Test {
protected:
    // Seeds every test with a defaults file naming a model and a stub time-daemon rc script that
    // exits 0, so steps that read the model or restart that daemon find both.
    void SetUp() override {
        BENCH_REQUIRE();
        a_.WriteFile(kDefaults, "model=\"x86\"\n");
        a_.AddTool("/usr/qorv/etc/rc.d/S23ntpd.sh", "exit 0");
    }
    // updater -c EVENT -p VERSION as start-up runs it, with the old build.
    // The program may not set the machine's kernel time zone: the child
    // drops that capability from its bounding set before it starts it.
    bench::Outcome Upgrade(unsigned build, const char* event = "before_service_start") {
        // The build number written to the VERSION file decides which versioned steps the program
        // treats as pending, e.g. 807 versus 9000 in the tests below.
        a_.WriteFile(kVersion, "buildnumber=" + std::to_string(build) + "\n");
        // Only the first call in a fixture runs the before_raduz_start event with -p /none; later
        // calls skip it because installed_ stays true for the life of the fixture.
        if (!installed_) {
            a_.Run({"-c", "before_raduz_start", "-p", "/none"});
            installed_ = true;
        }
        const std::string cmd = std::string("/bin/updater -c ") + event + " -p " + kVersion;
        return a_.Call([cmd] {
            // A failed drop returns -100, a value no exit status can produce, so a test sees the
            // setup failure instead of a misleading program result.
            if (prctl(PR_CAPBSET_DROP, CAP_SYS_TIME, 0, 0, 0) != 0) return -100;
            const int s = system(cmd.c_str());
            // A child killed by a signal yields -1 rather than an exit code.
            return WIFEXITED(s) ? WEXITSTATUS(s) : -1;
        });
    }
    // The masked lines this family logged.
    static std::vector<std::string> Ours(const bench::Outcome& o) {
        // Keeps only lines that start with the step file's masked prefix or with the zone-update
        // warning, so lines logged by other families never match an expectation.
        std::vector<std::string> lines;
        for (const auto& l : o.logs) {
            const std::string m = upgrade_test::MaskLine(l.text);
            // rfind with position 0 is a starts-with test; the expectations below are written in
            // the same masked form, e.g. "system_settings.cpp:# UpdateCrondConf".
            if (m.rfind("system_settings.cpp:", 0) == 0 || m.rfind("update zoneinfo", 0) == 0) lines.push_back(m);
        }
        return lines;
    }
    // Exact match against one masked line; a line that merely contains the text does not count.
    static bool Has(const bench::Outcome& o, const std::string& line) {
        for (const auto& l : Ours(o))
            if (l == line) return true;
        return false;
    }
    // Returns only the permission and special bits (07777), so tests can check that a rewrite kept
    // a file's mode such as 0640.
    mode_t Mode(const char* path) const {
        struct stat st {};
        stat(a_.Path(path).c_str(), &st);
        return st.st_mode & 07777;
    }
    bench::FakeAppliance a_;
    bool installed_ = false;
};

TEST_F(SystemSettings, UpgradeCodePageMapsEachKeyAndDropsTheAppleOne) {
    struct Case {
        const char* before;
        const char* after;
    };
    // Traced from the table: 932 becomes jpn, 437 becomes enu, and a value not in the mapping
    // (123456789) falls back to enu. A missing codepage_mediaservice is added as enu, and
    // codepage_apple is removed. Bare numbers are rewritten as quoted names.
    const Case cases[] = {
        {"hostname=\"nas\"\ncodepage=\"932\"\ncodepage_apple=\"x\"\n",
         "hostname=\"nas\"\ncodepage=\"jpn\"\ncodepage_mediaservice=\"enu\"\n"},
        {"codepage=437\ncodepage_mediaservice=1254\n", "codepage=\"enu\"\ncodepage_mediaservice=\"trk\"\n"},
        {"codepage=\"123456789\"\ncodepage_mediaservice=\"852\"\n",
         "codepage=\"enu\"\ncodepage_mediaservice=\"plk\"\n"},
        // Carried forward already by a run that did not end: kept.
        {"codepage=\"cht\"\ncodepage_mediaservice=\"jpn\"\n", "codepage=\"cht\"\ncodepage_mediaservice=\"jpn\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before);
        // Mode 0640 is set so the check after the step proves the rewrite did not reset the file's
        // permissions.
        a_.WriteFile(kInfo, c.before, 0640);
        const auto o = a_.Call([] { return UpgradeCodePage(); });
        EXPECT_EQ(o.value, 0);
        EXPECT_EQ(a_.ReadFile(kInfo), c.after);
        EXPECT_EQ(Mode(kInfo), 0640u);
        // Both the per-key helper and the outer step must have logged, so passing this check needs
        // the step to go through the per-key path.
        EXPECT_TRUE(Has(o, "system_settings.cpp:# UpgradeCodePageByKey")) << o.LogText();
        EXPECT_TRUE(Has(o, "system_settings.cpp:# UpgradeCodePage")) << o.LogText();
    }
    // Through the program: the later steps of the event run too.
    a_.WriteFile(kInfo, "codepage=\"950\"\n");
    const auto o = Upgrade(807);
    // Keys written by other families' later steps are stripped before comparing;
    // run_ntp_server="no" remains because a time step of this same family adds it in the same
    // event.
    EXPECT_EQ(upgrade_test::WithoutKeys(a_.ReadFile(kInfo), kOtherFamiliesKeys), "codepage=\"cht\"\ncodepage_mediaservice=\"enu\"\nrun_ntp_server=\"no\"\n");
    EXPECT_TRUE(Has(o, "system_settings.cpp:# UpgradeCodePage")) << o.LogText();
}

TEST_F(SystemSettings, UpdateRemoveMailTestKeyFailsWhenTheKeyIsGone) {
    // The last line has no trailing newline, and the expected result keeps it that way: only the
    // eventtest line is removed.
    a_.WriteFile(kInfo, "a=1\neventtest=\"yes\"\nb=2");
    EXPECT_EQ(a_.Call([] { return UpdateRemoveMailTestKey(); }).value, 0);
    EXPECT_EQ(a_.ReadFile(kInfo), "a=1\nb=2");
    // A second call finds no key to remove, so removal is not idempotent: it returns -1 and logs
    // the error code.
    const auto o = a_.Call([] { return UpdateRemoveMailTestKey(); });
    EXPECT_EQ(o.value, -1);
    EXPECT_TRUE(Has(o, "system_settings.cpp:# Fail to remove key [eventtest] from /etc/qorvinfo.conf, qorverr=[0x2000]"))
        << o.LogText();
    a_.Remove(kInfo);
    // A missing info file also yields -1.
    EXPECT_EQ(a_.Call([] { return UpdateRemoveMailTestKey(); }).value, -1);
}

TEST_F(SystemSettings, UpdateSchedPowerConfigMovesPowerOnAndOffTimes) {
    a_.WriteFile(kDefaults, "support_auto_poweron=\"yes\"\n");
    // Installs the fake firmware device that StartFakeBiosDriver serves in the child; the step
    // returns -100 if the driver cannot start.
    bench::FakeBiosDevice(a_, {"3 1"});
    // Hour 25 and minute 70 are out of range and come out as 0:00. Of the seven day flags, the
    // first and last are set, giving mask 0x41. Entry 2 is disabled and left out.
    a_.WriteFile(kInfo, "auto_poweron_enable1=\"yes\"\nauto_poweron_date1=\"25:70,1,0,0,0,0,0,1\"\n"
                        "auto_poweron_enable2=\"no\"\nauto_poweron_date2=\"7:5,0,1\"\n");
    // The poweroff job runs on days 1,2 at 22:30, which gives mask 0x06, hour 22 and minute 30.
    a_.WriteFile(kCrontab, "30\t22\t*\t*\t1,2\troot\t/sbin/poweroff\n");
    const auto o = a_.Call([] { return bench::StartFakeBiosDriver() ? UpdateSchedPowerConfig() : -100; });
    EXPECT_EQ(o.value, 0);
    // enabled<<24 | mask<<16 | hour<<8 | minute: mask 0x41 at 0:00; off 0x06 at 22:30.
    EXPECT_EQ(a_.ReadFile("/etc/power_sched.conf"),
              "[Power On schedule]\n" + std::to_string((1 << 24) | (0x41 << 16)) + "\n[Power Off schedule]\n" +
                  std::to_string((1 << 24) | (0x06 << 16) | (22 << 8) | 30) + "\n");
    EXPECT_TRUE(Has(o, "system_settings.cpp:# UpdateSchedPowerConfig, err=0")) << o.LogText();

    // Without scheduled power-on support nothing changes and the step fails.
    a_.Remove("/etc/power_sched.conf");
    a_.WriteFile(kDefaults, "support_auto_poweron=\"no\"\n");
    // Runs through the program at a build number that still counts this step as pending.
    const auto p = Upgrade(1311, "before_raduz_start");
    EXPECT_FALSE(a_.Exists("/etc/power_sched.conf"));
    EXPECT_TRUE(Has(p, "system_settings.cpp:# UpdateSchedPowerConfig, err=-1")) << p.LogText();
}

TEST_F(SystemSettings, UpdateDefaultFanSpeedTypeByFanTable) {
    struct Case {
        const char* defaults;
        const char* info;
        int result;
        const char* after;
    };
    // From the table: type 1 writes nothing, 2 writes low, and 3 writes high unless
    // fan_config_type_internal is already set. Type 4 maps internal low to low_stop, but uppercase
    // LOW only to low. Type 5 or a missing type fails with -1 and leaves the file untouched.
    const Case cases[] = {
        {"fan_table_type=1\n", "", 0, ""},
        {"fan_table_type=2\n", "", 0, "fan_speed_type=\"low\"\n"},
        {"fan_table_type=3\n", "", 0, "fan_speed_type=\"high\"\n"},
        {"fan_table_type=3\n", "fan_config_type_internal=low\n", 0, "fan_config_type_internal=low\n"},
        {"fan_table_type=4\n", "fan_config_type_internal=low\n", 0,
         "fan_config_type_internal=low\nfan_speed_type=\"low_stop\"\n"},
        {"fan_table_type=4\n", "fan_config_type_internal=LOW\n", 0,
         "fan_config_type_internal=LOW\nfan_speed_type=\"low\"\n"},
        {"fan_table_type=5\n", "", -1, ""},
        {"model=x\n", "", -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.defaults) + c.info);
        a_.WriteFile(kDefaults, c.defaults);
        a_.WriteFile(kInfo, c.info);
        const auto o = a_.Call([] { return UpdateDefaultFanSpeedType(); });
        EXPECT_EQ(o.value, c.result);
        EXPECT_EQ(a_.ReadFile(kInfo), c.after);
        EXPECT_TRUE(Has(o, "system_settings.cpp:# UpdateDefaultFanSpeedType, err: " + std::to_string(c.result)))
            << o.LogText();
        // The "cannot get type" line appears exactly when the step fails, never on success.
        EXPECT_EQ(Has(o, "system_settings.cpp:# Cannot get the correct type of fan table"), c.result != 0);
    }
    // A quoted type value is read the same as a bare one.
    a_.WriteFile(kDefaults, "fan_table_type=\"2\"\n");
    a_.WriteFile(kInfo, "");
    const auto o = Upgrade(1507);
    EXPECT_EQ(upgrade_test::WithoutKeys(a_.ReadFile(kInfo), kOtherFamiliesKeys), "fan_speed_type=\"low\"\nrun_ntp_server=\"no\"\n");
}

TEST_F(SystemSettings, EveryRunStepsThroughTheProgram) {
    a_.MakeDir("/usr/qorv/etc");
    a_.WriteFile("/usr/qorv/etc/manutil.conf", "x");
    // Tab-separated job with no match in the cleanup, which must survive unchanged.
    const std::string kept = "0\t3\t*\t*\t*\troot\t/usr/bin/backup\n";
    a_.WriteFile(kCrontab,
                 kept + "0 4 * * * root /usr/bin/vacuumdb -a\n10 1 * * * root /bin/rm -f /var/log/*.html\n" +
                     std::string("1 1 * * * root /bin/x \0 y\n", 25) + "5 5 * * * root /bin/last",
                 0600);
    const auto o = Upgrade(9000);
    EXPECT_FALSE(a_.Exists("/usr/qorv/etc/manutil.conf"));
    EXPECT_EQ(a_.ReadFile(kCrontab), kept + std::string("1 1 * * * root /bin/x \0 y\n", 25) + "5 5 * * * root /bin/last");
    // The crontab's 0600 mode must survive the rewrite.
    EXPECT_EQ(Mode(kCrontab), 0600u);
    EXPECT_TRUE(Has(o, "system_settings.cpp:# UpdateUnlinkManUtil, err: 0")) << o.LogText();
    EXPECT_TRUE(Has(o, "system_settings.cpp:# UpdateCrondConf")) << o.LogText();
    // No timezone key is present in the info file, so the zone step logs that it could not read
    // one.
    EXPECT_TRUE(Has(o, "system_settings.cpp:# get timezone failed")) << o.LogText();

    // A directory where the file was fails the first; a missing crontab
    // becomes an empty one as the appliance has it, so that jobs can be added.
    a_.MakeDir("/usr/qorv/etc/manutil.conf");
    a_.Remove(kCrontab);
    const auto d = Upgrade(9000);
    EXPECT_TRUE(Has(d, "system_settings.cpp:# Failed to update [/usr/qorv/etc/manutil.conf], errno=Is a directory"))
        << d.LogText();
    EXPECT_TRUE(Has(d, "system_settings.cpp:# UpdateUnlinkManUtil, err: -1")) << d.LogText();
    // ASSERT stops the test here, because the mode and owner checks below need the file to exist.
    ASSERT_TRUE(a_.Exists(kCrontab));
    EXPECT_EQ(a_.ReadFile(kCrontab), "");
    struct stat st {};
    ASSERT_EQ(stat(a_.Path(kCrontab).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
}

TEST_F(SystemSettings, UpdateZoneInfoReappliesTheZone) {
    const std::string zone = "/usr/share/zoneinfo/UTC";
    // The zone file is copied from the host into the fake tree, so the test only runs where the
    // host's tzdata has UTC.
    if (access(zone.c_str(), R_OK) != 0) GTEST_SKIP() << "the machine's tzdata lacks UTC";
    a_.MakeDir("/usr/share/zoneinfo/Timezone");
    a_.MakeDir("/etc/sysconfig");
    bench::HostShell("cp " + zone + " " + a_.Path("/usr/share/zoneinfo/Timezone/UTC"));
    // tzlist maps the zone name to the POSIX TZ string that the step writes into /etc/TZ.
    a_.WriteFile("/usr/share/zoneinfo/Timezone/tzlist", "UTC=\"UTC0\"\n");
    a_.WriteFile(kInfo, "timezone=\"UTC\"\n");
    a_.WriteFile("/etc/sysconfig/clock", "ZONE=Timezone/UTC\nUTC=false\nARC=false\n");
    const auto o = Upgrade(9000);
    EXPECT_EQ(a_.ReadFile("/etc/localtime"), a_.ReadFile("/usr/share/zoneinfo/Timezone/UTC"));
    EXPECT_EQ(a_.ReadFile("/etc/TZ"), "UTC0\n");
    bool warned = false;
    // The warning is matched on its raw text and its priority, not through Ours, so its
    // LOG_WARNING level is checked too.
    for (const auto& l : o.logs) warned |= l.priority == LOG_WARNING && l.text == "update zoneinfo: UTC";
    EXPECT_TRUE(warned) << o.LogText();
    EXPECT_FALSE(Has(o, "system_settings.cpp:# set timezone failed")) << o.LogText();

    // A name missing from tzlist and the zone directory makes the step log a set failure.
    a_.WriteFile(kInfo, "timezone=\"Nowhere\"\n");
    const auto bad = Upgrade(9000);
    EXPECT_TRUE(Has(bad, "system_settings.cpp:# set timezone failed")) << bad.LogText();
}

TEST_F(SystemSettings, UpdateTimezoneEkaterinburgFixesOnlyTheExactMisspelling) {
    struct Case {
        const char* before;
        int result;
        const char* after;
    };
    // Returns 1 only when it rewrote the value; the match is case-sensitive, so the lowercase
    // spelling is left alone with 0, and a missing key also gives 0.
    const Case cases[] = {
        {"timezone=\"Ekaterinberg\"\n", 1, "timezone=\"Ekaterinburg\"\n"},
        {"timezone=\"ekaterinberg\"\n", 0, "timezone=\"ekaterinberg\"\n"},
        {"hostname=nas\n", 0, "hostname=nas\n"},
    };
    for (const Case& c : cases) {
        a_.WriteFile(kInfo, c.before);
        EXPECT_EQ(a_.Call([] { return UpdateTimezoneEkaterinburg(); }).value, c.result) << c.before;
        EXPECT_EQ(a_.ReadFile(kInfo), c.after);
    }
    // An 80-character zone value makes the step fail with -1.
    a_.WriteFile(kInfo, "timezone=\"" + std::string(80, 'z') + "\"\n");
    EXPECT_EQ(a_.Call([] { return UpdateTimezoneEkaterinburg(); }).value, -1);
    a_.WriteFile(kInfo, "timezone=Ekaterinberg\n");
    // Through the program, the bare value is written back quoted.
    Upgrade(1911);
    EXPECT_EQ(a_.ReadFile(kInfo), "timezone=\"Ekaterinburg\"\nrun_ntp_server=\"no\"\n");
}

TEST_F(SystemSettings, UpdateAutoUpdateScheduleAddsOneJobOnAWeekdayPair) {
    const std::string cmd = "/usr/bin/php -n -d safe_mode_exec_dir='' /usr/qorv/bin/autoupdate.php";
    // An empty info file, "no", and uppercase "YES" all leave the crontab untouched and return 0.
    for (const char* info : {"", "runAutoupdateQVX=no\n", "runAutoupdateQVX=YES\n"}) {
        a_.WriteFile(kInfo, info);
        a_.WriteFile(kCrontab, "0 1 * * * root /bin/true\n");
        EXPECT_EQ(a_.Call([] { return UpdateAutoUpdateSchedule(); }).value, 0);
        EXPECT_EQ(a_.ReadFile(kCrontab), "0 1 * * * root /bin/true\n");
    }
    a_.WriteFile(kInfo, "runAutoupdateQVX=\"yes\"\n");
    const auto o = Upgrade(2156);
    // The whole program run is expected to exit with status 255 here; the step's effect on the
    // crontab is what the test checks.
    EXPECT_EQ(o.value, 255);
    const std::string tab = a_.ReadFile(kCrontab);
    ASSERT_EQ(tab.rfind("0 1 * * * root /bin/true\n", 0), 0u) << tab;
    // 25 is the length of the existing job line with its newline, so line holds only what the step
    // appended.
    const std::string line = tab.substr(25);
    unsigned minute = 99, hour = 99;
    char days[8] = "";
    // %7s reads the day list into the 8-byte buffer with room for the terminator; the result must
    // be one of three weekday pairs, each three days apart.
    ASSERT_EQ(sscanf(line.c_str(), "%u\t%u\t*\t*\t%7s\troot\t", &minute, &hour, days), 3) << line;
    EXPECT_LT(minute, 60u);
    EXPECT_LT(hour, 24u);
    EXPECT_TRUE(std::string(days) == "1,4" || std::string(days) == "2,5" || std::string(days) == "3,6") << days;
    EXPECT_EQ(line.substr(line.size() - cmd.size() - 1), cmd + "\n");
    // A schedule already there, drawn by an earlier pass or chosen by the
    // user, stays as it is.
    EXPECT_EQ(a_.Call([] { return UpdateAutoUpdateSchedule(); }).value, 0);
    EXPECT_EQ(a_.ReadFile(kCrontab), tab);
    const std::string chosen = "0 1 * * * root /bin/true\n15\t3\t*\t*\t0\troot\t" + cmd + "\n";
    a_.WriteFile(kCrontab, chosen);
    EXPECT_EQ(a_.Call([] { return UpdateAutoUpdateSchedule(); }).value, 0);
    EXPECT_EQ(a_.ReadFile(kCrontab), chosen);

    // A 40-character switch value cannot be read, so the step returns -1 and logs it.
    a_.WriteFile(kInfo, "runAutoupdateQVX=\"" + std::string(40, 'y') + "\"\n");
    const auto bad = a_.Call([] { return UpdateAutoUpdateSchedule(); });
    EXPECT_EQ(bad.value, -1);
    EXPECT_TRUE(Has(bad, "system_settings.cpp:# Failed to get runAutoupdateQVX in qorvinfo.conf.")) << bad.LogText();
}

TEST_F(SystemSettings, UpdateRemovePackageRcScriptsOnlyForInstalledPackages) {
    // Before the rc.d directory exists, the step fails with -1.
    EXPECT_EQ(a_.Call([] { return UpdateRemovePackageRcScripts(); }).value, -1);
    a_.MakeDir("/usr/local/etc/rc.d");
    a_.MakeDir("/var/packages/abc");
    a_.WriteFile("/var/packages/def", "not a directory");
    // Only abc.sh is removed: abc is a directory under /var/packages. def is a plain file, ghi is
    // absent, and abc.txt does not end in .sh.
    for (const char* s : {"abc.sh", "def.sh", "ghi.sh", "abc.txt"}) a_.WriteFile(std::string("/usr/local/etc/rc.d/") + s, "x");
    Upgrade(2201);
    EXPECT_FALSE(a_.Exists("/usr/local/etc/rc.d/abc.sh"));
    for (const char* s : {"def.sh", "ghi.sh", "abc.txt"}) EXPECT_TRUE(a_.Exists(std::string("/usr/local/etc/rc.d/") + s)) << s;
}

TEST_F(SystemSettings, NtpKeysAreRenamedWithoutLosingTheValue) {
    a_.WriteFile(kInfo, "run_ntpdate=\"yes\"\nhostname=nas\n", 0600);
    const auto o = Upgrade(2520);
    // The renamed key is appended at the end with its value, the old key is gone, and the server
    // default joins it; the 0600 mode stays.
    EXPECT_EQ(a_.ReadFile(kInfo), "hostname=nas\nrun_ntp_client=\"yes\"\nrun_ntp_server=\"no\"\n");
    EXPECT_EQ(Mode(kInfo), 0600u);
    EXPECT_TRUE(Has(o, "system_settings.cpp:# updater: UpdateNtpToNtpd, err=0")) << o.LogText();

    a_.WriteFile(kInfo, "hostname=nas\n");
    // Folds both results into one value, the first in the units and the second in the tens, so a
    // nonzero result from either shows up in the check.
    const auto none = a_.Call([] { return UpdateNtpToNtpd() + 10 * UpdateNtpClientServerKeys(); });
    EXPECT_EQ(none.value, 0);
    EXPECT_EQ(a_.ReadFile(kInfo), "hostname=nas\nrun_ntp_server=\"no\"\n");
    // Accepts the failure either as the masked line from this step or as raw text anywhere in the
    // log.
    EXPECT_TRUE(Has(none, "system_settings.cpp:# Failed to get run_ntpdate in /etc/qorvinfo.conf.[0x2000 keyvalue.cpp:" +
                              std::string("#]")) ||
                none.Logged("Failed to get run_ntpdate in /etc/qorvinfo.conf.[0x2000"))
        << none.LogText();
    EXPECT_TRUE(none.Logged("Failed to get run_ntpd in /etc/qorvinfo.conf. [0x2000")) << none.LogText();

    // The server switch gets its default only when it is missing: an
    // appliance that serves time keeps serving it, pass after pass.
    for (const char* server : {"yes", "no"}) {
        const std::string info = std::string("run_ntp_client=\"yes\"\nrun_ntp_server=\"") + server + "\"\n";
        a_.WriteFile(kInfo, info);
        EXPECT_EQ(a_.Call([] { return UpdateNtpClientServerKeys(); }).value, 0) << server;
        EXPECT_EQ(a_.ReadFile(kInfo), info) << server;
    }
}

TEST_F(SystemSettings, UpdateNTPServerReplacesOnlyTheOldDefault) {
    const std::string base = "run_ntp_client=\"yes\"\nntpdate_period=\"daily\"\n";
    // Without the daemon's file the write-back fails, and the step still succeeds.
    a_.WriteFile(kInfo, base + "ntpdate_server=\"time.qorv.com\"\n");
    // Without ntp.conf the set call fails with its logged error code, yet the step still returns 0
    // after updating the info file.
    const auto noConf = a_.Call([] { return UpdateNTPServer(); });
    EXPECT_EQ(noConf.value, 0);
    EXPECT_TRUE(noConf.Logged("QORVNtpSetEx() failed!!, qorverr=[0x0900")) << noConf.LogText();
    a_.WriteFile("/etc/ntp.conf", "server time.qorv.com\n");
    const auto o = a_.Call([] { return UpdateNTPServer(); });
    EXPECT_EQ(o.value, 0);
    EXPECT_NE(a_.ReadFile(kInfo).find("ntpdate_server=\"pool.ntp.org\"\n"), std::string::npos)
        << a_.ReadFile(kInfo) << o.LogText();
    EXPECT_TRUE(Has(o, "system_settings.cpp:# UpdateNTPServer, err: 0")) << o.LogText();

    // A backup server longer than the record's field is never written back
    // empty: it stays as the user set it.
    const std::string longBackup = "ntpdate_server_backup=\"" + std::string(70, 'b') + ".example\"\n";
    a_.WriteFile(kInfo, base + "ntpdate_server=\"time.qorv.com\"\n" + longBackup);
    EXPECT_EQ(a_.Call([] { return UpdateNTPServer(); }).value, 0);
    EXPECT_NE(a_.ReadFile(kInfo).find("ntpdate_server=\"pool.ntp.org\"\n"), std::string::npos) << a_.ReadFile(kInfo);
    EXPECT_NE(a_.ReadFile(kInfo).find(longBackup), std::string::npos) << a_.ReadFile(kInfo);

    // A server the user chose is not the old default, so the file stays byte for byte.
    const std::string mine = base + "ntpdate_server=\"ntp.example.net\"\n";
    a_.WriteFile(kInfo, mine);
    EXPECT_EQ(a_.Call([] { return UpdateNTPServer(); }).value, 0);
    EXPECT_EQ(a_.ReadFile(kInfo), mine);

    a_.WriteFile(kInfo, "ntpdate_server=\"time.qorv.com\"\n");
    // With no client key at all, the step logs that NTP does not run and leaves the old server in
    // place.
    const auto off = Upgrade(1568);
    EXPECT_TRUE(Has(off, "system_settings.cpp:# NTP doesn't run")) << off.LogText();
    EXPECT_EQ(a_.ReadFile(kInfo), "ntpdate_server=\"time.qorv.com\"\nrun_ntp_server=\"no\"\n");
}

// The row runs on appliances that keep the client setting under an older
// name, which rows 71 and 75 carry to its newest one later in the pass: the
// row reads every name, and a second pass over rows 13, 71 and 75 changes
// nothing the first did not.
TEST_F(SystemSettings, UpdateNTPServerReadsTheClientSettingUnderEachNameAndASecondPassChangesNothing) {
    struct Case {
        const char* keys;
        bool switches;
    };
    // switches tells whether the old default server is replaced, both in the info file and in
    // ntp.conf with the prefer flag.
    const Case cases[] = {
        {"run_ntpdate=\"yes\"\n", true},
        {"run_ntpd=\"YES\"\n", true},
        {"run_ntp_client=\"yes\"\n", true},
        {"run_ntpdate=\"no\"\n", false},
        // The oldest name decides: rows 71 and 75 carry it over the newer ones.
        {"run_ntp_client=\"no\"\nrun_ntpdate=\"yes\"\n", true},
        {"run_ntp_client=\"yes\"\nrun_ntpd=\"no\"\n", false},
    };
    // The same order as in the program: the server step first, then the two key renames.
    const auto pass = [] {
        UpdateNTPServer();
        UpdateNtpToNtpd();
        return UpdateNtpClientServerKeys();
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        a_.WriteFile(kInfo, std::string(c.keys) + "ntpdate_server=\"time.qorv.com\"\n");
        a_.WriteFile("/etc/ntp.conf", "server time.qorv.com\n");
        a_.Call(pass);
        const std::string info = a_.ReadFile(kInfo);
        const std::string conf = a_.ReadFile("/etc/ntp.conf");
        EXPECT_EQ(info.find("ntpdate_server=\"pool.ntp.org\"\n") != std::string::npos, c.switches) << info;
        EXPECT_EQ(conf.find("server pool.ntp.org prefer\n") != std::string::npos, c.switches) << conf;
        // The second pass must leave both files exactly as the first pass left them.
        a_.Call(pass);
        EXPECT_EQ(a_.ReadFile(kInfo), info);
        EXPECT_EQ(a_.ReadFile("/etc/ntp.conf"), conf);
    }
}

TEST_F(SystemSettings, UpdateDelS2SEntryFromCrontabRemovesEachTasksJob) {
    a_.WriteFile(kDefaults, "support_s2s=yes\n");
    a_.MakeDir("/usr/qorv/etc");
    // Each bracketed section name is a task; a name containing a space must match its quoted form
    // in the crontab.
    a_.WriteFile("/usr/qorv/etc/S2STask.conf", "[t1]\na=1\n[two words]\nb=2\n");
    const std::string kept = "0 1 * * * root /bin/true\n";
    a_.WriteFile(kCrontab, "0 2 * * * root /usr/qorv/bin/s2s_syncer sync \"t1\"\n" + kept +
                               "0 3 * * * root /usr/qorv/bin/s2s_syncer sync \"two words\"\n");
    const auto o = Upgrade(1587);
    EXPECT_EQ(a_.ReadFile(kCrontab), kept);
    EXPECT_TRUE(Has(o, "system_settings.cpp:# UpdateDelS2SEntryFromCrontab, err: 0")) << o.LogText();

    a_.Remove("/usr/qorv/etc/S2STask.conf");
    // A missing task file is not an error: the step returns 0 and logs that no tasks were found.
    const auto none = a_.Call([] { return UpdateDelS2SEntryFromCrontab(); });
    EXPECT_EQ(none.value, 0);
    EXPECT_TRUE(none.Logged("Not found S2S tasks!!, qorverr=[0x0900")) << none.LogText();
}

TEST_F(SystemSettings, UpdateRecycleBinConfSwitchesEveryShareOn) {
    a_.MakeDir("/usr/qorv/etc");
    a_.WriteFile(QORV_SMB_CONF, "[global]\nworkgroup = W\n[homes]\npath = /h\n[Public]\npath = /p\n", 0640);
    a_.WriteFile(kInfo, "cifs_recycle_bin_enabled=\"yes\"\nhostname=nas\n");
    const auto o = Upgrade(2534);
    // A recycle-bin line goes right after every share header, including homes, but not after
    // global; the other lines keep their order.
    EXPECT_EQ(a_.ReadFile(QORV_SMB_CONF), "[global]\nworkgroup = W\n[homes]\nrecycle bin = yes\npath = /h\n"
                                          "[Public]\nrecycle bin = yes\npath = /p\n");
    EXPECT_EQ(Mode(QORV_SMB_CONF), 0640u);
    // The enable key is removed from the info file once the shares carry the setting.
    EXPECT_EQ(a_.ReadFile(kInfo), "hostname=nas\nrun_ntp_server=\"no\"\n");
    EXPECT_FALSE(o.Logged("Upgrade recycle bin conf failed")) << o.LogText();

    // Off: the shares stay, the key goes. No share file: the step fails, the key stays.
    a_.WriteFile(kInfo, "cifs_recycle_bin_enabled=no\n");
    // Disabled: the step returns 0 and removes the key, which empties the file here.
    EXPECT_EQ(a_.Call([] { return UpdateRecycleBinConf(); }).value, 0);
    EXPECT_EQ(a_.ReadFile(kInfo), "");
    a_.Remove(QORV_SMB_CONF);
    a_.WriteFile(kInfo, "cifs_recycle_bin_enabled=yes\n");
    const auto bad = a_.Call([] { return UpdateRecycleBinConf(); });
    EXPECT_EQ(bad.value, -1);
    EXPECT_TRUE(bad.Logged("Upgrade recycle bin conf failed. [0x0900")) << bad.LogText();
    // When the share file is missing, the step fails and the key stays in the info file.
    EXPECT_EQ(a_.ReadFile(kInfo), "cifs_recycle_bin_enabled=yes\n");
}

TEST_F(SystemSettings, LocalShareEnumerationLeavesOutTheServiceSections) {
    a_.MakeDir("/usr/qorv/etc");
    // From this file only Public and Two Words count, in file order. Global is excluded even with
    // a capital G, and so are homes and printers.
    a_.WriteFile(QORV_SMB_CONF, "[Global]\na = 1\n[homes]\n[Public]\npath = /p\n[printers]\n[Two Words]\n");
    const auto o = a_.Call([] {
        SzList* list = QLIBCSzListAlloc(4);
        const int n = QORVShareEnumLocal(&list);
        const bool names = n == 2 && std::string(QLIBCSzListGet(list, 0)) == "Public" &&
                           std::string(QLIBCSzListGet(list, 1)) == "Two Words";
        QLIBCSzListFree(list);
        // A wrong result comes back as 100 plus the count, so a count of 0 cannot pass as success.
        return names ? 0 : 100 + n;
    });
    EXPECT_EQ(o.value, 0);
    a_.Remove(QORV_SMB_CONF);
    EXPECT_EQ(a_.Call([] {
                  SzList* list = QLIBCSzListAlloc(4);
                  const int n = QORVShareEnumLocal(&list);
                  QLIBCSzListFree(list);
                  return n;
              }).value,
              -1);
}

}  // namespace
