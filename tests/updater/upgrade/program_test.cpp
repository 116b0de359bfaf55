// updater -c and updater-plan as the appliance runs them: whole programs in
// the fake appliance, observed through their exit status, output and log.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/bench/bench.h"
#include "tests/bench/plan_bench.h"
#include "tests/updater/upgrade/doc_tables.h"
#include "tests/updater/upgrade/upgrade_fixture.h"
#include "updater/upgrade/steps/steps.h"
#include "updater/upgrade/tables.h"

namespace {

using upgrade_test::MaskLine;
using upgrade_test::Messages;
using Lines = std::vector<std::string>;

constexpr const char* kVersion = "/etc.defaults/VERSION";

struct Refusal {
    const char* what;
    std::vector<std::string> args;
    const char* file;  // content of /etc.defaults/VERSION; nullptr: none
    std::string message;
};

const std::vector<Refusal>& Refusals() {
    static const std::string e80 = "before_service_start" + std::string(60, 'x');
    static const std::string p200 = "/etc.defaults/" + std::string(186, 'p');
    static const std::vector<Refusal> cases = {
        {"-c without -p", {"-c", "before_service_start"}, "buildnumber=500\n", "bad parameters"},
        {"empty -p", {"-c", "all", "-p", ""}, "buildnumber=500\n", "bad parameters"},
        {"upper-case event", {"-c", "ALL", "-p", kVersion}, "buildnumber=500\n", "bad parameters: ALL"},
        {"capital B", {"-c", "Before_service_start", "-p", kVersion}, "buildnumber=500\n",
         "bad parameters: Before_service_start"},
        {"leading #", {"-c", "#before_network_start", "-p", kVersion}, "buildnumber=500\n",
         "bad parameters: #before_network_start"},
        {"event cut to 63 characters", {"-c", e80, "-p", kVersion}, "buildnumber=500\n",
         "bad parameters: " + e80.substr(0, 63)},
        {"no version file", {"-c", "all", "-p", "/etc.defaults/none"}, nullptr,
         "failed to get buildnumber from /etc.defaults/none"},
        {"path cut to 127 characters", {"-c", "all", "-p", p200}, "buildnumber=500\n",
         "failed to get buildnumber from " + p200.substr(0, 127)},
        {"no buildnumber", {"-c", "all", "-p", kVersion}, "majorversion=4\n",
         "failed to get buildnumber from /etc.defaults/VERSION"},
        {"build 0", {"-c", "before_service_start", "-p", kVersion}, "buildnumber=\"0\"\n",
         "bad original version number: 0, event: before_service_start"},
        {"build abc", {"-c", "all", "-p", kVersion}, "buildnumber=abc\n",
         "bad original version number: abc, event: all"},
        {"empty build", {"-c", "all", "-p", kVersion}, "buildnumber=\"\"\n", "bad original version number: , event: all"},
    };
    return cases;
}

bool NoStepRan(const bench::Outcome& o) {
    return !o.Logged("update config for version") && !o.Logged("is not available") &&
           !o.Logged("Original version number");
}

TEST(UpdaterConfigUpgrade, RefusalsExit255WithTheirMessageAndRunNoStep) {
    BENCH_REQUIRE();
    bench::FakeAppliance appliance;
    for (const Refusal& c : Refusals()) {
        SCOPED_TRACE(c.what);
        appliance.Remove(kVersion);
        if (c.file != nullptr) appliance.WriteFile(kVersion, c.file);
        const auto o = appliance.Run(c.args);
        ASSERT_TRUE(o.exited) << o.err;
        EXPECT_EQ(o.status, 255);
        const Lines logged = Messages(o);
        EXPECT_NE(std::find(logged.begin(), logged.end(), "engine.cpp:# " + c.message), logged.end()) << o.LogText();
        EXPECT_TRUE(NoStepRan(o)) << o.LogText();
        EXPECT_EQ(o.out, "");
    }
}

TEST(UpdaterConfigUpgrade, ARunWithNothingToDoExitsZero) {
    BENCH_REQUIRE();
    bench::FakeAppliance appliance;
    for (const char* build : {"1312", "-5", "4294967296", "99999999999999999999"}) {
        SCOPED_TRACE(build);
        appliance.WriteFile(kVersion, std::string("buildnumber=") + build + "\n");
        const auto o = appliance.Run({"-c", "before_raduz_start", "-p", kVersion});
        ASSERT_TRUE(o.exited) << o.err;
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(Messages(o), (Lines{"entry.cpp:# Start of the updater...",
                                      std::string("engine.cpp:# Original version number before upgrade: ") + build +
                                          ", event: before_raduz_start"}));
    }
}

// Every step function by its name, as the family files declare them.
const std::map<std::string, int (*)()>& StepFunctions() {
    static const std::map<std::string, int (*)()> functions = {
        {"UpgradePHPUserSetting", UpgradePHPUserSetting},
        {"UpdatePHPUserSettingDisplayErrors", UpdatePHPUserSettingDisplayErrors},
        {"UpdateAddNewPathToOpenBaseDir", UpdateAddNewPathToOpenBaseDir},
        {"UpdateHttpsSetting", UpdateHttpsSetting},
        {"UpdateForceEnablePdoPgsql", UpdateForceEnablePdoPgsql},
        {"UpdatePHPUserSettingSafeModeExecDir", UpdatePHPUserSettingSafeModeExecDir},
        {"UpdateAddEtcDefToOpenBaseDir", UpdateAddEtcDefToOpenBaseDir},
        {"UpdateForceEnableMbstring", UpdateForceEnableMbstring},
        {"UpdateUsrQorvEtcPreference", UpdateUsrQorvEtcPreference},
        {"UpdateUnlinkOldPHPConf", UpdateUnlinkOldPHPConf},
        {"UpdateForceEnableCurl", UpdateForceEnableCurl},
        {"UpdateExtraPortServiceConf", UpdateExtraPortServiceConf},
        {"UpdateDisableZendGuardLoader", UpdateDisableZendGuardLoader},
        {"UpdateDisableIntl", UpdateDisableIntl},
        {"UpdateSSLInterCert", UpdateSSLInterCert},
        {"UpdateApacheAltPortConf", UpdateApacheAltPortConf},
        {"UpdateSmmspGroup", UpdateSmmspGroup},
        {"UpdateAddAdminGroup", UpdateAddAdminGroup},
        {"UpdatePasswdUserHomePathSet", UpdatePasswdUserHomePathSet},
        {"UpdateUserConfInit", UpdateUserConfInit},
        {"UpdateQorvUserAppPrivilegeInit", UpdateQorvUserAppPrivilegeInit},
        {"RemoveKelvadoPriv", RemoveKelvadoPriv},
        {"UpdateCreateTresmoUsers", UpdateCreateTresmoUsers},
        {"UpdateRemoveShadowWorldRead", UpdateRemoveShadowWorldRead},
        {"UpdateRenewUidGid", UpdateRenewUidGid},
        {"UpdateAddAdminUsersEntry", UpdateAddAdminUsersEntry},
        {"UpdateSmbPasswdRemoveSystemUsers", UpdateSmbPasswdRemoveSystemUsers},
        {"UpdateFTPPassivePortRange", UpdateFTPPassivePortRange},
        {"UpdateFirewallConf", UpdateFirewallConf},
        {"UpdateMTUKey", UpdateMTUKey},
        {"UpgradeBondMTUKey", UpgradeBondMTUKey},
        {"UpdateConvertFTPWriteOnly", UpdateConvertFTPWriteOnly},
        {"UpdateRemoveALB", UpdateRemoveALB},
        {"UpdateConvertFTPBlockIP", UpdateConvertFTPBlockIP},
        {"UpdateAddRunTelnetInQorvinfo", UpdateAddRunTelnetInQorvinfo},
        {"UpdateIPsdenyforIPv6", UpdateIPsdenyforIPv6},
        {"UpdateSNMPConfigforIPv6", UpdateSNMPConfigforIPv6},
        {"UpdateFirewallPPPoEConf", UpdateFirewallPPPoEConf},
        {"UpdateUPnPRouterType", UpdateUPnPRouterType},
        {"UpdateSNMPLocalCommunity", UpdateSNMPLocalCommunity},
        {"UpdateDomainDNS", UpdateDomainDNS},
        {"UpdateNTPServer", UpdateNTPServer},
        {"UpdateDelS2SEntryFromCrontab", UpdateDelS2SEntryFromCrontab},
        {"UpgradeCodePage", UpgradeCodePage},
        {"UpdateDefaultFanSpeedType", UpdateDefaultFanSpeedType},
        {"UpdateUnlinkManUtil", UpdateUnlinkManUtil},
        {"UpdateCrondConf", UpdateCrondConf},
        {"UpdateZoneInfo", UpdateZoneInfo},
        {"UpdateRemoveMailTestKey", UpdateRemoveMailTestKey},
        {"UpdateSchedPowerConfig", UpdateSchedPowerConfig},
        {"UpdateTimezoneEkaterinburg", UpdateTimezoneEkaterinburg},
        {"UpdateAutoUpdateSchedule", UpdateAutoUpdateSchedule},
        {"UpdateRemovePackageRcScripts", UpdateRemovePackageRcScripts},
        {"UpdateNtpToNtpd", UpdateNtpToNtpd},
        {"UpdateRecycleBinConf", UpdateRecycleBinConf},
        {"UpdateNtpClientServerKeys", UpdateNtpClientServerKeys},
        {"UpdateRsyncdSecrets", UpdateRsyncdSecrets},
        {"UpdateLocalbkp", UpdateLocalbkp},
        {"UpgradeNetBackupDataFormat", UpgradeNetBackupDataFormat},
        {"UpdateAddRsyncCharSetInfo", UpdateAddRsyncCharSetInfo},
        {"UpdateNetBkp", UpdateNetBkp},
        {"UpdateNetbkpConfigServerName", UpdateNetbkpConfigServerName},
        {"UpdateFileSecKeys", UpdateFileSecKeys},
        {"UpdateBkpSharesToFolders", UpdateBkpSharesToFolders},
        {"UpdateEncryptEventPass", UpdateEncryptEventPass},
        {"UpdateEventPassSecKey", UpdateEventPassSecKey},
        {"UpdateSmsPassSecKey", UpdateSmsPassSecKey},
        {"UpdateGenerateNewThumbnails", UpdateGenerateNewThumbnails},
        {"UpdatePhotoEadirPrivilege", UpdatePhotoEadirPrivilege},
        {"UpdateDropMediaDB", UpdateDropMediaDB},
        {"UpdateBackupPgSqlDB", UpdateBackupPgSqlDB},
        {"UpdateSqueezeCenter", UpdateSqueezeCenter},
        {"UpgradeEA", UpgradeEA},
        {"UpdateMovePgSQL", UpdateMovePgSQL},
        {"UpdateMigrateISCSIConf", UpdateMigrateISCSIConf},
        {"UpdateBackupMailConf", UpdateBackupMailConf},
        {"MigrateSetConfigureToNo", MigrateSetConfigureToNo},
        {"MigrateCheckQorvLog", MigrateCheckQorvLog},
        {"MigrateCheckInfoMaxLanPort", MigrateCheckInfoMaxLanPort},
        {"MigrateCheckDomainConf", MigrateCheckDomainConf},
        {"MigrateCheckWirelessConf", MigrateCheckWirelessConf},
    };
    return functions;
}

// The rows of both tables, in the order a run walks them.
std::vector<upgrade_test::DocRow> DocRows() {
    std::vector<upgrade_test::DocRow> rows = upgrade_test::DocStepTable();
    rows.insert(rows.end(), upgrade_test::DocMigrationChecks().begin(), upgrade_test::DocMigrationChecks().end());
    return rows;
}

TEST(UpdaterConfigUpgrade, EveryRowCallsItsOwnStepInTableOrder) {
    std::vector<const UpgradeStep*> rows;
    for (const UpgradeStep* table : {g_upgradeStepTable, g_migrationCheckTable})
        for (const UpgradeStep* r = table; r->handler != nullptr; ++r) rows.push_back(r);
    const auto doc = DocRows();
    ASSERT_EQ(rows.size(), doc.size());
    ASSERT_EQ(StepFunctions().size(), doc.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(doc[i].step);
        EXPECT_STREQ(rows[i]->name, doc[i].step);
        EXPECT_EQ(rows[i]->build, doc[i].build);
        const auto f = StepFunctions().find(doc[i].step);
        ASSERT_NE(f, StepFunctions().end());
        EXPECT_EQ(rows[i]->handler, f->second);
    }

    // A whole run walks the rows in that order, and no step is missing from
    // this build: the rows of a build log their build before they run.
    BENCH_REQUIRE();
    bench::FakeAppliance appliance;
    appliance.WriteFile(kVersion, "buildnumber=500\n");
    const auto o = appliance.Run({"-c", "all", "-p", kVersion});
    ASSERT_TRUE(o.exited) << o.err;
    EXPECT_FALSE(o.Logged("is not available")) << o.LogText();
    Lines builds;
    for (const std::string& m : Messages(o))
        if (m.starts_with("engine.cpp:# update config for version: ")) builds.push_back(m);
    Lines expected;
    for (const auto& r : doc)
        if (r.build != 0) expected.push_back("engine.cpp:# update config for version: " + std::to_string(r.build));
    EXPECT_EQ(builds, expected);
}

struct PlanRow {
    int row;
    std::string build, event, step, family;
    bool migration;
};

// The rows updater-plan printed, with the table each came under: lines of
// row number, build or "every run", event, step and family.
std::vector<PlanRow> ParsePlan(const std::string& out) {
    std::vector<PlanRow> rows;
    bool migration = false;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line == "Migration checks:") migration = true;
        std::istringstream words(line);
        PlanRow r{};
        r.migration = migration;
        if (line.rfind("  ", 0) != 0 || !(words >> r.row >> r.build)) continue;
        std::string rest;
        if (r.build == "every" && words >> rest) r.build += " " + rest;
        if (words >> r.event >> r.step >> r.family && !(words >> rest)) rows.push_back(r);
    }
    return rows;
}

