// The installed system's root partition at /tmpRoot and the System
// Migration copy of the boot files, on a loop-mounted root image.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/bench/bench.h"
#include "tests/bench/volumes.h"
#include "tests/updater/driver/driver_fixture.h"
#include "updater/driver/staging.h"

namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kPatchFiles = {"zImage", "rd.gz", "grub_cksum.qorv", "updater", "VERSION"};

class RootDisk : public ::testing::Test {
protected:
    void SetUp() override {
        // WhyBenchUnavailable returns an empty string when the bench can run; any other text
        // becomes the skip reason, and SetUp builds nothing.
        const std::string why = bench::WhyBenchUnavailable();
        if (!why.empty()) GTEST_SKIP() << why;
        appliance_ = std::make_unique<bench::FakeAppliance>();
        driver_test::InstallApplianceTools(*appliance_);
        // The tests later count exact mount and umount command lines with CountCalls, such as
        // "/bin/mount /dev/sda1 /tmpRoot".
        driver_test::RecordMounts(*appliance_);
        // The root file system of an earlier update, with an old copy.
        appliance_->WriteFile("/.bench/rootfs/.qorv/patch/stale", "from an earlier update");
        appliance_->WriteFile("/.bench/rootfs/etc.defaults/VERSION", driver_test::SystemVersion());
        // The image is built from the tree after the stale file is written, so the stale copy is
        // inside the root partition before any copy runs.
        driver_test::MakeDiskImage(appliance_->Path("/.bench/root.img"), appliance_->Path("/.bench/rootfs"));
        loop_ = std::make_unique<bench::LoopDevice>(appliance_->Path("/.bench/root.img"));
        // The block node carries the loop device's number, so mounting /dev/sda1 inside the
        // appliance reaches root.img.
        appliance_->MakeNode("/dev/sda1", S_IFBLK | 0600, loop_->dev());
        // Each input holds "image " plus its own name, so a file that lands under another name, or
        // a truncated one, shows as a mismatch.
        for (const auto& name : kPatchFiles) appliance_->WriteFile("/upd@te/" + name, "image " + name);
    }

    // Runs the copy from the update directory; afterwards the root image's
    // /.qorv lies in /.bench/out. -1 when /tmpRoot stayed mounted.
    bench::Outcome Copy() const {
        // Clearing the previous result lets Copied see only this call's copy, and an empty list
        // when nothing could be read back.
        appliance_->Remove("/.bench/out");
        return appliance_->Call([] {
            // -100 means the working directory could not be set; the copy's inputs are looked up
            // relative to it.
            if (chdir("/upd@te") != 0) return -100;
            CopyImagesForMigration();
            // This is checked before the test's own mount at /check, so only a /tmpRoot left by
            // the copy counts.
            const bool stayed = bench::IsMounted("/tmpRoot");
            // When a test has removed /dev/sda1 there is nothing to read back, and /.bench/out
            // stays absent.
            if (access("/dev/sda1", F_OK) == 0) {
                if (!bench::MountExt2("/dev/sda1", "/check")) return -101;
                std::error_code ec;
                // A failed copy is ignored through `ec`; Copied then finds no patch folder and
                // returns an empty list.
                fs::copy("/check/.qorv", "/.bench/out", fs::copy_options::recursive, ec);
            }
            return stayed ? -1 : 0;
        });
    }

    std::vector<std::string> Copied() const {
        std::vector<std::string> names;
        if (!appliance_->Exists("/.bench/out/patch")) return names;
        for (const auto& e : fs::directory_iterator(appliance_->Path("/.bench/out/patch"))) {
            names.push_back(e.path().filename().string());
        }
        // directory_iterator has no fixed order, so the names are sorted; in byte order "VERSION"
        // comes before the lowercase names.
        std::sort(names.begin(), names.end());
        return names;
    }

    std::unique_ptr<bench::FakeAppliance> appliance_;
    std::unique_ptr<bench::LoopDevice> loop_;
};

TEST_F(RootDisk, TheFiveFilesReplaceTheEarlierCopy) {
    const auto o = Copy();
    EXPECT_EQ(o.value, 0) << o.err << o.LogText();
    // The stale file is absent from the list, so the earlier copy is replaced rather than added
    // to.
    EXPECT_EQ(Copied(), (std::vector<std::string>{"VERSION", "grub_cksum.qorv", "rd.gz", "updater", "zImage"}));
    for (const auto& name : kPatchFiles) EXPECT_EQ(appliance_->ReadFile("/.bench/out/patch/" + name), "image " + name);
    EXPECT_TRUE(o.Logged("successfully backup image for System Migration in path (/tmpRoot/.qorv/patch).")) << o.LogText();
    EXPECT_FALSE(o.Logged("not enough space")) << o.LogText();
    // One mount and one forced umount of /tmpRoot per copy.
    EXPECT_EQ(driver_test::CountCalls(*appliance_, "/bin/mount /dev/sda1 /tmpRoot"), 1);
    EXPECT_EQ(driver_test::CountCalls(*appliance_, "/bin/umount -f /tmpRoot"), 1);
}

