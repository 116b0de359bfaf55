// The configuration carried forward twice ends where once ends. A normal
// update runs every versioned row twice: the update run's "all" on the old
// system (with /etc.defaults/VERSION), then the four boot events from the same
// old build. On the reference appliance of build 500 and on the same
// appliance left by later builds (which run other sets of rows):
//  - the normal flow ends with the files of one pass, but for what the table
//    order leaves to the second pass (each case named below with its reason);
//  - a third pass changes nothing;
//  - the update run killed between any two rows, or before any of its
//    renames, and the boot that follows end where the normal flow ends;
//  - the boot killed before any rename of its service-start event, and the
//    next boot, end there too.
// Files under /tmp and the logs are left out; a file whose lines only moved
// counts as the same. Row 40 fails on every pass after the first by its own
// rule (its key is gone); exit statuses are therefore not compared.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <syslog.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <iterator>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/bench/bench.h"
#include "tests/bench/fake_qorvbios.h"
#include "tests/bench/old_appliance.h"
#include "tests/bench/tree_snapshot.h"
#include "tests/updater/upgrade/old_appliance_fixture.h"
#include "updater/upgrade/engine.h"

namespace {

using namespace old_appliance_test;

constexpr const char* kUpdateRunVersion = "/etc.defaults/VERSION";
const char* const kBootEvents[] = {"before_raduz_start", "before_space_assemble", "before_network_start",
                                   "before_service_start"};

// Sanitizer builds walk every third rename and row only: the walk stays
// whole in the plain build.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kStride = 3;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr int kStride = 3;
#else
constexpr int kStride = 1;
#endif
#else
constexpr int kStride = 1;
#endif

// What the table order leaves to the second pass: files in which one pass
// and two passes may differ, and only in the lines that hold `mark` in any
// case (all lines when it is empty).
struct OrderCase {
    const char* path;
    const char* mark;
    unsigned maxBuild;  // the old builds that run both rows
    const char* reason;
};
const OrderCase kTableOrder[] = {
    // Row 28 applies the time zone before row 55 corrects its misspelt name.
    {"/etc/localtime", "", 1911, "row 28 applies the zone before row 55 corrects its name"},
    {"/etc/TZ", "", 1911, "row 28 applies the zone before row 55 corrects its name"},
    {"/etc/sysconfig/clock", "", 1911, "row 28 applies the zone before row 55 corrects its name"},
    // Rows 30 to 32 give users their home, settings and privileges before
    // row 54 makes the user of uid 1022 an ordinary user.
    {"/etc/passwd", "old", 1869, "rows 30-32 run before row 54 renumbers uid 1022"},
    {"/etc/qorvuser.conf", "old", 1869, "rows 30-32 run before row 54 renumbers uid 1022"},
    {"/etc/qorvappprivilege.conf", "old", 1869, "rows 30-32 run before row 54 renumbers uid 1022"},
};

// An old build: the reference appliance with that VERSION, and the inputs
// its rows read in the shape that build left them.
struct OldBuild {
    unsigned build;
    std::vector<std::pair<const char*, const char*>> files;
};

const OldBuild kBuilds[] = {
    {500, {}},
    // PHP user settings exist from build 1320 on; build 1521's folder is
    // still in open_basedir before build 1593 withdrew it.
    {1321, {{"/usr/qorv/etc/php/user-setting.ini",
             "register_globals= Off\napc.enabled= 0\nopen_basedir= /var/services/web:/tmp\n"}}},
    {1522, {{"/usr/qorv/etc/php/user-setting.ini",
             "register_globals= Off\napc.enabled= 0\nopen_basedir= /usr/qorv/etc/preference:/var/services/web:/tmp\n"
             "display_errors= Off\n"}}},
    {2615, {{"/usr/qorv/etc/php/user-setting.ini",
             "register_globals= Off\napc.enabled= 0\nopen_basedir= /etc.defaults:/var/services/web:/tmp\n"
             "display_errors= Off\nsafe_mode_exec_dir = /usr/qorv/bin\n"},
            {"/usr/qorv/etc/php/extension.ini",
             "[Extension]\nextension = pdo_pgsql.so\nextension = mbstring.so\nextension = curl.so\n"
             ";extension = intl.so\n;extension = ZendGuardLoader.so\nextension = gd.so\n"}}},
};

void PrintTo(const OldBuild& b, std::ostream* os) { *os << "build " << b.build; }

void MakeOldBuild(const bench::FakeAppliance& a, const OldBuild& b) {
    bench::MakeOldAppliance(a);
    const std::string version = "majorversion=\"4\"\nminorversion=\"3\"\nbuildnumber=\"" + std::to_string(b.build) +
                                "\"\nbuilddate=\"2009/06/01\"\n";
    a.WriteFile(bench::kOldVersionFile, version);
    a.WriteFile(kUpdateRunVersion, version);
    for (const auto& [path, content] : b.files) a.WriteFile(path, content, 0644);
}

bool Ignored(const std::string& path) {
    return path.starts_with("/tmp/") || path.starts_with("/var/log/") || path == "/tmp";
}

std::multiset<std::string> Lines(const std::string& text, const std::string& without = "") {
    std::multiset<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::string lower = line;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        if (without.empty() || lower.find(without) == std::string::npos) lines.insert(line);
    }
    return lines;
}