TEST(UpdaterPlan, ListsTheRowsTheEngineRunsInTheEnginesOrder) {
    BENCH_REQUIRE();
    struct Case {
        const char* event;
        const char* build;
        bool checks;
        size_t rows;
    };
    const Case cases[] = {
        {"all", "500", true, 81},
        {"before_network_start", "600", true, 3},
        {"before_service_start", "1806", false, 32},
        {"before_raduz_start", "-5", true, 0},
    };
    bench::FakeAppliance appliance;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.event) + " " + c.build);
        appliance.WriteFile(kVersion, std::string("buildnumber=") + c.build + "\n");
        std::vector<std::string> args = {"-c", c.event, "-p", kVersion};
        if (c.checks) args.emplace_back("-m");
        const auto plan = bench::RunPlan(appliance, args);
        ASSERT_TRUE(plan.exited) << plan.err;
        EXPECT_EQ(plan.status, 0) << plan.err;
        // It only reads: no step runs, nothing is logged before a step.
        EXPECT_FALSE(plan.Logged("update config for version")) << plan.LogText();
        EXPECT_FALSE(plan.Logged("is not available")) << plan.LogText();

        const auto engine = upgrade_test::RunRecorded(appliance, kVersion, c.event, c.checks);
        const auto rows = ParsePlan(plan.out);
        std::vector<std::string> listed;
        for (const auto& r : rows) listed.push_back(r.step);
        EXPECT_EQ(listed, upgrade_test::StepsRan(engine)) << plan.out;
        EXPECT_EQ(rows.size(), c.rows) << plan.out;
        for (const auto& r : rows) {
            const auto& table = r.migration ? upgrade_test::DocMigrationChecks() : upgrade_test::DocStepTable();
            ASSERT_GE(r.row, 1);
            ASSERT_LE(static_cast<size_t>(r.row), table.size());
            const auto& doc = table[static_cast<size_t>(r.row) - 1];
            EXPECT_EQ(r.step, doc.step);
            EXPECT_EQ(r.build, doc.build == 0 ? "every run" : std::to_string(doc.build));
            EXPECT_EQ(r.event, doc.event);
            EXPECT_EQ(r.family, doc.family);
        }
    }
}