TEST_F(RootDisk, AMissingFileStopsTheCopyAndIsOnlyLogged) {
    appliance_->Remove("/upd@te/rd.gz");
    const auto o = Copy();
    EXPECT_EQ(o.value, 0) << o.err << o.LogText();
    // Only zImage comes before rd.gz in kPatchFiles, so the copy stops at the first missing file
    // and no later file is tried.
    EXPECT_EQ(Copied(), std::vector<std::string>{"zImage"});
    EXPECT_TRUE(o.Logged("can't stat file rd.gz")) << o.LogText();
    EXPECT_TRUE(o.Logged("fail to backup image files. file(rd.gz), to path(/tmpRoot/.qorv/patch), WEXITSTATUS()=1"))
        << o.LogText();
    EXPECT_TRUE(o.Logged("fail to back up image to /tmpRoot/.qorv/patch")) << o.LogText();
    EXPECT_FALSE(o.Logged("successfully backup")) << o.LogText();
    EXPECT_EQ(driver_test::CountCalls(*appliance_, "/bin/umount -f /tmpRoot"), 1);
}

TEST_F(RootDisk, TooLittleRoomIsAWarningAndTheCopyIsTried) {
    // A 20 MiB kernel is meant not to fit the root image; the space check only warns, and the
    // failure comes from the copy itself.
    appliance_->WriteFile("/upd@te/zImage", std::string(20 * 1024 * 1024, 'z'));
    const auto o = Copy();
    EXPECT_EQ(o.value, 0) << o.err << o.LogText();
    EXPECT_TRUE(o.Logged(" not enough space.")) << o.LogText();
    EXPECT_TRUE(o.Logged("fail to backup image files. file(zImage), to path(/tmpRoot/.qorv/patch), WEXITSTATUS()=1"))
        << o.LogText();
}

TEST_F(RootDisk, NoRootDeviceEndsTheCopy) {
    appliance_->Remove("/dev/sda1");
    const auto o = Copy();
    EXPECT_EQ(o.value, 0) << o.err << o.LogText();
    EXPECT_TRUE(o.Logged("fail to mount root partition at /tmpRoot")) << o.LogText();
    // The forced umount still runs once even though the mount failed.
    EXPECT_EQ(driver_test::CountCalls(*appliance_, "/bin/umount -f /tmpRoot"), 1);
}

TEST_F(RootDisk, MountRootOnceAndItsFailures) {
    appliance_->WriteFile("/tmp/a file", "");
    const auto o = appliance_->Call([] {
        // The mount point contains a space and a quote, to check that the path reaches the mount
        // command as a single word.
        const int first = UPDTMountRoot("/dev/sda1", "/tmp/root dir's");
        const int again = UPDTMountRoot("/dev/sda1", "/tmp/root dir's");
        // /proc/mounts writes a space in a mount point as \040, so the check uses the escaped
        // form.
        const bool mounted = bench::IsMounted("/tmp/root\\040dir's");
        const int umounted = UPDTUmount("/tmp/root dir's");
        const int notMounted = UPDTUmount("/tmp/root dir's");
        // The parent "/tmp/a file" is a regular file, so the folder cannot be made.
        const int noDir = UPDTMountRoot("/dev/sda1", "/tmp/a file/x");
        const int noDevice = UPDTMountRoot("/dev/nothing", "/tmpRoot");
        printf("%d %d %d %d %d\n", first, again, umounted, noDir != 0, noDevice != 0);
        // 1 only when the first mount stayed up and unmounting a second time reported failure.
        return mounted && notMounted != 0 ? 1 : 0;
    });
    EXPECT_EQ(o.value, 1) << o.err << o.LogText();
    EXPECT_EQ(o.out, "0 0 0 1 1\n");
    // The second UPDTMountRoot returned 0 without running mount again; it only logged "already
    // mounted".
    EXPECT_EQ(driver_test::CountCalls(*appliance_, "/bin/mount /dev/sda1 /tmp/root dir's"), 1);
    EXPECT_TRUE(o.Logged("already mounted. dev=/dev/sda1, path=/tmp/root dir's")) << o.LogText();
    EXPECT_TRUE(o.Logged("fail to make directory :/tmp/a file/x")) << o.LogText();
    EXPECT_TRUE(o.Logged("mount root partition failed. devPath=/dev/nothing, path=/tmpRoot")) << o.LogText();
}

TEST(RootDevicePath, FirstDiskOrRaidDevice) {
    BENCH_REQUIRE();
    bench::FakeAppliance appliance;
    for (const char* answer : {"no", "yes", "YES please", "yesterday", ""}) {
        // The stubbed get_key_value prints `answer`; each answer is tried in a fresh call.
        appliance.AddTool("/bin/get_key_value", std::string("echo '") + answer + "'");
        const auto o = appliance.Call([] {
            char dev[32] = "";
            char tiny[9] = "";
            // With 9 bytes, "/dev/sda1" (9 characters plus the terminator) does not fit and gives
            // -1, but "/dev/md0" (8 plus 1) fits, so value is 0 for RAID answers and 1 otherwise.
            const bool tooSmall = UPDTRootDevicePath(tiny, sizeof tiny) == -1;
            if (UPDTRootDevicePath(dev, sizeof dev) != 0) return -1;
            printf("%s", dev);
            return tooSmall ? 1 : 0;
        });
        // Only the first three characters decide, so "yesterday" and "YES please" count as RAID,
        // while "" and "no" do not.
        const bool raid = std::string(answer).substr(0, 3) == "yes" || std::string(answer).substr(0, 3) == "YES";
        EXPECT_EQ(o.out, raid ? "/dev/md0" : "/dev/sda1") << answer;
        EXPECT_EQ(o.value, raid ? 0 : 1) << answer;
    }
}

}  // namespace
