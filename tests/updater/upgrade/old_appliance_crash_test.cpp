// Power lost in the middle of the update run's configuration upgrade: the
// run on the reference appliance of build 500 is killed (SIGKILL) after row
// k, for every k, and once inside a rewrite (its temporary file written, the
// rename not yet done); the next run goes to the end. The tree must then be
// what one uninterrupted run leaves, but for what the table order leaves to
// the second run and files whose lines only moved, listed below with the
// reason.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <syslog.h>

#include <iostream>
#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/bench/bench.h"
#include "tests/bench/fake_qorvbios.h"
#include "tests/bench/old_appliance.h"
#include "tests/bench/tree_snapshot.h"
#include "tests/updater/upgrade/old_appliance_fixture.h"
#include "updater/upgrade/engine.h"

namespace {

using namespace old_appliance_test;

int g_killAfterRow = 0;
int g_rowsDone = 0;

// Runs the row, logs its result ("row <step> <result>", LOG_INFO) and kills
// the process once the row numbered g_killAfterRow is done.
int KillingRunner(const UpgradeStep& row) {
    const int r = row.handler();
    syslog(LOG_INFO, "row %s %d", row.name, r);
    if (++g_rowsDone == g_killAfterRow) raise(SIGKILL);
    return r;
}

// "-c all" in the appliance, in-process so that the kill falls exactly
// between two rows; the volume and the driver as the shim gives them to
// the whole program.
bench::Outcome RunAllKilledAfter(const bench::FakeAppliance& a, int row) {
    g_killAfterRow = row;
    return a.Call([] {
        if (mount("/volume1", "/volume1", nullptr, MS_BIND, nullptr) != 0 || !bench::StartFakeBiosDriver()) return -100;
        UpgradeSetStepRunner(KillingRunner);
        return RunConfigUpgrade(bench::kOldVersionFile, "all", true);
    });
}

std::string Join(const std::vector<std::string>& paths) {
    std::string s;
    for (const auto& p : paths) s += (s.empty() ? "" : " ") + p;
    return s;
}

// Rows that do not come out of a second run as out of one, and why: a kill
// after row k means rows 1 to k run twice.
struct NotIdempotent {
    int fromRow;          // a kill after this row or later shows it
    const char* path;
    const char* reason;
    bool orderOnly = false;  // the same lines, in another order
};
const NotIdempotent kNotIdempotent[] = {
    // Row 42 removes runtelnet and adds it again at the end, after the
    // runpgsql of row 48: the same lines, in another order.
    {48, "/etc/qorvinfo.conf", "runtelnet written again after runpgsql", true},
    // The table order: the user renumbered from 1022 is an ordinary user for
    // the rerun of rows 30 to 32, which give it a home, settings and
    // privileges that one run (where they come before the renumbering) does
    // not.
    {54, "/etc/passwd", "renumbered user gets its home on the rerun"},
    {54, "/etc/qorvuser.conf", "renumbered user gets its settings on the rerun"},
    {54, "/etc/qorvappprivilege.conf", "renumbered user gets its privileges on the rerun"},
    // The first run removed the extra-port keys: the rerun makes the records
    // file in /tmp again without them (the installed records stay).
    {57, "/tmp/qorv_apachesys.sc", "records file made again without the removed keys"},
    // A task is written in the slot order of the hash it was read into: once
    // row 64 has removed bkp_shares, the rerun of rows 47 and 48 (which write
    // every task back) reads the keys in the new order and writes them so.
    {64, "/etc/qorvnetbkp.conf", "task keys written back in the hash's new order", true},
};

// Rows whose own rule makes them fail when they run a second time.
struct FailsOnRerun {
    int row;
    const char* reason;
};
const FailsOnRerun kFailsOnRerun[] = {
    {40, "UpdateRemoveMailTestKey fails when the key it removes is gone"},
};

int ExpectedRerunStatus(int killedAfter) {
    for (const auto& f : kFailsOnRerun) {
        if (killedAfter >= f.row) return 255;
    }
    return ExpectedExitStatus();
}

std::multiset<std::string> LinesOf(const std::string& text) {
    std::multiset<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.insert(line);
    return lines;
}

std::set<std::string> ExpectedDifferences(int killedAfter) {
    std::set<std::string> paths;
    for (const auto& n : kNotIdempotent) {
        if (killedAfter >= n.fromRow) paths.insert(n.path);
    }
    return paths;
}

class OldApplianceCrash : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!bench::WhyBenchUnavailable().empty() || !OnMemoryFileSystem()) return;
        bench::FakeAppliance a;
        bench::MakeOldAppliance(a);
        const auto o = a.Run({"-c", "all", "-p", bench::kOldVersionFile});
        reference_ = new bench::TreeSnapshot(ConfigSnapshot(a));
    }
    void SetUp() override {
        BENCH_REQUIRE();
        ASSERT_NE(reference_, nullptr) << "cannot mount a tmpfs on /tmp";
    }
    static void TearDownTestSuite() {
        delete reference_;
        reference_ = nullptr;
    }
    static bench::TreeSnapshot* reference_;
};
bench::TreeSnapshot* OldApplianceCrash::reference_ = nullptr;

