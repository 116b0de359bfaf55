// The boot image phase on a real ext2 partition (a loop device as
// /dev/qorvboot2) with the real boot semaphore of the child's IPC namespace.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/bench/bench.h"
#include "tests/updater/installer/installer_fixture.h"
#include "updater/installer/boot_images.h"
#include "updater/installer/boot_lock.h"
#include "updater/installer/boot_space.h"
#include "updater/driver/updater.h"

namespace {

using installer_test::Lines;
using Files = std::map<std::string, std::string>;

// Inside the child: the boot semaphore's value, or -1 when there is none.
int SemaphoreValue() {
    // With flags 0, semget only looks up an existing set and never creates one, so the -1 branch
    // means no semaphore exists. GETVAL gives the count: the tests treat 1 as free and 0 as held.
    const int id = semget(BOOT_SEM_KEY, 1, 0);
    return id < 0 ? -1 : semctl(id, 0, GETVAL);
}

std::string ReadFlag() {
    char c = '?';
    const int fd = open(BOOT_INSTALL_FLAG, O_RDONLY);
    // Only the first byte is read, so a flag file holding "1\n" still reads as "1"; a missing file
    // or a failed read leaves '?', which never equals "0" or "1", so the checks fail instead of
    // passing by chance.
    if (fd >= 0 && read(fd, &c, 1) != 1) c = '?';
    if (fd >= 0) close(fd);
    return std::string(1, c);
}

// Each test gets a fresh appliance with an ext2 image behind a loop device at /dev/qorvboot2, a
// flag file reading "0", the old set already on the partition, and a package with its checksum
// list in /volume1/upd@te.
class BootImages : public ::testing::Test {
public:
    void SetUp() override {
        BENCH_REQUIRE();
        // Done before any checksum list below is written.
        installer_test::InstallChecksumTool(appliance);
        image = appliance.Path("/.bench/boot.img");
        bench::MakeExt2Image(image, 4096);
        loop = std::make_unique<bench::LoopDevice>(image);
        // The block node takes the loop device's number, so code in the appliance that mounts
        // /dev/qorvboot2 reaches the image file made above.
        appliance.MakeNode("/dev/qorvboot2", S_IFBLK | 0600, loop->dev());
        // The flag starts at "0", so tests can see it raised to "1" while the partition is held
        // and back to "0" afterwards.
        appliance.FakeKernelFile("qorv_install_flag", "0");

        // What the partition holds before the update, with its own list.
        old = {{"zImage", std::string(5000, 'k')}, {"rd.gz", "old ramdisk"},  {"vender", "old vender"},
               {"grub_cksum.qorv", "old grub"},    {"hda1.tgz", "old system"}, {"updater", "old updater"},
               {"VERSION", "buildnumber=\"1\"\n"}};
        // The old files are staged on the host first, so SeedOldSet can copy them all with one cp
        // glob.
        for (const auto& [name, bytes] : old) appliance.WriteFile("/.bench/old/" + name, bytes);
        installer_test::WriteChecksumList(appliance, "/.bench/old");
        // The generated list is kept in `old` too, so comparing the whole partition with `old`
        // also covers the list file.
        old["checksum.qorv"] = appliance.ReadFile("/.bench/old/checksum.qorv");
        // ASSERT stops the test here if the partition could not be seeded, since every later
        // comparison with `old` would be meaningless.
        ASSERT_EQ(SeedOldSet(), 0);

        // The package: new kernel files, updater and VERSION; no vender, no system archive.
        package = {{"zImage", std::string(7000, 'K')}, {"rd.gz", "new ramdisk"}, {"grub_cksum.qorv", "new grub"},
                   {"updater", "new updater"},         {"VERSION", "buildnumber=\"2\"\n"}};
        // The package lacks vender and hda1.tgz, so the tests can check that the phase leaves
        // files the package does not bring on the partition.
        for (const auto& [name, bytes] : package) appliance.WriteFile("/volume1/upd@te/" + name, bytes);
        installer_test::WriteChecksumList(appliance, "/volume1/upd@te");
    }

    // Copies the old set (/.bench/old) onto the partition; 0 when done.
    int SeedOldSet() const {
        // The lambda runs through appliance.Call, so /dev/qorvboot2 and /.bench/old resolve inside
        // the appliance. Only `.value`, the lambda's return, is passed back.
        return appliance.Call([] {
                   mkdir("/tmp/seed", 0755);
                   if (mount("/dev/qorvboot2", "/tmp/seed", "ext2", 0, nullptr) != 0) return -1;
                   // system returns a wait status, which is 0 only when cp exited with 0; the glob
                   // copies top-level files only.
                   const int r = system("cp /.bench/old/* /tmp/seed/");
                   // Unmounted whatever cp returned, so the partition is not left mounted at
                   // /tmp/seed.
                   umount("/tmp/seed");
                   return r;
               })
            .value;
    }

    // The files on the partition, read through a mount of its own.
    Files Partition() {
        // Cleared first, so a file that has left the partition since the last call does not stay
        // in the copy and look present.
        appliance.Remove("/.bench/after");
        appliance.MakeDir("/.bench/after");
        const auto o = appliance.Call([] {
            mkdir("/tmp/look", 0755);
            // MS_RDONLY keeps the inspection from changing the partition it inspects.
            if (mount("/dev/qorvboot2", "/tmp/look", "ext2", MS_RDONLY, nullptr) != 0) return -1;
            // -maxdepth 1 -type f copies only top-level regular files, so subdirectories on the
            // partition, such as .qorvstage, stay out of every comparison.
            const int r = system("find /tmp/look -maxdepth 1 -type f -exec cp {} /.bench/after/ ';'");
            umount("/tmp/look");
            return r;
        });
        // EXPECT instead of ASSERT, because the method returns a value. A failed copy is still
        // reported, together with the mount or cp error text.
        EXPECT_EQ(o.value, 0) << o.err;
        Files files;
        for (const auto& e : std::filesystem::directory_iterator(appliance.Path("/.bench/after"))) {
            const std::string name = e.path().filename().string();
            files[name] = appliance.ReadFile("/.bench/after/" + name);
        }
        return files;
    }