// The paths in which `got` differs from `want`, but for /tmp, the logs,
// lines that only moved and, with `orderCases`, the table order's cases.
std::vector<std::string> Differences(const bench::TreeSnapshot& want, const bench::TreeSnapshot& got,
                                     unsigned build, bool orderCases) {
    std::vector<std::string> out;
    for (const auto& path : bench::ChangedPaths(want, got)) {
        if (Ignored(path)) continue;
        const auto w = want.find(path);
        const auto g = got.find(path);
        if (w != want.end() && g != got.end()) {
            bench::TreeNode wn = w->second, gn = g->second;
            wn.content.clear();
            gn.content.clear();
            std::string mark;
            bool order = false;
            for (const auto& c : kTableOrder) {
                if (orderCases && build <= c.maxBuild && path == c.path) {
                    order = true;
                    mark = c.mark;
                }
            }
            if (order && mark.empty()) continue;
            if (wn == gn && Lines(w->second.content, mark) == Lines(g->second.content, mark)) continue;
        }
        out.push_back(path);
    }
    return out;
}

// Per path: "missing", "added", or the lines only the wanted tree holds
// ("-") and only the other holds ("+"), with a change of type, mode or owner.
std::string Describe(const std::vector<std::string>& paths, const bench::TreeSnapshot& want,
                     const bench::TreeSnapshot& got) {
    std::ostringstream s;
    for (const auto& p : paths) {
        if (!got.contains(p)) {
            s << p << ": missing\n";
            continue;
        }
        if (!want.contains(p)) {
            s << p << ": added\n";
            continue;
        }
        const bench::TreeNode& w = want.at(p);
        const bench::TreeNode& g = got.at(p);
        s << p << (w.type != g.type || w.mode != g.mode || w.uid != g.uid || w.gid != g.gid ? ": type, mode or owner\n"
                                                                                            : ":\n");
        const auto wl = Lines(w.content), gl = Lines(g.content);
        std::vector<std::string> only;
        std::set_difference(wl.begin(), wl.end(), gl.begin(), gl.end(), std::back_inserter(only));
        for (const auto& l : only) s << "  - " << l << "\n";
        only.clear();
        std::set_difference(gl.begin(), gl.end(), wl.begin(), wl.end(), std::back_inserter(only));
        for (const auto& l : only) s << "  + " << l << "\n";
    }
    return s.str();
}

bench::TreeSnapshot Config(const bench::FakeAppliance& a) { return ConfigSnapshot(a); }

