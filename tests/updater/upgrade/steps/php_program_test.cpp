// The PHP steps as the start-up scripts run them: `updater -c
// before_service_start -p VERSION` in the fake appliance with the build of
// each step, the files compared byte for byte afterwards. A run from build B
// also runs the later steps of the table, so each case lays out only what its
// step reads and states the end result of the whole run.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/bench/bench.h"
#include "tests/updater/upgrade/steps/php_fixture.h"

namespace {

// Keys of /etc/qorvinfo.conf that later steps of other families write in the
// same run (telnet, the database service, the NTP server switch).
const std::set<std::string> kOtherFamiliesKeys = {"runtelnet", "runpgsql", "run_ntp_server"};

using namespace php_test;
using Files = std::map<std::string, std::optional<std::string>>;  // absent: must not exist

// Version file given to the updater with -p; the buildnumber line that RunFromBuild writes into it
// picks the step of the table where the run starts.
constexpr const char* kVersion = "/etc.defaults/VERSION";
// UpdateSSLInterCert moves this certificate: after its run it is absent and the same bytes sit
// under /usr/qorv/etc/ssl/ssl.intercrt/server-ca.crt.
constexpr const char* kCert = "/usr/qorv/apache/conf/server-ca.crt";
// After UpdateApacheAltPortConf runs, both this file and kAvailable hold a RewriteOptions Inherit
// line directly after the first RewriteEngine on line.
constexpr const char* kSite = "/usr/qorv/etc/sites-enabled/web.alt_port.conf";
constexpr const char* kAvailable = "/usr/qorv/etc/sites-available/web.alt_port.conf";

// The failure messages of the PHP steps and their services.
const std::vector<std::string> kPhpFailures = {
    "Failed to set php configuration", "Failed to enable php extension", "Failed to disable php extension",
    "Failed to add php open_basedir",  "Failed to remove /usr/qorv/etc/php.ini", "install configue file fail!",
    "Remove service record in firewall rule fail!", "Failed to set SZK_RUN_WEB_HTTPS", "failed.(errno:",
    "mkdir fail for path"};

// Runs the updater once for the before_service_start event on the given build; the returned
// Outcome carries whether it exited, its stderr and its log.
bench::Outcome RunFromBuild(const bench::FakeAppliance& a, const std::string& build) {
    // The build goes in quoted; for example, build 1521 gives buildnumber="1521", with
    // majorversion fixed at 4.
    a.WriteFile(kVersion, "majorversion=\"4\"\nbuildnumber=\"" + build + "\"\n");
    return a.Run({"-c", "before_service_start", "-p", kVersion});
}

// One row of a table: `step` only labels failure messages, `before` is laid out by Put, and
// `after` is checked once the single run has finished.
struct ProgramCase {
    const char* step;
    std::string build;
    Files before;
    Files after;
    // Log lines that must each appear; notLogged lines must not, and rows may leave notLogged out.
    std::vector<std::string> logs;
    std::vector<std::string> notLogged = {};
};

// Each row gets a fresh FakeAppliance, so nothing written by one row is seen by the next.
void RunProgramCases(const std::vector<ProgramCase>& cases) {
    for (const auto& c : cases) {
        bench::FakeAppliance a;
        for (const auto& [path, content] : c.before) {
            // A nullopt in `before` means the file is simply not created, so the step sees it
            // missing.
            if (content) Put(a, path, *content, 0640, 1000, 100);
        }
        const auto o = RunFromBuild(a, c.build);
        const std::string what = std::string(c.step) + " from build " + c.build;
        // ASSERT ends the whole test here, so later rows do not run once one updater run fails to
        // exit.
        ASSERT_TRUE(o.exited) << what << "\n" << o.err;
        // This line shows the updater read the build from kVersion; without it, a row's other
        // checks could pass on a run that read no version at all.
        EXPECT_TRUE(o.Logged("Original version number before upgrade: " + c.build + ", event: before_service_start"))
            << what << "\n" << o.LogText();
        for (const auto& [path, content] : c.after) {
            // A nullopt in `after` means the run must have deleted the file or never created it.
            if (!content) {
                EXPECT_FALSE(a.Exists(path)) << what << ": " << path;
            } else if (c.before.count(path) != 0 && c.before.at(path)) {
                ExpectFile(a, path, *content, 0640, 1000, 100, what, kOtherFamiliesKeys);
            } else {
                // Files the run created have an owner set by the updater, so for them only the
                // bytes are compared.
                ASSERT_TRUE(a.Exists(path)) << what << ": " << path;
                // Lines written by other families' later steps, such as runtelnet, are stripped
                // before comparing, so a row needs to state only PHP results.
                EXPECT_EQ(upgrade_test::WithoutKeys(a.ReadFile(path), kOtherFamiliesKeys), *content) << what << ": " << path;
            }
        }
        for (const auto& l : c.logs) EXPECT_TRUE(o.Logged(l)) << what << ": " << l << "\n" << o.LogText();
        for (const auto& l : c.notLogged) EXPECT_FALSE(o.Logged(l)) << what << ": " << l << "\n" << o.LogText();
    }
}

// From 1320 every later step runs in one pass, so this single row states the combined end result
// of all of them.
TEST(PhpProgram, FromBuild1320EveryStepCarriesTheSettingsForward) {
    BENCH_REQUIRE();
    // Three commented extensions that later steps force on, two enabled ones that later steps
    // disable, and gd, which no step touches and must stay as it was.
    const std::string ext =
        ";extension = pdo_pgsql.so\n;extension = mbstring.so\n;extension = curl.so\nextension = intl.so\n"
        "extension = ZendGuardLoader.so\nextension = gd.so\n";
    // notLogged is kPhpFailures, so any failure message from a PHP step or its services fails this
    // row.
    RunProgramCases({{
        "all sixteen",
        "1320",
        {{kInfo, "phpregisterglobal=\"no\"\nphp_cache_enabled=\"yes\"\nrunHTTPS=\"yes\"\ncvg_enable=\"no\"\n"
                 "cvg_httpsenable=\"no\"\nckv_httpport=\"8080\"\n"},
         {kPhpIni, "open_basedir = /share:/tmp\nsafe_mode_exec_dir = /usr/bin\n"},
         {kExtensionIni, ext},
         {kCert, "CA\n"},
         {kSite, "RewriteEngine on\n"}},
        {{kUserSetting,
          "register_globals= Off\napc.enabled= 1\nopen_basedir= /etc.defaults:/share:/tmp\ndisplay_errors= Off\n"
          "safe_mode_exec_dir = /usr/bin\n"},
         {kInfo, "phpregisterglobal=\"no\"\nphp_cache_enabled=\"yes\"\nrunHTTPS=\"yes\"\nrunWebHTTPS=\"yes\"\n"},
         {kPhpIni, std::nullopt},
         {kExtensionIni,
          "extension = pdo_pgsql.so\nextension = mbstring.so\nextension = curl.so\n;extension = intl.so\n"
          ";extension = ZendGuardLoader.so\nextension = gd.so\n"},
         {"/usr/qorv/etc/service.d/qorv_apachesys.sc",
          "[QORV.QAP.App.Kelvado3.Instance_http]\ntitle=\"Kelvado (Extra)\"\n"
          "title_key=\"firewall:firewall_service_opt_file_extra\"\ndesc=\"Extra HTTP port\"\n"
          "desc_key=\"firewall:firewall_service_desc_file_extra\"\nport_forward=\"yes\"\ndst.ports=\"8080/tcp\"\n"
          "[QORV.QAP.App.Kelvado3.Instance_https]\ntitle=\"Kelvado (Extra)\"\n"
          "title_key=\"firewall:firewall_service_opt_file_extra\"\ndesc=\"Additional HTTPS port\"\n"
          "desc_key=\"firewall:firewall_service_desc_file_https_extra\"\nport_forward=\"yes\"\n"
          "dst.ports=\"7001/tcp\"\n"},
         {kCert, std::nullopt},
         {"/usr/qorv/etc/ssl/ssl.intercrt/server-ca.crt", "CA\n"},
         {kSite, "RewriteEngine on\nRewriteOptions Inherit\n"}},
        {"update config for version: 1320", "UpgradePHPUserSetting, err: 0",
         "UpdatePHPUserSettingDisplayErrors, err: 0", "UpdateAddEtcDefToOpenBaseDir, err=0",
         "UpdateForceEnableMbstring, err=0", "UpdateUsrQorvEtcPreference, err: -1", "UpdateUnlinkOldPHPConf, err: 0",
         "UpdateForceEnableCurl, err=0", "Disable php extension [ZendGuardLoader.so]",
         "Disable php extension [intl.so]", "update config for version: 2177"},
        kPhpFailures,
    }});
}

// Each row starts at its own step's build but still runs all later steps, so its expected files
// include their effects.
TEST(PhpProgram, EachStepFromItsOwnBuild) {
    BENCH_REQUIRE();
    // Rows do not depend on their order because each runs on its own appliance. The first row's
    // file has no final newline, which is logged and added. The user-setting gets
    // safe_mode_exec_dir = /usr/qorv/bin because php.ini has none, whereas the 1565 row carries
    // /opt/bin over from php.ini. Each notLogged entry names an earlier step, so the row also
    // proves that earlier steps were skipped.
    const std::vector<ProgramCase> cases = {
        {"UpdatePHPUserSettingDisplayErrors", "1403",
         {{kUserSetting, "open_basedir = /a:/bdisplay_errors= Off"}, {kPhpIni, "safe_mode = Off\n"}},
         {{kUserSetting, "open_basedir = \ndisplay_errors= Off\nsafe_mode_exec_dir = /usr/qorv/bin\n"}},
         {"No end of line, add it", "Reset [open_basedir], errorCase: 2",
          "user set open_basedir to empty, skip adding /etc.defaults"},
         {"UpgradePHPUserSetting"}},
        {"UpdateAddNewPathToOpenBaseDir", "1521",
         {{kUserSetting, "open_basedir = /a:/b;x\n"}, {kPhpIni, "safe_mode = Off\n"}},
         {{kUserSetting, "open_basedir = /etc.defaults:/a:/b\nsafe_mode_exec_dir = /usr/qorv/bin\n"}},
         {"update config for version: 1521", "UpdateUsrQorvEtcPreference, err: -1"},
         {"update config for version: 1403"}},
        {"UpdateHttpsSetting", "1537", {{kInfo, "runHTTPS=\"no\"\n"}},
         {{kInfo, "runHTTPS=\"no\"\nrunWebHTTPS=\"no\"\n"}}, {"update config for version: 1537"},
         {"Not found [runHTTPS]"}},
        {"UpdateForceEnablePdoPgsql", "1540", {{kExtensionIni, "a\n;extension = pdo_pgsql.so"}},
         {{kExtensionIni, "a\nextension = pdo_pgsql.so\n"}}, {"update config for version: 1540"}},
        {"UpdatePHPUserSettingSafeModeExecDir", "1565",
         {{kPhpIni, "safe_mode_exec_dir=/opt/bin\n"}, {kUserSetting, "open_basedir = \n"}},
         {{kUserSetting, "open_basedir = \nsafe_mode_exec_dir = /opt/bin\n"}, {kPhpIni, std::nullopt}},
         {"update config for version: 1565"}},
        {"UpdateAddEtcDefToOpenBaseDir and UpdateForceEnableMbstring", "1806",
         {{kUserSetting, "open_basedir = /a\n"}, {kExtensionIni, ";extension=mbstring.so\n"}},
         {{kUserSetting, "open_basedir = /etc.defaults:/a\n"}, {kExtensionIni, "extension = mbstring.so\n"}},
         {"UpdateAddEtcDefToOpenBaseDir, err=0", "UpdateForceEnableMbstring, err=0"},
         {"UpdateUsrQorvEtcPreference"}},
        {"UpdateUsrQorvEtcPreference", "1593", {{kUserSetting, "open_basedir = /usr/qorv/etc/preference:/a\n"}},
         {{kUserSetting, "open_basedir = /etc.defaults:/a\n"}}, {"UpdateUsrQorvEtcPreference, err: -1"},
         {"UpdateAddNewPathToOpenBaseDir"}},
        {"UpdateUnlinkOldPHPConf", "2615", {{kPhpIni, "x=1\n"}}, {{kPhpIni, std::nullopt}},
         {"UpdateUnlinkOldPHPConf, err: 0"}, {"update config for version: 2177"}},
        {"UpdateForceEnableCurl", "1835", {{kExtensionIni, "; extension = curl.so\n"}},
         {{kExtensionIni, "extension = curl.so\n"}}, {"UpdateForceEnableCurl, err=0"}, {"UpdateForceEnableMbstring"}},
        {"UpdateExtraPortServiceConf", "2123",
         {{kInfo, "customizedkelvado=\"no\"\nckv_httpsenable=\"no\"\ncvg_enable=\"no\"\ncvg_httpsenable=\"no\"\nx=1\n"},
          {"/etc/firewall/eth0.conf", "[vigorna_extra]\nenable=yes\n[kelvado_extra]\nenable=no\n"}},
         {{kInfo, "x=1\n"},
          {"/etc/firewall/eth0.conf", "[QORV.QAP.App.Kelvado3.Instance_http]\nenable=no\n"},
          {"/usr/qorv/etc/service.d/qorv_apachesys.sc", ""}},
         {"update config for version: 2123"},
         {"Fail to replace", "install configue file fail!", "Remove service record in firewall rule fail!"}},
        {"UpdateDisableZendGuardLoader", "2134", {{kExtensionIni, "extension=ZendGuardLoader.so\n"}},
         {{kExtensionIni, ";extension = ZendGuardLoader.so\n"}}, {"Disable php extension [ZendGuardLoader.so]"}},
        {"UpdateDisableIntl", "2150", {{kExtensionIni, "extension=intl.so\n"}},
         {{kExtensionIni, ";extension = intl.so\n"}}, {"Disable php extension [intl.so]"},
         {"ZendGuardLoader"}},
        {"UpdateSSLInterCert", "2170", {{kCert, "CA\n"}},
         {{kCert, std::nullopt}, {"/usr/qorv/etc/ssl/ssl.intercrt/server-ca.crt", "CA\n"}},
         {"update config for version: 2170"}},
        {"UpdateApacheAltPortConf", "2177",
         {{kSite, "RewriteEngine on\n"}, {kAvailable, "RewriteEngine on\nRewriteEngine off\n"}},
         {{kSite, "RewriteEngine on\nRewriteOptions Inherit\n"},
          {kAvailable, "RewriteEngine on\nRewriteOptions Inherit\nRewriteEngine off\n"}},
         {"update config for version: 2177"}, {"Fail to UpdateApacheAltPortConf"}},
    };
    // Rows run in the order listed.
    RunProgramCases(cases);
}

// The update run carries the settings forward with "all", the next boot runs
// the same rows again: the second pass changes nothing the first carried.
TEST(PhpProgram, TheBootPassEndsWhereTheUpdatePassEnded) {
    // The update runs with "all" and the next boot reruns the same rows with before_service_start;
    // the second pass must leave every watched file byte for byte as the first left it.
    BENCH_REQUIRE();
    // Every entry holds content: the Put loop below dereferences each one unconditionally, so no
    // nullopt may be added here.
    const Files inputs = {
        {kInfo, "phpregisterglobal=\"yes\"\nrunHTTPS=\"yes\"\ncustomizedkelvado=\"yes\"\nckv_httpport=\"8080\"\n"
                "ckv_httpsenable=\"no\"\ncvg_enable=\"no\"\ncvg_httpsenable=\"yes\"\nsecure_VigornaPort=\"9443\"\n"},
        {kPhpIni, "open_basedir = /share:/tmp\nsafe_mode_exec_dir = /opt/bin\n"},
        {kUserSetting, "open_basedir = /share\n"},
        {kExtensionIni, ";extension = pdo_pgsql.so\n;extension = curl.so\nextension = intl.so\n"},
        {kCert, "CA\n"},
        {kSite, "RewriteEngine on\nRewriteRule ^/$ /x\n"},
        {"/etc/firewall/eth0.conf", "[kelvado_extra]\nenable=yes\n[vigorna_extra]\nenable=yes\n"},
    };
    // Includes files the run may delete or create, so that either change between the two passes
    // shows up in the snapshot.
    const std::vector<std::string> watched = {kInfo,
                                              kUserSetting,
                                              kExtensionIni,
                                              kPhpIni,
                                              kCert,
                                              "/usr/qorv/etc/ssl/ssl.intercrt/server-ca.crt",
                                              kSite,
                                              "/etc/firewall/eth0.conf",
                                              "/usr/qorv/etc/service.d/qorv_apachesys.sc"};
    // Snapshots bytes only; a missing file is recorded as "(absent)", which distinguishes it from
    // an empty file.
    const auto files = [&](const bench::FakeAppliance& a) {
        std::map<std::string, std::string> now;
        for (const auto& path : watched) now[path] = a.Exists(path) ? a.ReadFile(path) : "(absent)";
        return now;
    };
    // Builds spread over the table, so each pass starts at a different step and reruns a different
    // set of rows.
    for (const char* build : {"1320", "1400", "1521", "2123", "2177"}) {
        // Tags any failure inside this iteration with the build being run.
        SCOPED_TRACE(build);
        bench::FakeAppliance a;
        for (const auto& [path, content] : inputs) Put(a, path, *content, 0640, 1000, 100);
        // Written here rather than through RunFromBuild because the first run uses the "all" event
        // instead of before_service_start.
        a.WriteFile(kVersion, std::string("majorversion=\"4\"\nbuildnumber=\"") + build + "\"\n");
        ASSERT_TRUE(a.Run({"-c", "all", "-p", kVersion}).exited);
        const auto once = files(a);
        // Same appliance and same version file, so the boot pass sees exactly what the update pass
        // left.
        ASSERT_TRUE(a.Run({"-c", "before_service_start", "-p", kVersion}).exited);
        // A map compare; a file that changed, vanished or appeared fails here with both snapshots
        // shown.
        EXPECT_EQ(files(a), once);
    }
}

// One build past a step, the step does not run again.
TEST(PhpProgram, StepsOfOlderBuildsDoNotRun) {
    // One build past each step, the files stay exactly as laid out. For example, from 2178 the
    // alt-port site keeps its single line, and "update config for version: 2177" must not be
    // logged.
    BENCH_REQUIRE();
    // Empty logs lists: these rows check only unchanged bytes and, where given, an absent log
    // line.
    const std::vector<ProgramCase> cases = {
        {"UpdateApacheAltPortConf", "2178", {{kSite, "RewriteEngine on\n"}}, {{kSite, "RewriteEngine on\n"}}, {},
         {"update config for version: 2177"}},
        {"UpdateSSLInterCert", "2171", {{kCert, "CA\n"}}, {{kCert, "CA\n"}}, {}},
        {"UpdateDisableIntl", "2151", {{kExtensionIni, "extension=intl.so\n"}},
         {{kExtensionIni, "extension=intl.so\n"}}, {}, {"Disable php extension"}},
        {"UpdateForceEnablePdoPgsql", "1541", {{kExtensionIni, ";extension = pdo_pgsql.so\n"}},
         {{kExtensionIni, ";extension = pdo_pgsql.so\n"}}, {}},
    };
    // The rows share RunProgramCases, so kept owner and mode are checked here as well as bytes.
    RunProgramCases(cases);
}

}  // namespace
