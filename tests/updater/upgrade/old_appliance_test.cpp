// An appliance left by build 500 carried forward by the whole program: the
// update run's "all" and, on a fresh copy, the four boot events in boot
// order. Every row of both tables runs; its own line is checked in table
// order, and every file the run changed is compared with a reviewed
// snapshot (golden/old_appliance.changes). To write the snapshot anew after
// a deliberate change, run
//   UPDATER_REGENERATE_GOLDEN=1 build/bin/updater_tests --gtest_filter='OldAppliance.*'
// and review the difference with git.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/keyvalue.h"
#include "core/sections.h"
#include "sdk/appliance/pass_crypt.h"
#include "sdk/backup_task.h"
#include "tests/bench/bench.h"
#include "tests/bench/old_appliance.h"
#include "tests/bench/tree_snapshot.h"
#include "tests/updater/upgrade/old_appliance_fixture.h"

namespace {

using namespace old_appliance_test;

std::string GoldenPath() {
    const std::string here = __FILE__;
    return here.substr(0, here.rfind('/')) + "/golden/old_appliance.changes";
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::multiset<std::string> SortedLines(const std::string& text) {
    std::multiset<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.insert(line);
    return lines;
}

TEST(OldAppliance, AllRowsRunAndTheChangesMatchTheSnapshot) {
    BENCH_REQUIRE();
    bench::FakeAppliance a;
    bench::MakeOldAppliance(a);
    const bench::TreeSnapshot before = ConfigSnapshot(a);
    const bench::Outcome o = a.Run({"-c", "all", "-p", bench::kOldVersionFile});
    ASSERT_TRUE(o.exited) << o.err << o.LogText();
    EXPECT_EQ(o.status, ExpectedExitStatus()) << o.LogText();
    ExpectEveryRowInOrder(o);

    const std::string changes = bench::DescribeChanges(before, ConfigSnapshot(a));
    if (getenv("UPDATER_REGENERATE_GOLDEN") != nullptr) {
        std::ofstream(GoldenPath(), std::ios::binary | std::ios::trunc) << changes;
        GTEST_SKIP() << "wrote " << GoldenPath();
    }
    EXPECT_EQ(changes, ReadText(GoldenPath())) << "regenerate with UPDATER_REGENERATE_GOLDEN=1 and review";
}

// Every pass code the old appliance stored in the old scheme, and the event
// mail pass code it kept plain, ends in the new scheme exactly once, and the
// appliance's own readers get the original back: the decrypting function and
// the backup task reader.
TEST(OldAppliance, EveryStoredPassCodeDecryptsToTheOriginal) {
    BENCH_REQUIRE();
    bench::FakeAppliance a;
    bench::MakeOldAppliance(a);
    ASSERT_TRUE(a.Run({"-c", "all", "-p", bench::kOldVersionFile}).exited);

    struct Stored {
        const char* file;
        const char* section;  // nullptr: a key/value file
        const char* key;
        const char* plain;
    };
    const bench::OldPassCodes& p = bench::kOldPassCodes;
    static const std::vector<Stored> kStored = {
        {"/etc/mysql.pass", nullptr, "password", p.database},
        {"/etc/qorvnetbkp.conf", "task1", "server_pass2", p.network},
        {"/etc/qorvnetbkps3.conf", "cloud1", "secretkey", p.cloud},
        {"/usr/qorv/etc/qorvsms.conf", "qorvsms", "passwd", p.sms},
        {"/usr/qorv/etc/printer.conf", "Google Cloud Print", "google pass", p.printer},
        {"/usr/qorv/etc/private/ldapbrowser.conf", "root", "bindpw", p.directory},
        {"/usr/qorv/etc/mount.conf", "/volume1/remote", "password", p.mount},
        {"/etc/qorvinfo.conf", nullptr, "eventpasscrypted", p.event},
    };
    const auto o = a.Call([] {
        int wrong = 0;
        for (const Stored& s : kStored) {
            char stored[4096] = "";
            const int r = s.section != nullptr
                              ? QLIBCFileGetSectionValue(s.file, s.section, s.key, stored, sizeof stored)
                              : QLIBCFileGetKeyValue(s.file, s.key, stored, sizeof stored, 0);
            char plain[4096] = "";
            const bool sealed = r >= 0 && strncmp(stored, QLIBC_CRYPT_MARK, strlen(QLIBC_CRYPT_MARK)) == 0 &&
                                strstr(stored + 1, QLIBC_CRYPT_MARK) == nullptr;
            if (!sealed || QLIBCryptSzDecrypt(stored, plain, sizeof plain) <= 0 || strcmp(plain, s.plain) != 0) {
                fprintf(stderr, "%s [%s] %s: stored [%s]\n", s.file, s.section ? s.section : "", s.key, stored);
                ++wrong;
            }
        }
        void** records = nullptr;
        const int n = QORVBackupConfGetAll(&records, 0);
        const bool reader = n == 1 && strcmp(static_cast<QORVNETBKPCONF*>(records[0])->szServerPass2Plain,
                                             bench::kOldPassCodes.network) == 0;
        if (n > 0) QORVBackupConfFreeAll(records, n, 0);
        return reader ? wrong : wrong + 100;
    });
    EXPECT_EQ(o.value, 0) << o.err;
}

// The boot after the update, on a fresh copy: the four events in boot order
// run every row once as well; the end state is that of "all" but where the
// order of the rows tells (listed with the reason).
TEST(OldAppliance, TheFourBootEventsEndWhereAllEnds) {
    BENCH_REQUIRE();
    bench::FakeAppliance all;
    bench::MakeOldAppliance(all);
    const bench::TreeSnapshot before = ConfigSnapshot(all);
    ASSERT_TRUE(all.Run({"-c", "all", "-p", bench::kOldVersionFile}).exited);

    bench::FakeAppliance boot;
    bench::MakeOldAppliance(boot);
    for (const char* event : {"before_raduz_start", "before_space_assemble", "before_network_start",
                              "before_service_start"}) {
        const auto o = boot.Run({"-c", event, "-p", bench::kOldVersionFile});
        ASSERT_TRUE(o.exited) << event << "\n" << o.err;
        const bool backupRows = std::string_view(event) == "before_service_start";
        EXPECT_EQ(o.status, backupRows ? ExpectedExitStatus() : 0) << event << "\n" << o.LogText();
    }
    const auto afterAll = ConfigSnapshot(all);
    const auto afterBoot = ConfigSnapshot(boot);
    // The settings file gets its new keys in the order the rows add them:
    // the network rows come before the service rows at boot.
    EXPECT_EQ(bench::ChangedPaths(afterAll, afterBoot), std::vector<std::string>{"/etc/qorvinfo.conf"})
        << bench::DescribeChanges(afterAll, afterBoot);
    EXPECT_EQ(SortedLines(afterAll.at("/etc/qorvinfo.conf").content),
              SortedLines(afterBoot.at("/etc/qorvinfo.conf").content));
}

}  // namespace