// The update run's "all" through the whole program, so that the shim can
// stop it at a rename: "-c" adds the migration checks, which the update run
// leaves to the boot; they run at every boot anyway.
void UpdateRunPass(const bench::FakeAppliance& a) {
    const auto o = a.Run({"-c", "all", "-p", kUpdateRunVersion});
    ASSERT_TRUE(o.exited) << o.err << o.LogText();
}

void BootPass(const bench::FakeAppliance& a) {
    for (const char* event : kBootEvents) {
        const auto o = a.Run({"-c", event, "-p", bench::kOldVersionFile});
        ASSERT_TRUE(o.exited) << event << "\n" << o.err << o.LogText();
    }
}

int g_killAfterRow = 0;
int g_rowsDone = 0;

int KillingRunner(const UpgradeStep& row) {
    const int r = row.handler();
    if (++g_rowsDone == g_killAfterRow) raise(SIGKILL);
    return r;
}

// The update run's "all", in-process so that the kill falls exactly between
// two rows; the volume and the driver as the shim gives them to the program.
bench::Outcome UpdateRunKilledAfterRow(const bench::FakeAppliance& a, int row) {
    g_killAfterRow = row;
    return a.Call([] {
        if (mount("/volume1", "/volume1", nullptr, MS_BIND, nullptr) != 0 || !bench::StartFakeBiosDriver()) return -100;
        UpgradeSetStepRunner(KillingRunner);
        return RunConfigUpgrade(kUpdateRunVersion, "all", false);
    });
}

long RenamesOfAPass(const bench::FakeAppliance& a) {
    std::istringstream in(a.ReadFile(bench::kShimTrace));
    long n = 0;
    std::string kind, bytes, path;
    while (in >> kind >> bytes >> path) n += kind == "rename" ? 1 : 0;
    return n;
}

class Convergence : public ::testing::TestWithParam<OldBuild> {
protected:
    void SetUp() override {
        if (!bench::WhyBenchUnavailable().empty()) GTEST_SKIP() << bench::WhyBenchUnavailable();
        ASSERT_TRUE(OnMemoryFileSystem()) << "cannot mount a tmpfs on /tmp";
    }
    unsigned build() const { return GetParam().build; }
};

std::string BuildName(const ::testing::TestParamInfo<OldBuild>& info) {
    return "build" + std::to_string(info.param.build);
}

// One pass, the normal flow and a third pass.
TEST_P(Convergence, TheNormalFlowEndsWhereOnePassEndsAndAThirdPassChangesNothing) {
    bench::FakeAppliance once;
    MakeOldBuild(once, GetParam());
    BootPass(once);
    const auto onePass = Config(once);

    bench::FakeAppliance a;
    MakeOldBuild(a, GetParam());
    UpdateRunPass(a);
    BootPass(a);
    const auto flow = Config(a);
    const auto second = Differences(onePass, flow, build(), true);
    EXPECT_TRUE(second.empty()) << "the second pass changed what the first carried:\n" << Describe(second, onePass, flow);

    BootPass(a);
    const auto third = Differences(flow, Config(a), build(), false);
    EXPECT_TRUE(third.empty()) << "a third pass changed:\n" << Describe(third, flow, Config(a));
}

// The update run killed after row k, for every k, then the boot.
TEST_P(Convergence, KilledBetweenAnyTwoRowsTheBootEndsWhereTheNormalFlowEnds) {
    bench::FakeAppliance a;
    MakeOldBuild(a, GetParam());
    const auto fresh = bench::Snapshot(a);
    UpdateRunPass(a);
    BootPass(a);
    const auto flow = Config(a);
    const auto start = std::chrono::steady_clock::now();
    int walked = 0;
    // k counts the rows the run runs: the walk ends when the run outlives them.
    for (int k = 1;; k += kStride, ++walked) {
        bench::Restore(a, bench::Snapshot(a), fresh);
        const auto killed = UpdateRunKilledAfterRow(a, k);
        if (killed.exited) {
            ASSERT_GT(k, 1) << "the run was never killed\n" << killed.err << killed.LogText();
            break;
        }
        ASSERT_EQ(killed.status, SIGKILL) << "after row " << k << "\n" << killed.err;
        BootPass(a);
        const auto after = Config(a);
        const auto differ = Differences(flow, after, build(), true);
        EXPECT_TRUE(differ.empty()) << "killed after the " << k << "th row run:\n" << Describe(differ, flow, after);
    }
    std::cout << walked << " kills between rows in "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() << " s\n";
}

