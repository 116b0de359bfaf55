// Room for the packages of an update on the internal data volumes, with
// volumes of known size mounted in the child's private namespace.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tests/bench/bench.h"
#include "tests/bench/volumes.h"
#include "tests/updater/driver/driver_fixture.h"
#include "updater/driver/updater.h"
#include "updater/driver/staging.h"

namespace {

// Every case below expects the log line that starts with this prefix when it passes a count text,
// and expects no such line when it passes null.
constexpr const char* kFindLog = "[CheckPackageSize] Find [";

std::string Sentence(const char* mb) {
    return std::string("extramsg=\"Insufficient capacity for update. Please make sure the volume has at least ") +
           mb + " MB available.\"\n";
}

TEST(PackageSpace, VolumesAsTableOfCases) {
    BENCH_REQUIRE();
    struct Case {
        const char* what;
        // Runs inside the child. A false return makes the call yield -100, which no case expects,
        // so a failed mount cannot pass as a checker result.
        std::function<bool()> mount;  // in the child
        // The package size in KiB. The cases show that the room required is twice this, so 1000
        // KiB needs 2000 KiB free.
        int64_t packageKiB;
        int expected;
        const char* found;     // the count message after "Find [", or null: not logged
        const char* extramsg;  // the number in the sentence, or null: no message file
    };
    const std::vector<Case> cases = {
        {"exactly twice is refused", [] { return bench::MountTmpfs("/volume1", 2000); }, 1000, -1,
         "1] internal volume, external volume count= [0]", "2.00"},
        {"twice plus 4 KiB passes", [] { return bench::MountTmpfs("/volume1", 2004); }, 1000, 0,
         "1] internal volume, external volume count= [0]", nullptr},
        {"only a USB volume", [] { return bench::MountTmpfs("/volumeUSB1/usbshare", 100); }, 1000, 0, nullptr,
         nullptr},
        {"an internal volume mounted read-only is not looked at",
         [] { return bench::MountTmpfs("/volume1", 100, true); }, 1000, 0, nullptr, nullptr},
        {"a second internal volume has room",
         [] {
             // All three mounts must succeed, and && stops at the first failure. The 2000 KiB
             // /volume1 alone is too small for 1000 KiB, so only /volume2 can satisfy the check.
             return bench::MountTmpfs("/volumeUSB1/usbshare", 100) && bench::MountTmpfs("/volume1", 2000) &&
                    bench::MountTmpfs("/volume2", 8000);
         },
         1000, 0, "3] internal volume, external volume count= [1]", nullptr},
        {"the walk stops at the first volume with room",
         [] { return bench::MountTmpfs("/volume1", 8000) && bench::MountTmpfs("/volumeUSB1/usbshare", 100); }, 1000,
         0, "2] internal volume, external volume count= [0]", nullptr},
        {"2^62 KiB is refused without overflow", [] { return bench::MountTmpfs("/volume1", 8000); },
         int64_t{1} << 62, -1, "1] internal volume, external volume count= [0]", "9007199254740992.00"},
        {"a larger need in MB", [] { return bench::MountTmpfs("/volume1", 8000); }, 5000, -1,
         "1] internal volume, external volume count= [0]", "10.00"},
        {"a negative size needs nothing", [] { return bench::MountTmpfs("/volume1", 4); }, -5, 0,
         "1] internal volume, external volume count= [0]", nullptr},
        {"no volume mounted", [] { return true; }, 1000, 0, nullptr, nullptr},
    };
    // One appliance serves every case, while each Call mounts its volumes in that child's own
    // namespace. Files the checker writes under /tmp persist between cases.
    bench::FakeAppliance appliance;
    for (const auto& c : cases) {
        // Cleared before each case, so a message left by an earlier refusal cannot satisfy or
        // spoil this case's check.
        appliance.Remove("/tmp/update.message");
        // Copied out of the case so the lambda captures values rather than a reference into the
        // vector.
        const auto mount = c.mount;
        const int64_t size = c.packageKiB;
        const auto o = appliance.Call([mount, size] { return mount() ? CheckPackageSize(size) : -100; });
        ASSERT_TRUE(o.exited) << c.what << o.err;
        EXPECT_EQ(o.value, c.expected) << c.what << "\n" << o.err << o.LogText();
        if (c.found != nullptr) {
            EXPECT_TRUE(o.Logged(std::string(kFindLog) + c.found)) << c.what << "\n" << o.LogText();
        } else {
            EXPECT_FALSE(o.Logged(kFindLog)) << c.what << "\n" << o.LogText();
        }
        // The error line is expected for every case, and with exactly the case's expected return
        // value.
        EXPECT_TRUE(o.Logged(std::string("CheckPackageSize, err=") + std::to_string(c.expected))) << o.LogText();
        if (c.extramsg != nullptr) {
            EXPECT_EQ(appliance.ReadFile("/tmp/update.message"), Sentence(c.extramsg)) << c.what;
        } else {
            EXPECT_FALSE(appliance.Exists("/tmp/update.message")) << c.what;
        }
    }
}

// A file system of 1 KiB blocks tells twice the size plus 1 KiB from twice the size plus 0.
TEST(PackageSpace, OneKibibyteAboveTwiceThePackagesPasses) {
    BENCH_REQUIRE();
    bench::FakeAppliance appliance;
    const std::string image = appliance.Path("/.bench/volume1.img");
    bench::MakeExt2Image(image, 4096);
    bench::LoopDevice loop(image);
    appliance.MakeNode("/dev/vol1", S_IFBLK | 0600, loop.dev());
    const auto o = appliance.Call([] {
        if (!bench::MountExt2("/dev/vol1", "/volume1")) return -100;
        struct statfs fs {};
        statfs("/volume1", &fs);
        if (fs.f_bsize != 1024) return -101;
        // The trace below needs an odd free count. If it is even, one 1 KiB block is written and
        // synced, so the second statfs sees one block fewer.
        if (fs.f_bavail % 2 == 0) {
            FILE* f = fopen("/volume1/one-block", "w");
            fwrite(std::string(1024, 'b').data(), 1, 1024, f);
            fclose(f);
            sync();
            statfs("/volume1", &fs);
        }
        const auto avail = static_cast<int64_t>(fs.f_bavail);
        // With odd avail, say 3901: (3901 - 1) / 2 = 1950 needs 3900 and must pass, while (3901 +
        // 1) / 2 = 1951 needs 3902 and must be refused.
        if (avail % 2 == 0) return -102;
        const int above = CheckPackageSize((avail - 1) / 2);  // need = avail - 1
        const int below = CheckPackageSize((avail + 1) / 2);  // need = avail + 1
        // Folds both results into 1 so the parent can check them with a single value.
        return above == 0 && below == -1 ? 1 : 0;
    });
    EXPECT_EQ(o.value, 1) << o.err << o.LogText();
    EXPECT_TRUE(o.Logged("CheckPackageSize, err=0")) << o.LogText();
}

TEST(PackageSpace, UnreadableMountTableFails) {
    BENCH_REQUIRE();
    bench::FakeAppliance appliance;
    const auto o = appliance.Call([] {
        // Detaching /proc inside the child's namespace leaves the mount table unreadable to the
        // checker there, without touching the host.
        if (umount2("/proc", MNT_DETACH) != 0) return -100;
        return CheckPackageSize(10);
    });
    EXPECT_EQ(o.value, -1);
    EXPECT_TRUE(o.Logged("Failed to enumerate file system path, errno=2304 ")) << o.LogText();
    EXPECT_TRUE(o.Logged("CheckPackageSize, err=-1")) << o.LogText();
    // A failure to enumerate volumes is not a shortage of space, so no capacity message may be
    // written.
    EXPECT_FALSE(appliance.Exists("/tmp/update.message"));
}

TEST(PackageSpace, AnalysisRefusesWith16AfterTheVersionChecks) {
    BENCH_REQUIRE();
    bench::FakeAppliance appliance;
    driver_test::InstallApplianceTools(appliance);
    driver_test::WriteSystem(appliance, "", driver_test::kUnique, driver_test::SystemVersion());
    // Declares a 1000 KiB package need, so the 2000 KiB /volume2 mounted below is exactly twice
    // and must be refused.
    appliance.WriteFile("/volume1/upd@te/VERSION", driver_test::PatchVersion({{"packageextractsize", "1000"}}));
    const auto o = appliance.Call([] {
        if (!bench::MountTmpfs("/volume2", 2000)) return -100;
        snprintf(g_updtState.szUpdateDir, sizeof g_updtState.szUpdateDir, "%s", driver_test::kUpdateDir);
        PatchVersionInfo info{};
        const int r = UPDTAnalyzePatch(false, &info);
        // -101 rules out a run where the size was never parsed, so a 16 counts only after the
        // VERSION field was read.
        return info.packageExtractSize == 1000 ? r : -101;
    });
    EXPECT_EQ(o.value, 16) << o.LogText();
    EXPECT_EQ(appliance.ReadFile("/tmp/update.message"), Sentence("2.00"));
    // Only the version line may be logged, which shows the version checks ran and passed before
    // the space refusal.
    EXPECT_EQ(driver_test::LogTexts(appliance),
              std::vector<std::string>{"Upgrade from version 4.1.0.2636 to version 4.2.1.2700"});
    EXPECT_EQ(driver_test::CountCalls(appliance, "/bin/umount -f /tmpRoot"), 1);
}

}  // namespace