// Every row runs once, and every row succeeds on the old appliance.
TEST_F(OldApplianceCrash, EveryRowSucceedsOnce) {
    BENCH_REQUIRE();
    bench::FakeAppliance a;
    bench::MakeOldAppliance(a);
    const auto o = RunAllKilledAfter(a, 0);
    ASSERT_TRUE(o.exited) << o.err;
    std::vector<std::string> results;
    for (const auto& l : o.logs) {
        if (l.priority == LOG_INFO && l.text.starts_with("row ")) results.push_back(l.text.substr(4));
    }
    ASSERT_EQ(results.size(), std::size(kRowLines)) << o.LogText();
    for (size_t i = 0; i < results.size(); ++i) {
        const std::string name = Row(i).name;
        EXPECT_TRUE(results[i].starts_with(name + " ")) << i + 1 << ": " << results[i];
        const int r = std::stoi(results[i].substr(name.size() + 1));
        if (RowFails(i)) {
            EXPECT_EQ(r, -1) << name;
        } else {
            EXPECT_GE(r, 0) << name << "\n" << o.LogText();
        }
    }
    EXPECT_EQ(o.value, kBackupStepsBuilt ? 0 : -1);
}

TEST_F(OldApplianceCrash, KilledAfterEveryRowTheRerunEndsWhereOneRunEnds) {
    BENCH_REQUIRE();
    std::ostringstream report;
    for (int k = 1; k <= static_cast<int>(std::size(kRowLines)); ++k) {
        bench::FakeAppliance a;
        bench::MakeOldAppliance(a);
        const auto killed = RunAllKilledAfter(a, k);
        ASSERT_FALSE(killed.exited) << "row " << k << ": not killed\n" << killed.err << killed.LogText();
        ASSERT_EQ(killed.status, SIGKILL) << "row " << k;
        const auto rerun = a.Run({"-c", "all", "-p", bench::kOldVersionFile});
        ASSERT_TRUE(rerun.exited) << "row " << k << "\n" << rerun.err;
        EXPECT_EQ(rerun.status, ExpectedRerunStatus(k)) << "row " << k << "\n" << rerun.LogText();
        const auto after = ConfigSnapshot(a);
        const auto differ = bench::ChangedPaths(*reference_, after);
        for (const auto& n : kNotIdempotent) {
            if (n.orderOnly && k >= n.fromRow && after.contains(n.path)) {
                EXPECT_EQ(LinesOf(after.at(n.path).content), LinesOf(reference_->at(n.path).content))
                    << "killed after row " << k << ": " << n.path;
            }
        }
        report << "after row " << k << " " << Row(static_cast<size_t>(k - 1)).name << ": "
               << (differ.empty() ? "same" : "differs: " + Join(differ)) << "\n";
        EXPECT_EQ(std::set<std::string>(differ.begin(), differ.end()), ExpectedDifferences(k)) << "killed after row " << k;
    }
    std::cout << report.str();
}

// The rename calls of a whole run, in order: the shim's trace.
std::vector<std::string> RenameTargets(const bench::FakeAppliance& a) {
    std::vector<std::string> targets;
    std::istringstream in(a.ReadFile(bench::kShimTrace));
    std::string kind, bytes, path;
    while (in >> kind >> bytes >> path) {
        if (kind == "rename") targets.push_back(path);
    }
    return targets;
}

// Killed with the new /etc/passwd written and synced beside the old one, the
// rename not done: the old file is whole, the rerun ends where one run ends,
// and its rewrite of /etc/passwd removes the killed one's temporary file.
TEST_F(OldApplianceCrash, KilledInsideARewriteNoFileIsTorn) {
    BENCH_REQUIRE();
    bench::FakeAppliance probe;
    bench::MakeOldAppliance(probe);
    bench::ShimConfig(probe, {"trace"});
    ASSERT_TRUE(probe.Run({"-c", "all", "-p", bench::kOldVersionFile}).exited);
    const auto targets = RenameTargets(probe);
    const auto at = std::find(targets.begin(), targets.end(), "/etc/passwd");
    ASSERT_NE(at, targets.end());
    const long renameNumber = at - targets.begin() + 1;

    bench::FakeAppliance a;
    bench::MakeOldAppliance(a);
    const std::string passwd = a.ReadFile("/etc/passwd");
    bench::ShimConfig(a, {"kill_before_rename " + std::to_string(renameNumber)});
    const auto killed = a.Run({"-c", "all", "-p", bench::kOldVersionFile});
    ASSERT_FALSE(killed.exited) << killed.LogText();
    ASSERT_EQ(killed.status, SIGKILL);
    EXPECT_TRUE(killed.Logged("UpdateMTUKey, err=0")) << killed.LogText();
    EXPECT_FALSE(killed.Logged("UPDTpasswdRewrite")) << killed.LogText();
    EXPECT_EQ(a.ReadFile("/etc/passwd"), passwd);
    std::vector<std::string> leftovers;
    for (const auto& [path, node] : bench::Snapshot(a)) {
        if (path.starts_with("/etc/passwd.")) leftovers.push_back(path);
    }
    ASSERT_EQ(leftovers.size(), 1u) << Join(leftovers);
    // It is whole: every user, each line ended, the homes already moved.
    const std::string temp = a.ReadFile(leftovers[0]);
    EXPECT_NE(temp.find("alice:x:1026:102:Alice:/var/services/homes/alice:/bin/sh\n"), std::string::npos) << temp;
    EXPECT_TRUE(temp.ends_with("old:x:1022:100:Old account:/home/old:/bin/sh\n")) << temp;

    bench::ShimConfig(a, {});
    const auto rerun = a.Run({"-c", "all", "-p", bench::kOldVersionFile});
    ASSERT_TRUE(rerun.exited) << rerun.err;
    const auto differ = bench::ChangedPaths(*reference_, ConfigSnapshot(a));
    const std::set<std::string> expected = ExpectedDifferences(29);  // rows 1 to 29 ran twice
    EXPECT_FALSE(a.Exists(leftovers[0])) << leftovers[0];
    EXPECT_EQ(std::set<std::string>(differ.begin(), differ.end()), expected);
}

}  // namespace
