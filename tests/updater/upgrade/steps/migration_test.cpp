// The system migration checks in the fake appliance: files before and after,
// results and the messages that matter; each check also through the whole
// program with its event.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "core/lockfile.h"
#include "tests/bench/bench.h"
#include "tests/updater/upgrade/upgrade_fixture.h"
#include "updater/upgrade/steps/steps.h"

namespace {

using upgrade_test::Messages;
using Lines = std::vector<std::string>;
using Setup = std::function<void(const bench::FakeAppliance&)>;

// Paths as seen inside the fake appliance; a.Path turns one into the host path that stat and chown
// need. The step reads kDefaults as the model's values for maxlanport, supportdomain and
// support_pci_wifi, and writes the settings file kInfo.
constexpr const char* kInfo = "/etc/qorvinfo.conf";
constexpr const char* kDefaults = "/etc.defaults/qorvinfo.conf";
constexpr const char* kSmb = "/usr/qorv/etc/smb.conf";
constexpr const char* kVersion = "/etc.defaults/VERSION";

// Every "file.cpp:123" of a message as "file.cpp:#", the error state's too.
std::string MaskAll(std::string text) {
    // Each search resumes five characters past the last match. Because the digits are replaced by
    // one "#" at at+5, that offset stays valid after the text shrinks. For example, "x.cpp:123
    // [0x2 y.cpp:45]" becomes "x.cpp:# [0x2 y.cpp:#]".
    for (size_t at = text.find(".cpp:"); at != std::string::npos; at = text.find(".cpp:", at + 5)) {
        size_t end = at + 5;
        while (end < text.size() && isdigit(static_cast<unsigned char>(text[end])) != 0) ++end;
        // When no digit follows ".cpp:", end equals at+5 and the text is left as it is, so no
        // stray "#" is added.
        if (end > at + 5) text.replace(at + 5, end - at - 5, "#");
    }
    return text;
}

// The messages of the run that come from `file`, line numbers masked.
Lines From(const bench::Outcome& o, const std::string& file) {
    // The prefix test compares with file + ":# ", so only messages whose leading line number is
    // already "#" match. Lines flagged "<not LOG_ERR> " are kept as well, and MaskAll then masks
    // any other numbers, such as the one inside an errno.
    Lines out;
    for (const std::string& m : Messages(o))
        if (m.rfind(file + ":# ", 0) == 0 || m.rfind("<not LOG_ERR> " + file, 0) == 0) out.push_back(MaskAll(m));
    return out;
}

// An ASSERT failure here returns only from this helper, so the caller's later checks still run.
// The mask 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type
// bits.
void ExpectOwnerAndMode(const bench::FakeAppliance& a, const char* path, uid_t uid, gid_t gid, mode_t mode) {
    struct stat st {};
    ASSERT_EQ(stat(a.Path(path).c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_uid, uid) << path;
    EXPECT_EQ(st.st_gid, gid) << path;
    EXPECT_EQ(st.st_mode & 07777, mode) << path;
}

// Runs only the every-run checks of `event`: no table step has a build this high.
bench::Outcome RunEvent(const bench::FakeAppliance& a, const char* event) {
    // The file is rewritten on every call, so repeated runs in one test all see build 99999 and
    // skip every build-gated table step.
    a.WriteFile(kVersion, "buildnumber=\"99999\"\n");
    return a.Run({"-c", event, "-p", kVersion});
}

// ---- MigrateSetConfigureToNo ----

struct ConfigureCase {
    // what names the case for SCOPED_TRACE; setUp prepares a fresh appliance before the step runs.
    const char* what;
    Setup setUp;
    int result;
    // A nullptr skips the content check, which the case whose settings path is a directory needs.
    const char* infoAfter;  // nullptr: no file
    // These are the expected migration.cpp messages after From has masked them, in order; an empty
    // list means the step logs nothing.
    Lines logged;
};

// The first case shows that the first "configured" line is rewritten in place and quoted, a later
// duplicate line is dropped, and a comment line survives. Either installer marker, when it is a
// regular file, makes the step return 0, leave the file alone and log nothing.
TEST(MigrateSetConfigureToNo, AsksForTheWizardUnlessAnInstallerMarkerExists) {
    BENCH_REQUIRE();
    const std::string ok = "migration.cpp:# [MigrateSetConfigureToNo] Success to set 'configured' of /etc/qorvinfo.conf to no";
    const std::vector<ConfigureCase> cases = {
        {"configured yes becomes no, other lines kept",
         [](auto& a) { a.WriteFile(kInfo, "a=1\nconfigured=\"yes\"\n#c\nconfigured=dup\nz=2"); }, 0,
         "a=1\nconfigured=\"no\"\n#c\nz=2", {ok}},
        {"key added", [](auto& a) { a.WriteFile(kInfo, "a=1\n"); }, 0, "a=1\nconfigured=\"no\"\n", {ok}},
        {"missing file is created", [](auto&) {}, 0, "configured=\"no\"\n", {ok}},
        {"web installer marker", [](auto& a) {
             a.WriteFile(kInfo, "configured=yes\n");
             a.WriteFile("/.WEBINST_OK", "");
         }, 0, "configured=yes\n", {}},
        {"group installer marker", [](auto& a) {
             a.WriteFile(kInfo, "configured=yes\n");
             a.WriteFile("/.GRINST_OK", "");
         }, 0, "configured=yes\n", {}},
        {"a directory is no marker", [](auto& a) {
             a.WriteFile(kInfo, "configured=yes\n");
             // A directory at the marker path does not count as a marker, so the value is still
             // set to "no".
             a.MakeDir("/.GRINST_OK");
         }, 0, "configured=\"no\"\n", {ok}},
        {"settings file is a directory", [](auto& a) { a.MakeDir(kInfo); }, -1, nullptr,
         {"migration.cpp:# [MigrateSetConfigureToNo] Failed to set 'configured' of /etc/qorvinfo.conf to no"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new appliance for each case keeps files from one case out of the next.
        bench::FakeAppliance a;
        c.setUp(a);
        // Call runs the step inside the appliance; o.value holds its return value and o carries
        // the log.
        const auto o = a.Call([] { return MigrateSetConfigureToNo(); });
        EXPECT_EQ(o.value, c.result);
        if (c.infoAfter != nullptr) {
            EXPECT_EQ(a.ReadFile(kInfo), c.infoAfter);
        }
        // LogText is printed only on mismatch, to show the whole log next to the filtered lines.
        EXPECT_EQ(From(o, "migration.cpp"), c.logged) << o.LogText();
    }
}

// This runs the whole program for the before_space_assemble event, which includes this step. After
// the rewrite, the file's owner 12:34 and mode 0640 must be unchanged, and the unrelated hostname
// line must be kept.
TEST(MigrateSetConfigureToNo, KeepsOwnerAndModeThroughTheProgram) {
    BENCH_REQUIRE();
    bench::FakeAppliance a;
    a.WriteFile(kInfo, "configured=yes\nhostname=nas\n", 0640);
    ASSERT_EQ(chown(a.Path(kInfo).c_str(), 12, 34), 0);
    const auto o = RunEvent(a, "before_space_assemble");
    EXPECT_EQ(o.status, 0) << o.LogText();
    EXPECT_EQ(a.ReadFile(kInfo), "configured=\"no\"\nhostname=nas\n");
    ExpectOwnerAndMode(a, kInfo, 12, 34, 0640);
    EXPECT_TRUE(o.Logged("[MigrateSetConfigureToNo] Success to set 'configured'")) << o.LogText();
}

// ---- MigrateCheckQorvLog ----

const char* const kLogPaths[] = {"/var/log/qorvsys.log",   "/var/log/qorvman1.log", "/var/log/qorvconn.log",
                                 "/var/log/qorvbackup.log", "/var/log/qorvcopy.log", "/var/log/qorvsur.log",
                                 "/var/log/qorvnetbkp.log"};

// This writes the old system's settings under /.old_patch_info with the given unique. A nullptr
// endian or alignment leaves that record file out, so the step must fall back on the platform
// named in unique.
void OldSystem(const bench::FakeAppliance& a, const char* unique, const char* endian, const char* align) {
    a.WriteFile("/.old_patch_info/qorvinfo.conf", std::string("unique=\"") + unique + "\"\n");
    if (endian != nullptr) a.WriteFile("/.old_patch_info/.system_info/endian", endian);
    if (align != nullptr) a.WriteFile("/.old_patch_info/.system_info/pgsql_alignment", align);
}

struct LogCase {
    const char* what;
    Setup setUp;
    bool removed;
    Lines logged;  // from migration.cpp
};

// cleaned lists one unlink message per kLogPaths entry in array order, and with appends them after
// a case's leading messages. The numbers in the clean message are comparison results as the cases
// expect them: 1 same, 0 different, -1 unknown. For qorv_powerpc_ds, endian 1 differs from 2,
// giving 0, and alignment 4 matches 4, giving 1.
TEST(MigrateCheckQorvLog, RemovesTheLogDatabasesUnlessByteOrderAndAlignmentMatch) {
    BENCH_REQUIRE();
    Lines cleaned;
    for (const char* p : kLogPaths) cleaned.push_back(std::string("migration.cpp:# unlink [") + p + "]");
    auto with = [&](Lines head) {
        head.insert(head.end(), cleaned.begin(), cleaned.end());
        return head;
    };
    const std::string clean =
        "migration.cpp:# [MigrateCheckQorvLog] Endian or Alignment of platforms are not the same !! Clean old syslog "
        "file (endian: ";
    const std::vector<LogCase> cases = {
        {"no old system information", [](auto&) {}, true,
         with({"migration.cpp:# (IsSameEndian) orginal endian: -1, new endian: -1", clean + "-1, align: -1)."})},
        {"unique without a platform", [](auto& a) { OldSystem(a, "qorv", nullptr, nullptr); }, true,
         with({"migration.cpp:# (IsSameEndian) orginal endian: -1, new endian: -1", clean + "-1, align: -1)."})},
        {"same platform family", [](auto& a) { OldSystem(a, "qorv_x86_ts1", nullptr, nullptr); }, false,
         {"migration.cpp:# (IsSameEndian) orginal endian: 2, new endian: 2",
          "migration.cpp:# (IsSameMaxAlign) org alignment: 4(x86), new alignment: 4",
          "migration.cpp:# [MigrateCheckQorvLog] Endian and Alignment of platforms are the same !! Preserve old "
          "syslog file."}},
        {"same byte order, other alignment", [](auto& a) { OldSystem(a, "qorv_88f6281_ds", nullptr, nullptr); },
         true,
         with({"migration.cpp:# (IsSameEndian) orginal endian: 2, new endian: 2",
               "migration.cpp:# (IsSameMaxAlign) org alignment: 8(88f6281), new alignment: 4",
               clean + "1, align: 0)."})},
        {"records win over the platform name",
         [](auto& a) { OldSystem(a, "qorv_ppc_ds", "little\n", "4\n"); }, false,
         {"migration.cpp:# (IsSameEndian) orginal endian: 2, new endian: 2",
          "migration.cpp:# (IsSameMaxAlign) org alignment: 4(ppc), new alignment: 4",
          "migration.cpp:# [MigrateCheckQorvLog] Endian and Alignment of platforms are the same !! Preserve old "
          "syslog file."}},
        {"big-endian old platform", [](auto& a) { OldSystem(a, "qorv_powerpc_ds", nullptr, "4"); }, true,
         with({"migration.cpp:# (IsSameEndian) orginal endian: 1, new endian: 2",
               "migration.cpp:# (IsSameMaxAlign) org alignment: 4(powerpc), new alignment: 4",
               clean + "0, align: 1)."})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bench::FakeAppliance a;
        // The fake tool prints 4, which becomes the new alignment in every case. The x86 name also
        // gives 4 and so matches, while 88f6281 gives 8 and so differs.
        a.AddTool("/usr/qorv/pgsql/bin/pg_controldata", "echo 4");
        for (const char* p : kLogPaths) a.WriteFile(p, "db");
        // A log outside the list must survive every case, so removal is limited to the listed
        // databases.
        a.WriteFile("/var/log/other.log", "keep");
        c.setUp(a);
        const auto o = a.Call([] { return MigrateCheckQorvLog(); });
        // The step returns 0 whether it removes the logs or keeps them.
        EXPECT_EQ(o.value, 0);
        for (const char* p : kLogPaths) EXPECT_EQ(a.Exists(p), !c.removed) << p;
        EXPECT_EQ(a.ReadFile("/var/log/other.log"), "keep");
        EXPECT_EQ(From(o, "migration.cpp"), c.logged) << o.LogText();
    }
}

// The tool prints 8, so x86's alignment of 4 no longer matches and the logs are cleaned. The
// configured syslogfile path replaces /var/log/qorvsys.log, which is kept. The empty surlogfile
// leaves the default /var/log/qorvsur.log in place, which is removed.
TEST(MigrateCheckQorvLog, TakesThePathsFromTheLogSettingsThroughTheProgram) {
    BENCH_REQUIRE();
    bench::FakeAppliance a;
    a.AddTool("/usr/qorv/pgsql/bin/pg_controldata", "echo 8");
    OldSystem(a, "qorv_x86_ts1", nullptr, nullptr);
    a.WriteFile("/etc/qorvlog.conf", "syslogfile=/volume1/.log/sys.db\nsurlogfile=\n");
    a.WriteFile("/volume1/.log/sys.db", "db");
    a.WriteFile("/var/log/qorvsys.log", "not the configured one");
    a.WriteFile("/var/log/qorvsur.log", "db");
    const auto o = RunEvent(a, "before_service_start");
    // Other every-run steps of this event may fail; this one must not.
    const Lines all = Messages(o);
    const auto clean = std::find_if(all.begin(), all.end(),
                                    [](const std::string& m) { return m.find("Clean old syslog file") != std::string::npos; });
    ASSERT_NE(clean, all.end()) << o.LogText();
    // The search starts at the clean message, so engine failures logged by earlier steps of the
    // event are tolerated. Only a failure after this step's messages fails the test.
    EXPECT_EQ(std::find(clean, all.end(), "engine.cpp:# failed to update config for version: 99999"), all.end())
        << o.LogText();
    EXPECT_FALSE(a.Exists("/volume1/.log/sys.db"));
    EXPECT_TRUE(a.Exists("/var/log/qorvsys.log"));
    EXPECT_FALSE(a.Exists("/var/log/qorvsur.log"));
    const Lines logged = From(o, "migration.cpp");
    ASSERT_GE(logged.size(), 3u) << o.LogText();
    // The second message is the alignment comparison; 4 comes from the x86 name and 8 from the
    // fake tool.
    EXPECT_EQ(logged[1], "migration.cpp:# (IsSameMaxAlign) org alignment: 4(x86), new alignment: 8");
    // The first unlink follows the endian, alignment and clean messages, and it is the configured
    // path, not the default one.
    EXPECT_EQ(logged[3], "migration.cpp:# unlink [/volume1/.log/sys.db]");
    // The tool is called once, with the one option shown.
    EXPECT_EQ(a.ToolCalls(), (Lines{"/usr/qorv/pgsql/bin/pg_controldata --dump-alignment"}));
}

// ---- MigrateCheckInfoMaxLanPort ----

struct LanCase {
    const char* what;
    Setup setUp;
    // The step returns 0 on success and -1 on failure, as the cases expect.
    int result;
    const char* infoAfter;
    Lines logged;
};

// The value is copied from the defaults and always written back quoted. When the settings file
// lacks a final newline, one is inserted before the appended key, so "x=1" becomes
// "x=1\nmaxlanport=\"1\"\n". In every failing case the settings file is left unchanged, and the
// failure message is followed by the general "Failed !".
TEST(MigrateCheckInfoMaxLanPort, CopiesTheModelsPortCount) {
    BENCH_REQUIRE();
    const std::string ok = "migration.cpp:# [MigrateCheckInfoMaxLanPort] Success !";
    const std::string failed = "migration.cpp:# [MigrateCheckInfoMaxLanPort] Failed !";
    const std::vector<LanCase> cases = {
        {"replaces the old value", [](auto& a) {
             a.WriteFile(kDefaults, "maxlanport=\"4\"\n");
             a.WriteFile(kInfo, "x=1\nmaxlanport=\"2\"\ny=2\n");
         }, 0, "x=1\nmaxlanport=\"4\"\ny=2\n", {ok}},
        {"adds a missing key", [](auto& a) {
             a.WriteFile(kDefaults, "maxlanport=1");
             a.WriteFile(kInfo, "x=1");
         }, 0, "x=1\nmaxlanport=\"1\"\n", {ok}},
        {"no key in the defaults", [](auto& a) {
             a.WriteFile(kDefaults, "supportraid=yes\n");
             a.WriteFile(kInfo, "maxlanport=\"2\"\n");
         }, -1, "maxlanport=\"2\"\n",
         {"migration.cpp:# [MigrateCheckInfoMaxLanPort] failed to get maxlanport from /etc.defaults/qorvinfo.conf "
          "errno=[0x2000 keyvalue.cpp:#]",
          failed}},
        {"no defaults file", [](auto& a) { a.WriteFile(kInfo, "maxlanport=\"2\"\n"); }, -1, "maxlanport=\"2\"\n",
         {"migration.cpp:# [MigrateCheckInfoMaxLanPort] failed to get maxlanport from /etc.defaults/qorvinfo.conf "
          "errno=[0x0900 rewrite.cpp:#]",
          failed}},
        {"a value too long for its buffer", [](auto& a) {
             // A 40-digit value fails the read with its own error code, distinct from a missing
             // key or a missing file.
             a.WriteFile(kDefaults, "maxlanport=" + std::string(40, '9') + "\n");
             a.WriteFile(kInfo, "maxlanport=\"2\"\n");
         }, -1, "maxlanport=\"2\"\n",
         {"migration.cpp:# [MigrateCheckInfoMaxLanPort] failed to get maxlanport from /etc.defaults/qorvinfo.conf "
          "errno=[0x0100 keyvalue.cpp:#]",
          failed}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bench::FakeAppliance a;
        c.setUp(a);
        const auto o = a.Call([] { return MigrateCheckInfoMaxLanPort(); });
        EXPECT_EQ(o.value, c.result);
        EXPECT_EQ(a.ReadFile(kInfo), c.infoAfter);
        EXPECT_EQ(From(o, "migration.cpp"), c.logged) << o.LogText();
    }
}

TEST(MigrateCheckInfoMaxLanPort, ASettingsFileThatCannotBeWrittenFails) {
    BENCH_REQUIRE();
    bench::FakeAppliance a;
    a.WriteFile(kDefaults, "maxlanport=2\n");
    // A directory at the settings path makes the write fail after a good read of "2". Only the
    // message prefix is compared because the error code is not pinned down.
    a.MakeDir(kInfo);
    const auto o = a.Call([] { return MigrateCheckInfoMaxLanPort(); });
    EXPECT_EQ(o.value, -1);
    const Lines logged = From(o, "migration.cpp");
    ASSERT_EQ(logged.size(), 2u) << o.LogText();
    // rfind with position 0 returning 0 is a prefix test.
    EXPECT_EQ(logged[0].rfind("migration.cpp:# [MigrateCheckInfoMaxLanPort] failed to set maxlanport(2) into "
                              "/etc/qorvinfo.conf errno=[0x",
                              0),
              0u)
        << logged[0];
    EXPECT_EQ(logged[1], "migration.cpp:# [MigrateCheckInfoMaxLanPort] Failed !");
}

TEST(MigrateCheckInfoMaxLanPort, RunsAtEveryNetworkStartThroughTheProgram) {
    BENCH_REQUIRE();
    bench::FakeAppliance a;
    // support_pci_wifi=yes is set so that the wireless step of the same event sees a model with
    // wireless.
    a.WriteFile(kDefaults, "maxlanport=\"4\"\nsupport_pci_wifi=yes\n");
    a.WriteFile(kInfo, "maxlanport=\"2\"\n", 0600);
    ASSERT_EQ(chown(a.Path(kInfo).c_str(), 5, 6), 0);
    // After each run the test puts back 8. The next run restores 4, which shows the step runs at
    // every before_network_start and not only once.
    for (int run = 0; run < 2; ++run) {
        const auto o = RunEvent(a, "before_network_start");
        EXPECT_EQ(o.status, 0) << o.LogText();
        EXPECT_EQ(a.ReadFile(kInfo), "maxlanport=\"4\"\n");
        EXPECT_TRUE(o.Logged("[MigrateCheckInfoMaxLanPort] Success !")) << o.LogText();
        a.WriteFile(kInfo, "maxlanport=\"8\"\n", 0600);
        // The test sets owner 5:6 again itself, so the final ownership check compares against
        // values it has just set.
        ASSERT_EQ(chown(a.Path(kInfo).c_str(), 5, 6), 0);
    }
    // Without the defaults file the step fails and the program exits with status 255. The settings
    // file keeps its value 8, its owner and its mode, and the engine logs the failed update for
    // build 99999.
    a.Remove(kDefaults);
    const auto failed = RunEvent(a, "before_network_start");
    EXPECT_EQ(failed.status, 255);
    EXPECT_EQ(a.ReadFile(kInfo), "maxlanport=\"8\"\n");
    ExpectOwnerAndMode(a, kInfo, 5, 6, 0600);
    EXPECT_TRUE(failed.Logged("failed to update config for version: 99999")) << failed.LogText();
}

// ---- MigrateCheckDomainConf ----

constexpr const char* kDomainSmb =
    "# shares\n[global]\nworkgroup = CORP\nsecurity = ADS\nrealm = CORP.EXAMPLE\npassword server = dc1\n"
    "log level = 1\n[homes]\npath = /volume1/homes\n";

struct DomainCase {
    const char* what;
    // This is the text written to kDefaults; an empty string gives a model without domain support.
    const char* defaults;
    const char* smb;  // nullptr: none
    int result;
    const char* smbAfter;   // nullptr: as before
    const char* infoAfter;  // /etc/qorvinfo.conf after
    Lines logged;
};

// A model without supportdomain in a domain has the [global] domain keys removed. After the
// remaining keys it gets "security = user" and "workgroup = WorkGroup", and domainjoined and
// enableduserhome both become "no". Every other case returns 0 and logs a skip with the detected
// support and enabled flags.
TEST(MigrateCheckDomainConf, LeavesTheDomainOnlyWhenTheModelCannotKeepIt) {
    BENCH_REQUIRE();
    const char* info = "domainjoined=\"yes\"\nenableduserhome=\"yes\"\n";
    const std::string skip = "migration.cpp:# [MigrateCheckDomainConf] Skip removing domain config ";
    const std::vector<DomainCase> cases = {
        {"unsupported model in a domain", "supportdomain=no\n", kDomainSmb, 0,
         "# shares\n[global]\nlog level = 1\nsecurity = user\nworkgroup = WorkGroup\n[homes]\npath = "
         "/volume1/homes\n",
         "domainjoined=\"no\"\nenableduserhome=\"no\"\n",
         {"migration.cpp:# [MigrateCheckDomainConf] Success to removing config of domain"}},
        {"supported model in a domain", "supportdomain=yes\n", kDomainSmb, 0, nullptr, info,
         {skip + "(is_support: 1, is_enabled: 1)"}},
        {"supported model in a workgroup", "supportdomain=\"YES\"\n", "[global]\nsecurity = user\n", 0, nullptr,
         info, {skip + "(is_support: 1, is_enabled: 0)"}},
        {"unsupported model in a workgroup", "", "[global]\nworkgroup = HOME\n", 0, nullptr, info,
         {skip + "(is_support: 0, is_enabled: 0)"}},
        {"older domain mode", "supportdomain=no\n", "[global]\nsecurity=domain\nworkgroup=NT\n", 0,
         "[global]\nsecurity = user\nworkgroup = WorkGroup\n", "domainjoined=\"no\"\nenableduserhome=\"no\"\n",
         {"migration.cpp:# [MigrateCheckDomainConf] Success to removing config of domain"}},
        {"no sharing configuration", "supportdomain=no\n", nullptr, 0, nullptr, info,
         {"migration.cpp:# Failed to WINIQuery1.[0x0900 rewrite.cpp:#]", skip + "(is_support: 0, is_enabled: 0)"}},
        {"no [global] section", "supportdomain=no\n", "[homes]\nsecurity = ads\n", 0, nullptr, info,
         {"migration.cpp:# Failed to WINIQuery1.[0x2200 domain.cpp:#]", skip + "(is_support: 0, is_enabled: 0)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bench::FakeAppliance a;
        a.WriteFile(kDefaults, c.defaults);
        a.WriteFile(kInfo, info);
        if (c.smb != nullptr) a.WriteFile(kSmb, c.smb, 0600);
        const auto o = a.Call([] { return MigrateCheckDomainConf(); });
        EXPECT_EQ(o.value, c.result);
        if (c.smb != nullptr) {
            // A nullptr smbAfter means the step must leave smb.conf byte for byte unchanged.
            EXPECT_EQ(a.ReadFile(kSmb), c.smbAfter != nullptr ? c.smbAfter : c.smb);
            // After the step, smb.conf must be owned by 0:0 with mode 0600.
            ExpectOwnerAndMode(a, kSmb, 0, 0, 0600);
        }
        EXPECT_EQ(a.ReadFile(kInfo), c.infoAfter);
        EXPECT_EQ(From(o, "migration.cpp"), c.logged) << o.LogText();
    }
}

// A child process takes the exclusive non-blocking SMB lock and reports through a pipe whether it
// got it. The step runs only while the lock is held, and it must return -1 and leave both files
// unchanged.
TEST(MigrateCheckDomainConf, AJoinThatCannotBeWrittenFailsAndKeepsTheSettings) {
    BENCH_REQUIRE();
    bench::FakeAppliance a;
    a.WriteFile(kDefaults, "supportdomain=no\n");
    a.WriteFile(kInfo, "domainjoined=\"yes\"\nenableduserhome=\"yes\"\n");
    a.WriteFile(kSmb, kDomainSmb);
    // The sharing lock is held by another program of the appliance.
    const auto o = a.Call([] {
        int ready[2];
        // -2 marks a failed test setup, which cannot be mistaken for the step's own -1.
        if (pipe(ready) != 0) return -2;
        const pid_t holder = fork();
        if (holder == 0) {
            const char taken = QLIBCFileLock(QLIBC_LOCK_SMB | QLIBC_LOCK_EX | QLIBC_LOCK_NB, 0) == 0 ? 'y' : 'n';
            if (write(ready[1], &taken, 1) != 1) _exit(1);
            // The child holds the lock until the parent kills it.
            pause();
            _exit(0);
        }
        char taken = 'n';
        // The read waits for the child's byte, so the step never runs before the lock is taken.
        const bool held = read(ready[0], &taken, 1) == 1 && taken == 'y';
        const int rc = held ? MigrateCheckDomainConf() : -2;
        kill(holder, SIGKILL);
        // The killed child is reaped, so no process outlives the call.
        waitpid(holder, nullptr, 0);
        return rc;
    });
    EXPECT_EQ(o.value, -1);
    EXPECT_EQ(a.ReadFile(kSmb), kDomainSmb);
    EXPECT_EQ(a.ReadFile(kInfo), "domainjoined=\"yes\"\nenableduserhome=\"yes\"\n");
    EXPECT_EQ(From(o, "migration.cpp"),
              (Lines{"migration.cpp:# Failed to clear domain info, errno=[0x0400 lockfile.cpp:#]",
                     "migration.cpp:# [MigrateCheckDomainConf] Failed to removing config of domain"}))
        << o.LogText();
}

// The web installer marker keeps the configure step of the same event from changing
// configured=yes. smb.conf keeps owner 7:8 and mode 0644, while the settings file must end up
// owned by 0:0 with mode 0640 and gain enableduserhome="no".
TEST(MigrateCheckDomainConf, RunsBeforeTheSpacesAreAssembledThroughTheProgram) {
    BENCH_REQUIRE();
    bench::FakeAppliance a;
    a.WriteFile(kDefaults, "supportdomain=no\n");
    a.WriteFile(kInfo, "configured=yes\ndomainjoined=\"yes\"\n", 0640);
    a.WriteFile("/.WEBINST_OK", "");
    a.WriteFile(kSmb, "[global]\nsecurity = ads\nworkgroup = CORP\n", 0644);
    ASSERT_EQ(chown(a.Path(kSmb).c_str(), 7, 8), 0);
    const auto o = RunEvent(a, "before_space_assemble");
    EXPECT_EQ(o.status, 0) << o.LogText();
    EXPECT_EQ(a.ReadFile(kSmb), "[global]\nsecurity = user\nworkgroup = WorkGroup\n");
    ExpectOwnerAndMode(a, kSmb, 7, 8, 0644);
    EXPECT_EQ(a.ReadFile(kInfo), "configured=yes\ndomainjoined=\"no\"\nenableduserhome=\"no\"\n");
    ExpectOwnerAndMode(a, kInfo, 0, 0, 0640);
}

// ---- MigrateCheckWirelessConf ----

const char* const kWirelessFiles[] = {
    "/etc/sysconfig/network-scripts/ifcfg-wlan0", "/etc/sysconfig/network-scripts/ifcfg-lbr0",
    "/etc/sysconfig/network-scripts/ifcfg-br0",   "/usr/qorv/etc/pci-wireless.info",
    "/etc/dhcpd/dhcpd-lbr0-lbr0.info",            "/etc/dhcpd/dhcpd-lbr0-lbr0.conf",
    "/etc/hostapd/hostapd-wlan0.info",            "/etc/hostapd/hostapd-wlan0.conf"};
// This file is edited rather than removed: its BRIDGE lines go when the model has no wireless.
constexpr const char* kEth0 = "/etc/sysconfig/network-scripts/ifcfg-eth0";

// Only a support_pci_wifi value of yes, quoted or not, keeps the files. "no" and a missing key
// remove all eight. Every BRIDGE line of eth0 goes, quoted or not and whatever the bridge, and the
// rewritten file ends with a newline. eth1 is left as it is, and no case logs anything.
TEST(MigrateCheckWirelessConf, DropsTheWirelessSettingsOfAModelWithoutWireless) {
    BENCH_REQUIRE();
    struct Case {
        const char* defaults;
        bool removed;
    };
    for (const Case& c : {Case{"support_pci_wifi=\"yes\"\n", false}, Case{"support_pci_wifi=no\n", true},
                          Case{"", true}}) {
        SCOPED_TRACE(c.defaults);
        bench::FakeAppliance a;
        a.WriteFile(kDefaults, c.defaults);
        for (const char* p : kWirelessFiles) a.WriteFile(p, "x=1\n");
        a.WriteFile("/etc/sysconfig/network-scripts/ifcfg-eth1", "BRIDGE=lbr0\n");
        a.WriteFile(kEth0, "DEVICE=eth0\nBRIDGE=lbr0\nONBOOT=yes\nBRIDGE=\"br0\"", 0600);
        const auto o = a.Call([] { return MigrateCheckWirelessConf(); });
        EXPECT_EQ(o.value, 0);
        for (const char* p : kWirelessFiles) EXPECT_EQ(a.Exists(p), !c.removed) << p;
        EXPECT_EQ(a.ReadFile(kEth0), c.removed ? "DEVICE=eth0\nONBOOT=yes\n"
                                               : "DEVICE=eth0\nBRIDGE=lbr0\nONBOOT=yes\nBRIDGE=\"br0\"");
        ExpectOwnerAndMode(a, kEth0, 0, 0, 0600);
        EXPECT_EQ(a.ReadFile("/etc/sysconfig/network-scripts/ifcfg-eth1"), "BRIDGE=lbr0\n");
        EXPECT_EQ(From(o, "migration.cpp"), Lines{}) << o.LogText();
    }
}

// The defaults have no support_pci_wifi, so the single hostapd file is removed. The missing eth0
// file is not created and the event still exits 0. The matching maxlanport values let the
// port-count step of the same event succeed.
TEST(MigrateCheckWirelessConf, NothingToRemoveStillSucceedsThroughTheProgram) {
    BENCH_REQUIRE();
    bench::FakeAppliance a;
    a.WriteFile(kDefaults, "maxlanport=2\n");
    a.WriteFile(kInfo, "maxlanport=2\n");
    a.WriteFile("/etc/hostapd/hostapd-wlan0.conf", "ssid=x\n");
    const auto o = RunEvent(a, "before_network_start");
    EXPECT_EQ(o.status, 0) << o.LogText();
    EXPECT_FALSE(a.Exists("/etc/hostapd/hostapd-wlan0.conf"));
    EXPECT_FALSE(a.Exists(kEth0));
}

}  // namespace