    // Returns the first line of the package list that holds the name between spaces. "
    // checksum.qorv " therefore does not match the grub_cksum.qorv line. An absent name records a
    // failure and yields "", so the expected list built from it cannot match.
    std::string PackageLine(const std::string& name) {
        for (const auto& line : Lines(appliance.ReadFile("/volume1/upd@te/checksum.qorv"))) {
            if (line.find(" " + name + " ") != std::string::npos) return line;
        }
        ADD_FAILURE() << name;
        return "";
    }

    // Declared first, so it is destroyed last, after the loop device and the maps.
    bench::FakeAppliance appliance;
    std::string image;
    // Held for the whole test; it is released before the appliance because members are destroyed
    // in reverse order.
    std::unique_ptr<bench::LoopDevice> loop;
    // File name to exact bytes, the form that Partition() and Folder() return, so whole sets
    // compare with one ==.
    Files old, package;
};

// The phase as the update run drives it, `prepare` run once the partition is
// mounted; returns the step that failed (0: none).
int BootPhaseAfter(const std::function<void()>& prepare) {
    // The harness failures return 100 to 102, outside the step numbers 1 to 7, so a setup problem
    // cannot pass for a failed step.
    if (chdir("/volume1/upd@te") != 0) return 100;
    // The table is chosen before any step reads it.
    BootImageTableSetX86();
    if (BootPartitionUnlock(nullptr) != 0) return 1;
    // After the unlock the flag must read "1" and the semaphore must be held (0); otherwise the
    // steps do not run.
    if (ReadFlag() != "1" || SemaphoreValue() != 0) return 101;
    // Runs after the mount and before the init step, so it can change /tmp/bootmnt before the
    // table is filled from it.
    if (prepare) prepare();
    int failed = 0;
    // Each step runs only if the one before it succeeded, and `failed` records the first that did
    // not. Restore is called only for steps 5 to 7, after the backup exists; failures at 2 to 4
    // have written nothing to the partition.
    if (QORVBootInitPatch() != 0) {
        failed = 2;
    } else if (UPDTCheckBootSpace() != 0) {
        failed = 3;
    } else if (BootBackupImages() != 0) {
        failed = 4;
    } else if (BootInstallImages() != 0) {
        failed = 5;
        QORVBootRestoreImages();
    } else if (QORVBootVerifyPatch() != 0) {
        failed = 6;
        QORVBootRestoreImages();
    } else if (BootSwitchImages() != 0) {
        failed = 7;
        QORVBootRestoreImages();
    }
    // The lock runs on every path, failure included. A flag not back at "0" or a semaphore not
    // back at 1 returns 102, which overrides the failed step.
    BootPartitionLock(nullptr);
    if (ReadFlag() != "0" || SemaphoreValue() != 1) return 102;
    return failed;
}

// A plain function with no prepare step, so appliance.Call can take it directly.
int BootPhase() { return BootPhaseAfter(nullptr); }

TEST_F(BootImages, WholePhaseInstallsListsAndBacksUp) {
    const auto o = appliance.Call(BootPhase);
    // o.err and the log text are printed to explain a nonzero step.
    ASSERT_EQ(o.value, 0) << o.LogText() << o.err;
    // A clean run logs nothing at all.
    EXPECT_TRUE(o.logs.empty()) << o.LogText();
    // The flag seen through the fake kernel directory is "0" again after the lock.
    EXPECT_EQ(appliance.ReadFile("/.bench/kernel/qorv_install_flag"), "0");

    // The old set with the package's files laid over it: vender and hda1.tgz stay as they were.
    Files expected = old;
    for (const auto& [name, bytes] : package) expected[name] = bytes;
    // The installed list: the package's lines of the installed files in table
    // order, without the total line.
    expected["checksum.qorv"] = PackageLine("zImage") + "\n" + PackageLine("rd.gz") + "\n" +
                                PackageLine("grub_cksum.qorv") + "\n" + PackageLine("updater") + "\n" +
                                PackageLine("VERSION") + "\n";
    EXPECT_EQ(Partition(), expected);

    // Backed up: exactly the replaced files, as they were.
    for (const char* name : {"zImage", "rd.gz", "grub_cksum.qorv", "updater", "VERSION", "checksum.qorv"}) {
        // The backup holds the old bytes of each replaced file and of the old list.
        EXPECT_EQ(appliance.ReadFile(std::string("/volume1/qorvb@ckup/") + name), old[name]) << name;
    }
    // Files the package does not bring are not backed up.
    EXPECT_FALSE(appliance.Exists("/volume1/qorvb@ckup/vender"));
    EXPECT_FALSE(appliance.Exists("/volume1/qorvb@ckup/hda1.tgz"));
}

TEST_F(BootImages, FailedInstallOrVerifyRestoresTheOldSetByteForByte) {
    struct Case {
        const char* what;
        std::string list;
        int failedStep;
        const char* message;
    };
    const std::string list = appliance.ReadFile("/volume1/upd@te/checksum.qorv");
    std::string noGrubLine, badRamdisk;
    for (const auto& line : Lines(list)) {
        // noGrubLine is the list without the grub_cksum.qorv line.
        if (line.find(" grub_cksum.qorv ") == std::string::npos) noGrubLine += line + "\n";
        // badRamdisk puts a "1" in front of the rd.gz line, changing its first field; the case
        // expects verification (step 6) to fail.
        badRamdisk += (line.find(" rd.gz ") != std::string::npos ? "1" + line : line) + "\n";
    }
    const Case cases[] = {
        {"list lacks a line", noGrubLine, 5,
         "Fail to get checksum. [/bin/grep -i grub_cksum.qorv checksum.qorv >> /tmp/checksum.qorv.tmp]"},
        {"installed file fails verification", badRamdisk, 6, "QORVBootVerifyPatch("},
    };
    // Each case overwrites the package list. The partition must come back as `old`, so the next
    // case starts from the same set.
    for (const auto& c : cases) {
        appliance.WriteFile("/volume1/upd@te/checksum.qorv", c.list);
        const auto o = appliance.Call(BootPhase);
        EXPECT_EQ(o.value, c.failedStep) << c.what << "\n" << o.LogText();
        EXPECT_TRUE(o.Logged(c.message)) << c.what << "\n" << o.LogText();
        // A restore that worked logs no restore failure.
        EXPECT_FALSE(o.Logged("fail to restore images")) << c.what << "\n" << o.LogText();
        EXPECT_EQ(Partition(), old) << c.what;
    }
}

TEST_F(BootImages, BackupAndInstallFailuresSayWhatFailed) {
    const std::string list = appliance.ReadFile("/volume1/upd@te/checksum.qorv");
    // /bin/cp that fails when its source (after -f) is `source`.
    const auto failingCopy = [this](const std::string& source) {
        appliance.Remove("/bin/cp");
        appliance.AddTool("/bin/cp", "[ \"$2\" = '" + source + "' ] && exit 1; exec /bin/busybox cp \"$@\"");
    };
    struct Case {
        const char* what;
        std::function<void()> prepare, undo;  // on the host, before and after
        std::function<void()> inChild;        // once the partition is mounted
        int failedStep;
        const char* message;
    };
    // The last case takes a file off the partition for good.
    const Case cases[] = {
        {"no checksum list in the package", [this] { appliance.Remove("/volume1/upd@te/checksum.qorv"); },
         [&] { appliance.WriteFile("/volume1/upd@te/checksum.qorv", list); }, nullptr, 5,
         "Fail to get checksum. [/bin/grep -i zImage checksum.qorv >> /tmp/checksum.qorv.tmp]"},
        {"installed list cannot be copied", [&] { failingCopy("/tmp/checksum.qorv.tmp"); },
         [this] { appliance.LinkApplet("/bin/cp"); }, nullptr, 5,
         "Cmd [/bin/cp -f /tmp/checksum.qorv.tmp /tmp/bootmnt/.qorvstage/checksum.qorv] fail, ret = -1 ["},
        {"a file cannot be installed", [&] { failingCopy("updater"); }, [this] { appliance.LinkApplet("/bin/cp"); },
         nullptr, 5, "fail to install patch."},
        {"backup directory cannot be made", [this] {
             // A regular file where the backup folder belongs makes creating that folder fail, so
             // the case expects step 4.
             appliance.Remove("/volume1/qorvb@ckup");
             appliance.WriteFile("/volume1/qorvb@ckup", "a file");
         },
         [this] { appliance.Remove("/volume1/qorvb@ckup"); }, nullptr, 4, "fail to create qorvb@ckup."},
        {"required file missing on the partition", nullptr, nullptr, [] { unlink("/tmp/bootmnt/rd.gz"); }, 4,
         "fail to backup images. cp -f /tmp/bootmnt/rd.gz '/volume1/qorvb@ckup'"},
    };
    // The cases run in order, and the last one deletes rd.gz from the partition for good, so it
    // must stay last.
    for (const auto& c : cases) {
        if (c.prepare) c.prepare();
        // c is captured by reference, and its inChild becomes the prepare step that runs after the
        // mount.
        const auto o = appliance.Call([&c] { return BootPhaseAfter(c.inChild); });
        // Undo runs right after the call, whatever it returned, so the next case starts with a
        // working cp, a complete package and no stray backup path.
        if (c.undo) c.undo();
        EXPECT_EQ(o.value, c.failedStep) << c.what << "\n" << o.LogText();
        // Every failure log is expected to name the source file it came from.
        EXPECT_TRUE(o.Logged("boot_images.cpp:")) << c.what << "\n" << o.LogText();
        EXPECT_TRUE(o.Logged(c.message)) << c.what << "\n" << o.LogText();
        EXPECT_FALSE(o.Logged("fail to restore images")) << c.what << "\n" << o.LogText();
        Files expected = old;
        // Only the last case has an inChild step, and that step removes rd.gz, so only that case
        // expects it gone.
        if (c.inChild) expected.erase("rd.gz");
        EXPECT_EQ(Partition(), expected) << c.what;
    }
}

TEST_F(BootImages, RestoreNeverBringsBackAnEarlierRunsCopy) {
    // The package brings a system archive the partition lacks; an earlier run
    // left one in the backup; the set is switched, then restored.
    appliance.WriteFile("/volume1/qorvb@ckup/hda1.tgz", "an earlier run's system");
    appliance.WriteFile("/volume1/upd@te/hda1.tgz", "new system");
    // The list is rewritten so it includes the package's new hda1.tgz.
    installer_test::WriteChecksumList(appliance, "/volume1/upd@te");
    const auto o = appliance.Call([] {
        if (chdir("/volume1/upd@te") != 0 || BootPartitionUnlock() != 0) return -1;
        // Removed after the mount and before the init step, so the table sees a file the package
        // brings but the partition lacks.
        unlink("/tmp/bootmnt/hda1.tgz");
        BootImageTableSetX86();
        int r = QORVBootInitPatch() == 0 && BootBackupImages() == 0 && BootInstallImages() == 0 &&
                        BootSwitchImages() == 0
                    ? 1
                    : 0;
        r = r * 10 + (QORVBootRestoreImages() == -1 ? 1 : 0);
        BootPartitionLock();
        return r;
    });
    EXPECT_EQ(o.value, 11) << o.LogText();
    EXPECT_TRUE(o.Logged("QORVBootRestoreImages(")) << o.LogText();
    Files expected = old;
    // This run backed up no hda1.tgz, so the new one stays instead of the earlier run's copy.
    expected["hda1.tgz"] = "new system";  // nothing to put back in its place
    EXPECT_EQ(Partition(), expected);
    // The earlier run's copy is gone from the backup as well.
    EXPECT_FALSE(appliance.Exists("/volume1/qorvb@ckup/hda1.tgz"));
}

TEST_F(BootImages, PackageWithoutKernelFailsAtInitWithNothingWritten) {
    // Without a kernel in the package, the init step (step 2) must fail before any backup or
    // install.
    appliance.Remove("/volume1/upd@te/zImage");
    const auto o = appliance.Call(BootPhase);
    EXPECT_EQ(o.value, 2);
    // Exactly one log, at LOG_ERR, carrying the source file and the missing-kernel text.
    ASSERT_EQ(o.logs.size(), 1u) << o.LogText();
    EXPECT_EQ(o.logs[0].priority, LOG_ERR);
    EXPECT_NE(o.logs[0].text.find("boot_images.cpp:"), std::string::npos);
    EXPECT_NE(o.logs[0].text.find(" Lake of zImage for upgrade"), std::string::npos);
    EXPECT_EQ(Partition(), old);
    // The backup folder is never created when init fails.
    EXPECT_FALSE(appliance.Exists("/volume1/qorvb@ckup"));
}

TEST_F(BootImages, InitKeepsWhatThePackageLacksAndNeedsItOnThePartition) {
    const auto o = appliance.Call([] {
        if (chdir("/volume1/upd@te") != 0 || BootPartitionUnlock() != 0) return -1;
        BootImageTableSetX86();
        int r = QORVBootInitPatch() == 0 ? 1 : 0;
        // For each row, fneedupdate must be 1 exactly when the package carries the file. datalen
        // must equal the allocation, st_blocks times 512, of the package's copy or else the
        // partition's copy, and must be nonzero. For example, a file in two 4096-byte blocks has
        // st_blocks 16, so datalen must be 8192.
        for (int i = 0; i < g_bootImageTable.count; ++i) {
            const PATCHINFO& row = g_bootImageTable.rows[i];
            struct stat st {};
            const std::string onPartition = std::string("/tmp/bootmnt/") + row.file;
            // A relative row.file resolves in the update directory chosen by chdir. A failed stat
            // leaves st zeroed, which the datalen checks then reject.
            stat(row.fneedupdate ? row.file : onPartition.c_str(), &st);
            const bool carried = access(row.file, F_OK) == 0;
            if (row.fneedupdate != (carried ? 1 : 0) || row.datalen != st.st_blocks * 512 || row.datalen == 0) r = 0;
        }
        // The partition lacks a file that the package does not bring either.
        unlink("/tmp/bootmnt/vender");
        // With vender neither carried nor on the partition, a second init must return -1, making
        // the expected result 11.
        r = r * 10 + (QORVBootInitPatch() == -1 ? 1 : 0);
        BootPartitionLock();
        return r;
    });
    EXPECT_EQ(o.value, 11) << o.LogText();
    EXPECT_TRUE(o.Logged("QORVBootInitPatch(")) << o.LogText();
    EXPECT_TRUE(o.Logged("failed to stat file /tmp/bootmnt/vender")) << o.LogText();
}

TEST_F(BootImages, BootSpaceCountsReplacedFilesAsFree) {
    const auto o = appliance.Call([] {
        if (chdir("/volume1/upd@te") != 0 || BootPartitionUnlock() != 0) return -1;
        BootImageTableSetX86();
        // Fill the partition to 64 KiB of free space (the package's files count
        // with their allocation in the update directory).
        struct statfs fs {};
        statfs("/tmp/bootmnt", &fs);
        // Leaves about 64 KiB free. With 1,000,000 bytes available, fill is 934,464, and dd writes
        // 912 KiB (933,888 bytes), leaving 66,112 bytes.
        const long long fill = static_cast<long long>(fs.f_bsize) * fs.f_bavail - 64 * 1024;
        const std::string dd = "dd if=/dev/zero of=/tmp/bootmnt/filler bs=1024 count=" + std::to_string(fill / 1024) +
                               " 2>/dev/null";
        // Each following check shifts r left by one digit and adds 1 when it passes, so 1111 means
        // all four passed.
        int r = system(dd.c_str()) == 0 ? 1 : 0;
        // Replacing files of about their own size fits.
        r = r * 10 + (QORVBootInitPatch() == 0 && UPDTCheckBootSpace() == 0 ? 1 : 0);
        // A kernel 128 KiB larger does not.
        r = r * 10 + (system("dd if=/dev/zero bs=1024 count=128 2>/dev/null >> zImage") == 0 ? 1 : 0);
        r = r * 10 + (QORVBootInitPatch() == 0 && UPDTCheckBootSpace() == -1 ? 1 : 0);
        BootPartitionLock();
        return r;
    });
    EXPECT_EQ(o.value, 1111) << o.LogText();
    // Only the failed space check logs, and it logs from boot_space.cpp.
    ASSERT_EQ(o.logs.size(), 1u) << o.LogText();
    EXPECT_NE(o.logs[0].text.find("boot_space.cpp:"), std::string::npos);
    EXPECT_NE(o.logs[0].text.find(" not enough space. -"), std::string::npos) << o.LogText();
}

TEST_F(BootImages, SemaphoreMakesTheUnlockWaitForAnotherHolder) {
    const auto o = appliance.Call([] {
        int ready[2];
        if (pipe(ready) != 0) return -1;
        const pid_t other = fork();
        if (other == 0) {
            // Another process of the appliance that works on the partition.
            int id = semget(BOOT_SEM_KEY, 1, IPC_CREAT | IPC_EXCL | 0666);
            semctl(id, 0, SETVAL, 1);
            sembuf take{0, -1, SEM_UNDO};
            semop(id, &take, 1);
            (void)!write(ready[1], "x", 1);
            // Held for 1.2 s from before the signal, so the parent's wait is a little shorter; the
            // 1000 ms threshold allows for that.
            usleep(1200 * 1000);
            _exit(0);  // the kernel gives the semaphore back (SEM_UNDO)
        }
        char c;
        if (read(ready[0], &c, 1) != 1) return -2;
        const auto start = std::chrono::steady_clock::now();
        if (BootPartitionUnlock() != 0) return -3;
        const auto waited = std::chrono::steady_clock::now() - start;
        // Read while the partition is held: 0 is expected, and 1 again after the lock.
        const int heldValue = SemaphoreValue();
        BootPartitionLock();
        // The holder is reaped before the final semaphore check.
        waitpid(other, nullptr, 0);
        if (heldValue != 0 || SemaphoreValue() != 1) return -4;
        return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
    });
    EXPECT_GE(o.value, 1000) << o.LogText();
}

TEST_F(BootImages, UnlockFailuresReleaseEverythingTheyTook) {
    struct Case {
        const char* what;
        std::function<void()> prepare;  // in the child, before the unlock
        const char* message;            // null: nothing is logged
    };
    const Case cases[] = {
        {"the partition mounted there under another device name",
         [] {
             struct stat st {};
             stat("/dev/qorvboot2", &st);
             mknod("/dev/other", S_IFBLK | 0600, st.st_rdev);
             mkdir("/tmp/bootmnt", 0755);
             mount("/dev/other", "/tmp/bootmnt", "ext2", 0, nullptr);
         },
         nullptr},
        {"no boot device", [] { unlink("/dev/qorvboot2"); },
         "failed to mount boot device /dev/qorvboot2 /tmp/bootmnt (errno:"},
        {"mount point cannot be made", [] { mkdir("/tmp", 0755), rmdir("/tmp/bootmnt"), rename("/tmp", "/tmp.away"); },
         "failed to mkdir."},
    };
    for (const auto& c : cases) {
        const auto o = appliance.Call([&c] {
            // No lock is called after the unlock: a failed unlock alone must leave the flag at "0"
            // and the semaphore at 1.
            c.prepare();
            const int r = BootPartitionUnlock();
            const bool released = ReadFlag() == "0" && SemaphoreValue() == 1;
            return r == -1 && released ? 1 : 0;
        });
        EXPECT_EQ(o.value, 1) << c.what << "\n" << o.LogText();
        if (c.message == nullptr) {
            EXPECT_TRUE(o.logs.empty()) << c.what << "\n" << o.LogText();
        } else {
            ASSERT_EQ(o.logs.size(), 1u) << c.what << "\n" << o.LogText();
            // The single log must begin with "boot_lock(" and contain the case's message.
            EXPECT_EQ(o.logs[0].text.rfind("boot_lock(", 0), 0u) << o.LogText();
            EXPECT_NE(o.logs[0].text.find(c.message), std::string::npos) << o.LogText();
        }
    }
}

TEST_F(BootImages, MissingInstallFlagStillMountsAndKeepsTheSemaphoreUntilTheLock) {
    // With the fake kernel folder gone, the flag file cannot be opened.
    appliance.Remove("/.bench/kernel");  // the real /proc/sys/kernel lacks the flag
    const auto o = appliance.Call([] {
        if (BootPartitionUnlock() != 0) return -1;
        const int held = SemaphoreValue();
        const bool mounted = access("/tmp/bootmnt/zImage", F_OK) == 0;
        BootPartitionLock();
        // Encodes held*100 + mounted*10 + the final count. 11 means the semaphore was held (0),
        // the partition was mounted (10) and the count is back at 1 after the lock.
        return held * 100 + (mounted ? 10 : 0) + SemaphoreValue();
    });
    EXPECT_EQ(o.value, 11) << o.LogText();
    EXPECT_TRUE(o.Logged("failed to open /proc/sys/kernel/qorv_install_flag")) << o.LogText();
}


TEST_F(BootImages, RestoreGoesOnPastAFileWithoutBackup) {
    const auto o = appliance.Call([] {
        if (chdir("/volume1/upd@te") != 0 || BootPartitionUnlock() != 0) return -1;
        BootImageTableSetX86();
        int r = QORVBootInitPatch() == 0 && BootBackupImages() == 0 && BootInstallImages() == 0 &&
                        BootSwitchImages() == 0
                    ? 1
                    : 0;
        // The backup of rd.gz is removed after the switch, so the restore finds nothing for that
        // file.
        unlink("/volume1/qorvb@ckup/rd.gz");
        // Restore is expected to report -1 yet still put back every other file, so only rd.gz
        // stays new.
        r = r * 10 + (QORVBootRestoreImages() == -1 ? 1 : 0);
        BootPartitionLock();
        return r;
    });
    EXPECT_EQ(o.value, 11) << o.LogText();
    ASSERT_EQ(o.logs.size(), 1u) << o.LogText();
    // Exactly one log, starting with the restore's own name.
    EXPECT_EQ(o.logs[0].text.rfind("QORVBootRestoreImages(", 0), 0u) << o.LogText();
    EXPECT_NE(o.logs[0].text.find("): fail to restore images."), std::string::npos) << o.LogText();
    Files expected = old;
    expected["rd.gz"] = package["rd.gz"];
    EXPECT_EQ(Partition(), expected);
}

TEST_F(BootImages, GroupUpdateSkipsVerification) {
    const auto o = appliance.Call([] {
        if (BootPartitionUnlock() != 0) return -1;
        // Replaces the partition's own list with a line that cannot match, so normal verification
        // has something to reject.
        if (system("echo broken > /tmp/bootmnt/checksum.qorv") != 0) return -2;
        const int checked = QORVBootVerifyPatch();
        // Set only after the first call, so the same partition is checked once normally and once
        // as a group update.
        g_updtSettings.blGroupUpdate = true;
        const int group = QORVBootVerifyPatch();
        BootPartitionLock();
        // -1*10 + 0 gives -10: the normal check fails and the group check returns 0.
        return checked * 10 + group;
    });
    EXPECT_EQ(o.value, -10) << o.LogText();
    EXPECT_TRUE(o.Logged("): fail to copy checksum file.")) << o.LogText();
}


TEST_F(BootImages, SemaphoreRemovedDuringTheWaitStillMountsAndSignalsNothing) {
    const auto o = appliance.Call([] {
        int ready[2];
        if (pipe(ready) != 0) return -1;
        const pid_t other = fork();
        if (other == 0) {
            // The other process holds the semaphore, and 300 ms later deletes it while the
            // parent's unlock is waiting on it.
            const int id = semget(BOOT_SEM_KEY, 1, IPC_CREAT | IPC_EXCL | 0666);
            semctl(id, 0, SETVAL, 1);
            sembuf take{0, -1, SEM_UNDO};
            semop(id, &take, 1);
            (void)!write(ready[1], "x", 1);
            usleep(300 * 1000);
            semctl(id, 0, IPC_RMID);
            _exit(0);
        }
        char c;
        if (read(ready[0], &c, 1) != 1) return -2;
        // The wait fails when the set is removed. The test expects the unlock to log "Wait fail"
        // and still mount and return 0.
        const int unlocked = BootPartitionUnlock();
        const std::string flag = ReadFlag();
        BootPartitionLock();
        waitpid(other, nullptr, 0);
        // Mounted without the semaphore; the flag was not raised, and nothing
        // is signalled that was never taken.
        return unlocked == 0 && flag == "0" && ReadFlag() == "0" && SemaphoreValue() == -1 ? 1 : 0;
    });
    EXPECT_EQ(o.value, 1) << o.LogText();
    EXPECT_TRUE(o.Logged("semop fail semid ")) << o.LogText();
    EXPECT_TRUE(o.Logged("Wait fail")) << o.LogText();
    EXPECT_FALSE(o.Logged("Signal fail")) << o.LogText();
}

}  // namespace