TEST(UpdaterPlan, PrintsAReadableTable) {
    BENCH_REQUIRE();
    bench::FakeAppliance appliance;
    appliance.WriteFile(kVersion, "buildnumber=600\n");
    const auto o = bench::RunPlan(appliance, {"-c", "before_network_start", "-p", kVersion, "-m"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out,
              "Old build 600, event before_network_start\n"
              "Step table:\n"
              "  row  build      event                  step                                family\n"
              "   35  865        before_network_start   UpgradeBondMTUKey                   network\n"
              "Migration checks:\n"
              "  row  build      event                  step                                family\n"
              "    3  every run  before_network_start   MigrateCheckInfoMaxLanPort          migration\n"
              "    5  every run  before_network_start   MigrateCheckWirelessConf            migration\n"
              "1 of 76 steps and 2 of 5 migration checks would run.\n");

    appliance.WriteFile(kVersion, "buildnumber=-5\n");
    const auto none = bench::RunPlan(appliance, {"-c", "before_raduz_start", "-p", kVersion});
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out,
              "Old build -5 (compared unsigned: 4294967291), event before_raduz_start\n"
              "Step table:\n"
              "  (none)\n"
              "0 of 76 steps would run (migration checks not listed: -m).\n");
}

TEST(UpdaterPlan, RefusesWhatTheEngineRefusesWithItsMessage) {
    BENCH_REQUIRE();
    bench::FakeAppliance appliance;
    for (const Refusal& c : Refusals()) {
        SCOPED_TRACE(c.what);
        appliance.Remove(kVersion);
        if (c.file != nullptr) appliance.WriteFile(kVersion, c.file);
        const auto o = bench::RunPlan(appliance, c.args);
        ASSERT_TRUE(o.exited) << o.err;
        EXPECT_EQ(o.status, 255);
        EXPECT_EQ(o.out, "");
        EXPECT_NE(o.err.find(" " + c.message + "\n"), std::string::npos) << o.err;
        const Lines logged = Messages(o);
        EXPECT_NE(std::find(logged.begin(), logged.end(), "engine.cpp:# " + c.message), logged.end()) << o.LogText();
        EXPECT_TRUE(NoStepRan(o)) << o.LogText();
    }
}

TEST(UpdaterPlan, HelpInvalidOptionsAndNoArguments) {
    BENCH_REQUIRE();
    bench::FakeAppliance appliance;
    const auto help = bench::RunPlan(appliance, {"-h", "-z"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("updater-plan [-h] -c event -p version file [-m]\n", 0), 0u) << help.out;
    EXPECT_NE(help.out.find(" -m: "), std::string::npos) << help.out;
    EXPECT_EQ(help.err, "");

    for (const auto& args : std::vector<std::vector<std::string>>{{"-z"}, {"-c"}, {"-m", "-p"}}) {
        const auto o = bench::RunPlan(appliance, args);
        EXPECT_EQ(o.status, 255) << args[0];
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err.rfind("updater-plan: invalid option [", 0), 0u) << o.err;
        EXPECT_NE(o.err.find(help.out), std::string::npos) << o.err;
    }

    const auto bare = bench::RunPlan(appliance, {});
    EXPECT_EQ(bare.status, 255);
    EXPECT_EQ(bare.out, "");
    EXPECT_NE(bare.err.find(" bad parameters\n"), std::string::npos) << bare.err;
    EXPECT_NE(bare.err.find(help.out), std::string::npos) << bare.err;
}

}  // namespace
