// An update run killed (SIGKILL) at each of its progress points, and once in
// the middle of copying the kernel onto the boot partition, then run again
// with the same package to the end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/updater/driver/run_fixture.h"

namespace {

using run_test::Report;

// Room for the system archive too, which the partition receives as well.
constexpr int kBootKiB = 32768;

enum class Boot { kOld, kNew, kMixed };

const char* Name(Boot b) { return b == Boot::kOld ? "old set" : b == Boot::kNew ? "new set" : "mixed set"; }

struct KillPoint {
    std::string report;  // killed right after this report was written...
    int occurrence;      // ...for the n-th time
    Boot left;           // what the boot partition then holds
};

// The reports of a run that decompresses, in order; the second C:0 is the
// decompression's first poll, with xz at work.
std::vector<KillPoint> KillPoints() {
    const std::vector<std::pair<char, int>> reports = {
        {'A', 0},  {'A', 10}, {'A', 100}, {'P', 0},  {'P', 10}, {'P', 20},  {'P', 30}, {'P', 40}, {'P', 60},
        {'P', 70}, {'P', 80}, {'P', 100}, {'C', 0},  {'C', 0},  {'C', 70},  {'C', 100}, {'R', 0}, {'R', 0}};
    std::vector<KillPoint> points;
    for (size_t i = 0; i < reports.size(); ++i) {
        const auto [stage, value] = reports[i];
        int occurrence = 0;
        for (size_t j = 0; j <= i; ++j) occurrence += reports[j] == reports[i] ? 1 : 0;
        // The images are copied after P:40 is reported and verified after P:60.
        const bool installed = stage != 'A' && !(stage == 'P' && value <= 40);
        points.push_back({Report(stage, value), occurrence, installed ? Boot::kNew : Boot::kOld});
    }
    return points;
}

Boot State(run_test::Appliance& a) {
    const run_test::Files now = a.BootPartition();
    if (now == a.oldSet) return Boot::kOld;
    if (now == a.NewSet() && a.VerifyBoot() == 0) return Boot::kNew;
    return Boot::kMixed;
}

// The second run of the same package ends as a first one would.
void ExpectRerunCompletes(run_test::Appliance& a, const std::string& archive) {
    const auto o = a.fa.Run({}, run_test::FromPackage());
    ASSERT_TRUE(o.exited) << o.err;
    EXPECT_EQ(o.status, 0) << o.LogText();
    EXPECT_EQ(o.progress.back(), Report('R', 0));
    EXPECT_STREQ(Name(State(a)), Name(Boot::kNew));
    EXPECT_EQ(o.value, 1) << "boot semaphore";
    EXPECT_EQ(a.fa.ReadFile("/.bench/kernel/qorv_install_flag"), "0");
    EXPECT_TRUE(a.fa.ReadFile("/volume1/QorvUpgrade.tar") == archive) << "staged archive incomplete";
    EXPECT_EQ(a.fa.ReadFile("/volume1/QorvUpgradePackages/app.qpkg"), "a package");
}

class KillAndRerun : public ::testing::Test {
protected:
    void SetUp() override {
        BENCH_REQUIRE();
        appliance = std::make_unique<run_test::Appliance>(kBootKiB);
        archive.reserve(2u << 20);
        unsigned x = 2463534242u;
        while (archive.size() < (2u << 20)) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            archive += "usr/lib/" + std::to_string(x % 5000) + "/" + std::to_string(x) + ".so\n";
        }
        package = appliance->DefaultPackage(archive);
    }
    std::unique_ptr<run_test::Appliance> appliance;
    std::string archive;
    run_test::Files package;
};

TEST_F(KillAndRerun, AtEveryProgressPointTheSecondRunCompletes) {
    for (const auto& point : KillPoints()) {
        SCOPED_TRACE("killed after " + point.report + " #" + std::to_string(point.occurrence));
        run_test::Appliance a(kBootKiB);
        a.WritePackage(package);
        auto options = run_test::FromPackage();
        int seen = 0;
        options.onProgress = [&](const std::string& report) {
            return report == point.report && ++seen == point.occurrence;
        };
        const auto killed = a.fa.Run({}, options);
        ASSERT_TRUE(killed.killedByWatch) << killed.LogText();
        EXPECT_FALSE(killed.exited);
        // Given back with the killed process (-1: killed before it was made).
        EXPECT_NE(killed.value, 0) << "boot semaphore left taken";
        const Boot left = State(a);
        EXPECT_STREQ(Name(left), Name(point.left));
        // The next boot unpacks what lies under the staged name: never a part of it.
        if (a.fa.Exists("/volume1/QorvUpgrade.tar")) {
            EXPECT_TRUE(a.fa.ReadFile("/volume1/QorvUpgrade.tar") == archive) << "partial archive staged";
        }
        ExpectRerunCompletes(a, archive);
    }
}

TEST_F(KillAndRerun, InTheMiddleOfTheKernelCopyTheSecondRunCompletes) {
    auto& a = *appliance;
    a.WritePackage(package);
    // The copy of the kernel onto the partition writes half of it, then the
    // updater dies.
    driver_test::ReplaceWithTool(
        a.fa, "/bin/cp",
        "if [ \"$2\" = zImage ] && [ \"$3\" = /tmp/bootmnt ]; then\n"
        "  head -c 3500 zImage > /tmp/bootmnt/zImage; sync\n"
        "  p=$PPID; while [ \"$(cat /proc/$p/comm)\" != updater ]; do p=$(awk '{print $4}' /proc/$p/stat); done\n"
        "  kill -9 $p; sleep 10\n"
        "fi\n"
        "exec /bin/busybox cp \"$@\"");
    const auto killed = a.fa.Run({}, run_test::FromPackage());
    EXPECT_FALSE(killed.exited);
    EXPECT_EQ(killed.status, SIGKILL);
    EXPECT_EQ(killed.progress.back(), Report('P', 40));
    EXPECT_EQ(killed.value, 1) << "boot semaphore";
    // Neither set: a kernel cut short beside the old ramdisk.
    const run_test::Files left = a.BootPartition();
    EXPECT_TRUE(left.at("zImage") == package.at("zImage").substr(0, 3500));
    EXPECT_EQ(left.at("rd.gz"), a.oldSet.at("rd.gz"));
    EXPECT_STREQ(Name(State(a)), Name(Boot::kMixed));

    a.fa.LinkApplet("/bin/cp");
    ExpectRerunCompletes(a, archive);
    // The second run backed up what it found: the half-written kernel.
    EXPECT_TRUE(a.fa.ReadFile("/volume1/qorvb@ckup/zImage") == package.at("zImage").substr(0, 3500));
}

}  // namespace