namespace {

// The files the phase replaces, as the partition held them: what the backup keeps.
Files Replaced(const Files& old, const Files& package) {
    // old.at throws std::out_of_range when the package brings a file the old set lacks, so only
    // names present on both sides may reach here.
    Files replaced;
    for (const auto& [name, bytes] : package) replaced[name] = old.at(name);
    // The old list is always backed up too, even though the package's list is not a table file.
    replaced["checksum.qorv"] = old.at("checksum.qorv");
    return replaced;
}

Files Folder(const bench::FakeAppliance& appliance, const std::string& dir) {
    Files files;
    // Lists only the top level of `dir` as seen from the host, keyed by file name.
    for (const auto& e : std::filesystem::directory_iterator(appliance.Path(dir))) {
        files[e.path().filename().string()] = appliance.ReadFile(dir + "/" + e.path().filename().string());
    }
    return files;
}

TEST_F(BootImages, UnlockReusesTheMountOfAHolderThatDied) {
    const auto o = appliance.Call([] {
        const pid_t holder = fork();
        // The holder exits without locking, so it leaves the partition mounted at /tmp/bootmnt.
        if (holder == 0) _exit(BootPartitionUnlock() == 0 ? 0 : 1);  // dies holding the partition
        int status = 0;
        waitpid(holder, &status, 0);
        // The holder must have unlocked successfully, and its semaphore must be back at 1 after
        // its exit before the second unlock is tried.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || SemaphoreValue() != 1) return -1;
        const int unlocked = BootPartitionUnlock();
        const bool mounted = access("/tmp/bootmnt/zImage", F_OK) == 0;
        const int held = SemaphoreValue();
        BootPartitionLock();
        // After the lock, zImage must no longer be reachable, so the reused mount was really
        // unmounted.
        const bool unmounted = access("/tmp/bootmnt/zImage", F_OK) != 0;
        return unlocked == 0 && mounted && held == 0 && unmounted && SemaphoreValue() == 1 ? 1 : 0;
    });
    EXPECT_EQ(o.value, 1) << o.LogText();
    EXPECT_TRUE(o.Logged("/dev/qorvboot2 is still mounted on /tmp/bootmnt by a holder that died: reused"))
        << o.LogText();
    // The flag file on the host reads "0" once the test is done.
    EXPECT_EQ(appliance.ReadFile("/.bench/kernel/qorv_install_flag"), "0");
}

// Whatever a user put at /tmp/bootmnt, the partition is mounted on a folder
// of root's there, never where a link leads.
TEST_F(BootImages, MountPointOfAnotherKindIsMadeAnewOrRefused) {
    struct Case {
        const char* what;
        std::function<void()> plant;  // in the child
        bool mounts;                  // else the unlock is refused
    };
    const Case cases[] = {
        {"a link to a folder", [] { symlink("/etc", "/tmp/bootmnt"); }, true},
        {"a file", [] { close(open("/tmp/bootmnt", O_CREAT | O_WRONLY, 0666)); }, true},
        {"an empty folder of another user",
         [] {
             mkdir("/tmp/bootmnt", 0777);
             // Owned by uid 1000 instead of root.
             chown("/tmp/bootmnt", 1000, 1000);
         },
         true},
        {"a folder of another user with something in it",
         [] {
             mkdir("/tmp/bootmnt", 0777);
             // A file inside means rmdir cannot remove the folder, so this case expects the unlock
             // to refuse.
             close(open("/tmp/bootmnt/keep", O_CREAT | O_WRONLY, 0666));
             chown("/tmp/bootmnt", 1000, 1000);
         },
         false},
    };
    // Written on the host; the symlink case points /tmp/bootmnt at /etc, so /etc/victim shows
    // whether /etc was ever mounted over or written.
    appliance.WriteFile("/etc/victim", "precious\n");
    for (const auto& c : cases) {
        const auto o = appliance.Call([&c] {
            // Clears what the last run left: rmdir for a folder, else unlink for a link or a file.
            if (rmdir("/tmp/bootmnt") != 0) unlink("/tmp/bootmnt");
            c.plant();
            const int unlocked = BootPartitionUnlock();
            struct stat st {};
            // lstat, so a link left in place is seen as a link and not as the folder it points to.
            const bool rootFolder = lstat("/tmp/bootmnt", &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0;
            const bool mounted = access("/tmp/bootmnt/zImage", F_OK) == 0;
            const bool etcSeen = access("/etc/victim", F_OK) == 0;
            // The lock is called only after a successful unlock; a refused unlock must release the
            // flag and the semaphore by itself.
            if (unlocked == 0) BootPartitionLock();
            const bool released = ReadFlag() == "0" && SemaphoreValue() == 1;
            const bool unmounted = access("/tmp/bootmnt/zImage", F_OK) != 0 && access("/etc/victim", F_OK) == 0;
            // -1 means something was left held or mounted, or /etc vanished. 0 means the unlock
            // was refused, 1 means the mount sits on root's own folder, and -2 means it mounted
            // anywhere else.
            if (!released || !unmounted || !etcSeen) return -1;
            if (unlocked != 0) return 0;
            return rootFolder && mounted ? 1 : -2;
        });
        EXPECT_EQ(o.value, c.mounts ? 1 : 0) << c.what << "\n" << o.LogText();
        EXPECT_TRUE(o.Logged(c.mounts ? "/tmp/bootmnt was not a folder of root's: replaced"
                                      : "/tmp/bootmnt is not a folder of root's and cannot be removed (errno:39)"))
            << c.what << "\n" << o.LogText();
        // "failed to mkdir." appears only when the unlock refuses.
        EXPECT_EQ(o.Logged("failed to mkdir."), !c.mounts) << c.what << "\n" << o.LogText();
        EXPECT_EQ(appliance.ReadFile("/etc/victim"), "precious\n") << c.what;
    }
}

TEST_F(BootImages, PlantedLinkOrFileInTmpIsNeverWrittenThrough) {
    Files installed = old;
    for (const auto& [name, bytes] : package) installed[name] = bytes;
    installed["checksum.qorv"] = PackageLine("zImage") + "\n" + PackageLine("rd.gz") + "\n" +
                                 PackageLine("grub_cksum.qorv") + "\n" + PackageLine("updater") + "\n" +
                                 PackageLine("VERSION") + "\n";
    // Both temporary names appear in the phase's own commands. Each is planted once as a link to
    // /etc/victim and once as a world-writable file holding a list line.
    for (const char* name : {"/tmp/checksum.qorv.tmp", "/tmp/cksum.tmp"}) {
        for (const bool link : {true, false}) {
            SCOPED_TRACE(std::string(name) + (link ? " link" : " file"));
            appliance.WriteFile("/etc/victim", "precious\n");
            appliance.Remove(name);
            if (link) {
                ASSERT_EQ(symlink("/etc/victim", appliance.Path(name).c_str()), 0);
            } else {
                // A planted list line. The installed list must still be exactly the package's
                // lines, so this line is never carried over.
                appliance.WriteFile(name, "0 0 zImage 0 0\n", 0666);
            }
            const auto o = appliance.Call(BootPhase);
            EXPECT_EQ(o.value, 0) << o.LogText();
            EXPECT_EQ(appliance.ReadFile("/etc/victim"), "precious\n");
            // The phase succeeds, /etc/victim is untouched, and the partition holds the installed
            // set.
            EXPECT_EQ(Partition(), installed);
            // Back to the old set for the next case.
            ASSERT_EQ(SeedOldSet(), 0);
            // Re-seeding and removing the backup returns every case to the state SetUp left.
            appliance.Remove("/volume1/qorvb@ckup");
        }
    }
}

TEST_F(BootImages, BackupIsNeverReplacedByAWorseOne) {
    // The first phase backs up the old set.
    ASSERT_EQ(appliance.Call(BootPhase).value, 0);
    // The backup the first run makes: the old bytes of each package file, plus the old list.
    const Files backup = Replaced(old, package);
    ASSERT_EQ(Folder(appliance, "/volume1/qorvb@ckup"), backup);
    struct Case {
        const char* what;
        std::function<void()> inChild;
        const char* message;
    };
    const Case cases[] = {
        {"the same package again", nullptr, "the boot partition holds the package's images already; qorvb@ckup is kept"},
        {"a partition that fails its own list",
         [] {
             // Turns the partition's zImage into a few bytes that no longer match the list already
             // on the partition.
             if (system("echo cut short > /tmp/bootmnt/zImage") != 0) _exit(9);
         },
         "the boot partition fails its own checksum list; qorvb@ckup is kept"},
    };
    for (const auto& c : cases) {
        const auto o = appliance.Call([&c] { return BootPhaseAfter(c.inChild); });
        // The phase still succeeds in both cases, but the folder must keep the first run's backup,
        // with the stated message logged.
        EXPECT_EQ(o.value, 0) << c.what << "\n" << o.LogText();
        EXPECT_TRUE(o.Logged(c.message)) << c.what << "\n" << o.LogText();
        EXPECT_EQ(Folder(appliance, "/volume1/qorvb@ckup"), backup) << c.what;
    }
}

// The names of the files in which two sets differ ("" when they agree).
std::string Differences(const Files& actual, const Files& expected) {
    // "+name" marks a file only in actual, "~name" a file whose bytes differ, and "-name" a file
    // only in expected. For example, actual {a, b:2} against expected {b:3, c} gives " +a ~b -c",
    // in map order.
    std::string diff;
    for (const auto& [name, bytes] : actual) {
        if (expected.count(name) == 0) diff += " +" + name;
        else if (expected.at(name) != bytes) diff += " ~" + name;
    }
    for (const auto& [name, bytes] : expected) {
        if (actual.count(name) == 0) diff += " -" + name;
    }
    return diff;
}

// A partition left with 48 KiB, too little for the new files beside the old
// ones, whose updater (replaced by the package) takes `oldUpdaterKiB`.
void ExpectInstalledWithoutRoom(BootImages& t, int oldUpdaterKiB, const char* message, bool inPlace) {
    // The old updater is built as oldUpdaterKiB KiB of 'u' on the host, then copied onto the
    // partition by the prepare step.
    const std::string oldUpdater(static_cast<size_t>(oldUpdaterKiB) * 1024, 'u');
    t.appliance.WriteFile("/.bench/big-updater", oldUpdater);
    const auto o = t.appliance.Call([] {
        return BootPhaseAfter([] {
            if (system("cp /.bench/big-updater /tmp/bootmnt/updater") != 0) _exit(9);
            struct statfs fs {};
            statfs("/tmp/bootmnt", &fs);
            // Filled after the big updater is copied, so 48 KiB stay free whatever that updater's
            // size.
            const long long fill = static_cast<long long>(fs.f_bsize) * fs.f_bavail - 48 * 1024;
            const std::string dd = "dd if=/dev/zero of=/tmp/bootmnt/filler bs=1024 count=" +
                                   std::to_string(fill / 1024) + " 2>/dev/null";
            if (system(dd.c_str()) != 0) _exit(9);
        });
    });
    EXPECT_EQ(o.value, 0) << o.LogText();
    EXPECT_TRUE(o.Logged(message)) << o.LogText();
    // "written in place" must be logged exactly when inPlace is set.
    EXPECT_EQ(o.Logged("written in place"), inPlace) << o.LogText();
    Files expected = t.old;
    for (const auto& [name, bytes] : t.package) expected[name] = bytes;
    expected["checksum.qorv"] = t.PackageLine("zImage") + "\n" + t.PackageLine("rd.gz") + "\n" +
                                t.PackageLine("grub_cksum.qorv") + "\n" + t.PackageLine("updater") + "\n" +
                                t.PackageLine("VERSION") + "\n";
    Files now = t.Partition();
    // The filler is not part of either set.
    now.erase("filler");
    // Differences lists only file names, so a failure does not print the large file bodies.
    EXPECT_EQ(Differences(now, expected), "");
    Files backup = Replaced(t.old, t.package);
    // The backup must hold the big old updater, not the one seeded by SetUp.
    backup["updater"] = oldUpdater;
    EXPECT_EQ(Differences(Folder(t.appliance, "/volume1/qorvb@ckup"), backup), "");
}

TEST_F(BootImages, WithoutRoomBesideTheOldSetReplacedFilesTheBootDoesNotNeedMakeRoom) {
    // A 200 KiB old updater: removing it frees enough room, so nothing is written in place.
    ExpectInstalledWithoutRoom(*this, 200, "removed updater from the boot partition to make room", false);
}

TEST_F(BootImages, WithoutRoomEvenThenTheNewSetIsWrittenInPlace) {
    // A 1 KiB old updater frees too little, so the new set is written in place.
    ExpectInstalledWithoutRoom(*this, 1, "no room on the boot partition for both sets: written in place", true);
}

}  // namespace