// The update run killed before its n-th rename, for every n over the whole
// pass (the temporary file complete, the rename not done), then the boot.
TEST_P(Convergence, KilledBeforeAnyRenameTheBootEndsWhereTheNormalFlowEnds) {
    bench::FakeAppliance a;
    MakeOldBuild(a, GetParam());
    const auto fresh = bench::Snapshot(a);
    bench::ShimConfig(a, {"trace"});
    UpdateRunPass(a);
    const long renames = RenamesOfAPass(a);
    ASSERT_GT(renames, 0);
    bench::ShimConfig(a, {});
    BootPass(a);
    const auto flow = Config(a);
    const auto start = std::chrono::steady_clock::now();
    int walked = 0;
    for (long n = 1; n <= renames; n += kStride, ++walked) {
        bench::Restore(a, bench::Snapshot(a), fresh);
        bench::ShimConfig(a, {"kill_before_rename " + std::to_string(n)});
        const auto killed = a.Run({"-c", "all", "-p", kUpdateRunVersion});
        ASSERT_FALSE(killed.exited) << "rename " << n << ": not killed\n" << killed.LogText();
        bench::ShimConfig(a, {});
        BootPass(a);
        const auto after = Config(a);
        const auto differ = Differences(flow, after, build(), true);
        EXPECT_TRUE(differ.empty()) << "killed before rename " << n << ":\n" << Describe(differ, flow, after);
    }
    std::cout << walked << " kills before renames in "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() << " s\n";
}

// The boot after the update run killed before the n-th rename of its
// service-start event, for every n over that run, then the next boot: from
// the second pass on nothing may change, so no table-order case is allowed.
TEST_P(Convergence, TheBootKilledBeforeAnyRenameTheNextBootEndsWhereTheNormalFlowEnds) {
    bench::FakeAppliance a;
    MakeOldBuild(a, GetParam());
    UpdateRunPass(a);
    for (const char* event : kBootEvents) {
        if (std::string_view(event) == "before_service_start") break;
        ASSERT_TRUE(a.Run({"-c", event, "-p", bench::kOldVersionFile}).exited) << event;
    }
    const auto beforeService = bench::Snapshot(a);
    bench::ShimConfig(a, {"trace"});
    ASSERT_TRUE(a.Run({"-c", "before_service_start", "-p", bench::kOldVersionFile}).exited);
    const long renames = RenamesOfAPass(a);
    ASSERT_GT(renames, 0);
    bench::ShimConfig(a, {});
    const auto flow = Config(a);
    const auto start = std::chrono::steady_clock::now();
    int walked = 0;
    for (long n = 1; n <= renames; n += kStride, ++walked) {
        bench::Restore(a, bench::Snapshot(a), beforeService);
        bench::ShimConfig(a, {"kill_before_rename " + std::to_string(n)});
        const auto killed = a.Run({"-c", "before_service_start", "-p", bench::kOldVersionFile});
        ASSERT_FALSE(killed.exited) << "rename " << n << ": not killed\n" << killed.LogText();
        bench::ShimConfig(a, {});
        BootPass(a);
        const auto after = Config(a);
        const auto differ = Differences(flow, after, build(), false);
        EXPECT_TRUE(differ.empty()) << "boot killed before rename " << n << ":\n" << Describe(differ, flow, after);
    }
    std::cout << walked << " kills before renames of the boot in "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() << " s\n";
}

INSTANTIATE_TEST_SUITE_P(OldBuilds, Convergence, ::testing::ValuesIn(kBuilds), BuildName);

}  // namespace
