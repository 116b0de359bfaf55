// Volumes and file systems: the mount table reader, the volume kinds, the
// available size and the System Migration file names.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/handles.h"
#include "sdk/appliance/volume.h"
#include "tests/bench/bench.h"
#include "tests/bench/volumes.h"

namespace {

// Each entry is followed by '|', so an empty list gives "".
std::string Joined(const SzList* list) {
    std::string all;
    for (uint32_t i = 0; i < list->count; ++i) all += std::string(QLIBCSzListGet(list, static_cast<int>(i))) + "|";
    return all;
}

TEST(Volume, MountTableListsVolumesOnceInOrderWithTheWritableFilter) {
    BENCH_REQUIRE();
    bench::FakeAppliance appliance;
    // The entries `/`, /tmp and the broken line never appear. "\040" is read as a space. /volume5
    // and /volume1 appear once, in their first position. Writability follows the later line for
    // each of them: /volume5 ends rw, /volume1 ends ro. /volume2 (ro) and /volume3 (aufs) are left
    // out of the writable list.
    const std::string table =
        "/dev/root / ext4 rw,relatime 0 0\n"
        "/dev/vg1/volume_1 /volume1 ext4 rw,relatime,data=ordered 0 0\n"
        "/dev/sdq1 /volumeUSB1/usbshare vfat rw,noatime 0 0\n"
        "/dev/vg1/volume_2 /volume2 btrfs ro,relatime 0 0\n"
        "none /volume3 aufs rw,si=1 0 0\n"
        "/dev/vg1/volume_4 /volume4\\040old ext4 rw 0 0\n"
        "/dev/vg1/volume_5 /volume5 ext4 ro 0 0\n"
        "/dev/vg1/volume_5 /volume5 ext4 rw 0 0\n"
        "/dev/vg1/volume_1 /volume1 ext4 ro,remount 0 0\n"
        "broken-line-without-fields\n"
        "tmpfs /tmp tmpfs rw 0 0\n"
        "/dev/sdr1 /volumeSATA1/satashare ext4 rwx 0 0";
    const auto o = appliance.Call([table] {
        if (!bench::UseMountTable(table)) return -100;
        QLIBCSzListPtr all(QLIBCSzListAlloc(1024)), writable(QLIBCSzListAlloc(1024));
        // FsPathEnum takes the list's address and may replace it, so ownership is released to a
        // raw pointer and taken back after each call.
        SzList* a = all.release();
        SzList* w = writable.release();
        const int na = FsPathEnum(&a, FS_PATH_ALL);
        const int nw = FsPathEnum(&w, FS_PATH_WRITABLE);
        all.reset(a);
        writable.reset(w);
        printf("%s\n%s\n", Joined(all.get()).c_str(), Joined(writable.get()).c_str());
        // Both counts are packed into one int: 7 entries and 4 writable give 7*100+4 = 704.
        return na * 100 + nw;
    });
    EXPECT_EQ(o.value, 7 * 100 + 4) << o.err;
    EXPECT_EQ(o.out,
              "/volume1|/volumeUSB1/usbshare|/volume2|/volume3|/volume4 old|/volume5|/volumeSATA1/satashare|\n"
              "/volumeUSB1/usbshare|/volume4 old|/volume5|/volumeSATA1/satashare|\n");
}

TEST(Volume, UnreadableMountTableAndBadArgumentsFail) {
    BENCH_REQUIRE();
    bench::FakeAppliance appliance;
    const auto o = appliance.Call([] {
        // Detaching /proc makes the mount table unreadable, so FsPathEnum must fail with ERR_OPEN
        // and leave the list empty.
        if (umount2("/proc", MNT_DETACH) != 0) return -100;
        QLIBCSzListPtr list(QLIBCSzListAlloc(1024));
        SzList* l = list.release();
        const int r = FsPathEnum(&l, FS_PATH_WRITABLE);
        list.reset(l);
        const bool open = r == -1 && QLIBCErrGet() == ERR_OPEN && list->count == 0;
        SzList* none = nullptr;
        char dev[8];
        // A null list address and a pointer to a null list both fail as bad parameters. A device
        // lookup with no mount table fails with ERR_OPEN.
        const bool bad = FsPathEnum(nullptr, 0) == -1 && FsPathEnum(&none, 0) == -1 &&
                         QLIBCErrGet() == ERR_BAD_PARAMETERS && FsMountDeviceGet("/x", dev, sizeof dev) == -1 &&
                         QLIBCErrGet() == ERR_OPEN;
        // Each check sets its own bit, so 3 means both held.
        return (open ? 1 : 0) + (bad ? 2 : 0);
    });
    EXPECT_EQ(o.value, 3) << o.err;
}

TEST(Volume, PathKindsAsTableOfCases) {
    struct Case {
        const char* path;
        VolumePathType type;
        int number;
    };
    // A number counts only when the digits end the path: "/volume1a" and "/volume1/share" are
    // OTHER, while "/volumeUSB" without digits is still USB with number 0.
    const Case cases[] = {
        {"/volume1", VOLUME_PATH_INTERNAL, 1},
        {"/volume12", VOLUME_PATH_INTERNAL, 12},
        {"/volume", VOLUME_PATH_OTHER, 0},
        {"/volume1/share", VOLUME_PATH_OTHER, 0},
        {"/volume1a", VOLUME_PATH_OTHER, 0},
        {"/volumeUSB1/usbshare", VOLUME_PATH_USB, 1},
        {"/volumeUSB", VOLUME_PATH_USB, 0},
        {"/volumeSATA2/satashare", VOLUME_PATH_SATA, 2},
        {"/volumeX3", VOLUME_PATH_EXPANSION, 3},
        {"/volumes", VOLUME_PATH_OTHER, 0},
        {"/tmp/volume1", VOLUME_PATH_OTHER, 0},
        {"", VOLUME_PATH_OTHER, 0},
    };
    for (const auto& c : cases) {
        VolumePathInfo info{};
        ASSERT_EQ(VolumePathParse(c.path, &info), 0) << c.path;
        EXPECT_EQ(info.type, c.type) << c.path;
        EXPECT_EQ(info.number, c.number) << c.path;
        EXPECT_EQ(VolumePathIsInternal(c.path), c.type == VOLUME_PATH_INTERNAL) << c.path;
    }
    VolumePathInfo info{};
    EXPECT_EQ(VolumePathParse(nullptr, &info), -1);
    EXPECT_EQ(VolumePathParse("/volume1", nullptr), -1);
    EXPECT_FALSE(VolumePathIsInternal(nullptr));
}

TEST(Volume, AvailableSizeOfATmpfsAndTheDeviceMountedThere) {
    BENCH_REQUIRE();
    bench::FakeAppliance appliance;
    const auto o = appliance.Call([] {
        // /volume2 is mounted twice; the sizes below must come from the later, 8000 KiB mount that
        // covers the first.
        if (!bench::MountTmpfs("/volume1", 2000) || !bench::MountTmpfs("/volume2", 4000) ||
            !bench::MountTmpfs("/volume2", 8000)) {
            return -100;
        }
        FILE* f = fopen("/volume1/used", "w");
        if (f == nullptr) return -101;
        // 12 KiB, i.e. three 4096-byte pages, are written, so /volume1 has (2000 - 12) * 1024
        // bytes available.
        fwrite(std::string(4096 * 3, 'x').data(), 1, 4096 * 3, f);
        fclose(f);
        uint64_t bytes = 1;
        // An unknown path gives 0 with ERR_STAT from the plain call, and -1 from the Ex form.
        const bool sizes = FsGetFsAvailSize("/volume1") == (2000 - 12) * 1024ULL &&
                           FsGetFsAvailSize("/volume2") == 8000 * 1024ULL && FsGetFsAvailSize("/nowhere") == 0 &&
                           QLIBCErrGet() == ERR_STAT && FsGetFsAvailSizeEx("/nowhere", &bytes) == -1 &&
                           FsGetFsAvailSizeEx("/volume1", &bytes) == 0 && bytes == (2000 - 12) * 1024ULL;
        char dev[16] = "";
        char tiny[3] = "";
        // 1 means found, 0 not mounted. "tmpfs" needs 6 bytes with its NUL, so a 3-byte buffer
        // fails with ERR_BUFFER_TOO_SMALL.
        const bool devices = FsMountDeviceGet("/volume2", dev, sizeof dev) == 1 && strcmp(dev, "tmpfs") == 0 &&
                             FsMountDeviceGet("/volume9", dev, sizeof dev) == 0 &&
                             FsMountDeviceGet("/volume1", tiny, sizeof tiny) == -1 &&
                             QLIBCErrGet() == ERR_BUFFER_TOO_SMALL;
        return (sizes ? 1 : 0) + (devices ? 2 : 0);
    });
    EXPECT_EQ(o.value, 3) << o.err;
}

TEST(Volume, SystemPatchFileNamesFillFiveSlots) {
    char slots[SYSTEM_PATCH_FILE_COUNT][SYSTEM_PATCH_FILE_SLOT];
    // The slots are filled with 'z' first, so a name missing its NUL would run on into the next
    // slot and show in the strings below.
    memset(slots, 'z', sizeof slots);
    ASSERT_EQ(QORVSystemPatchFileListGet(slots, sizeof slots), 5);
    const std::vector<std::string> names(slots, slots + 5);
    EXPECT_EQ(names, (std::vector<std::string>{"zImage", "rd.gz", "grub_cksum.qorv", "updater", "VERSION"}));
    // The buffer must be the full size; one byte less already fails.
    EXPECT_EQ(QORVSystemPatchFileListGet(slots, sizeof slots - 1), -1);
    EXPECT_EQ(QLIBCErrGet(), ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(QORVSystemPatchFileListGet(nullptr, 320), -1);
}

}  // namespace
