// The system partition checks against the fake partition tool and RAID key.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/bench/bench.h"
#include "updater/installer/system_partition.h"

namespace {

// A partition tool that lists `first` for -N1 and `third` for -N3.
void FakeDisk(const bench::FakeAppliance& appliance, const std::string& first, const std::string& third) {
    // sfdisk is called as "-l -uS -N<n> <disk>", so $3 selects the partition. printf turns the \n
    // written in the test strings into line ends, and other partitions print nothing.
    appliance.AddTool("/sbin/sfdisk", "case \"$3\" in -N1) printf '" + first + "';; -N3) printf '" + third +
                                          "';; esac");
}

TEST(SystemPartition, SizeFromTheFirstDiskAsTableOfCases) {
    BENCH_REQUIRE();
    bench::FakeAppliance appliance;
    // "no" keeps every case below off the RAID path.
    appliance.AddTool("/bin/get_key_value", "echo no");
    // The fields are device, start, end, size in sectors, hex type and a name. The blank after the
    // type matters, as the "no blank" case shows.
    const std::string old1 = "/dev/hda1 63 530144 530082 83 Linux\\n";
    const std::string beyond3 = "/dev/hda3 1333332 9999999 8666668 83 Linux\\n";
    const std::string at3 = "/dev/hda3\t1333331\t9999999\t8666669\t83\tLinux\\n";
    struct Case {
        const char* what;
        std::string first, third;
        int64_t need;
        int expected;
        const char* message;  // null: nothing logged
    };
    // The check needs KiB >= need + 10240: 361431 - 10240 passes, one more fails. Partition 3
    // starting at 1333331 makes the layout not resizeable, so only 530082 / 2 = 265041 KiB count.
    // 20480 sectors give 10240 KiB, enough for need 0, and 20 sectors give 10 >= -9760. A missing
    // partition 3 is logged but still returns 1.
    const std::vector<Case> cases = {
        {"old layout, resizeable: counts 361431 KiB", old1, beyond3, 361431 - 10240, 1, nullptr},
        {"old layout, resizeable, one KiB short", old1, beyond3, 361431 - 10240 + 1, 0,
         "System Partition is not sufficient. (361431 < 361432)"},
        {"partition 3 at 1333331: half the sectors", old1, at3, 265041 - 10240 + 1, 0,
         "System Partition is not resizeable. (1333331)"},
        {"the other old layout size", "/dev/hda1 63 2 273042 83 Linux\\n", beyond3, 361431 - 10240, 1, nullptr},
        {"need 0 on 20480 sectors", "/dev/hda1 63 20542 20480 83 x\\n", beyond3, 0, 1, nullptr},
        {"negative need", "/dev/hda1 63 20542 20 83 x\\n", beyond3, -20000, 1, nullptr},
        {"no blank after the type", "/dev/hda1 63 20542 20480 83\\n", beyond3, 0, 0,
         "RCPartitionConfigs(/dev/hda1) failed"},
        {"no partition 3", old1, "", 0, 1, "RCPartitionConfigs(/dev/hda3) failed"},
        {"no output at all", "", "", 0, 0, "RCPartitionConfigs(/dev/hda1) failed"},
    };
    for (const auto& c : cases) {
        // The appliance is shared between cases; each call replaces the tool with that case's
        // output.
        FakeDisk(appliance, c.first, c.third);
        const int64_t need = c.need;
        const auto o = appliance.Call([need] { return SystemPartitionIsSufficient(need); });
        EXPECT_EQ(o.value, c.expected) << c.what << "\n" << o.LogText();
        if (c.message != nullptr) {
            EXPECT_TRUE(o.Logged(c.message)) << c.what << "\n" << o.LogText();
            EXPECT_TRUE(o.Logged("system_partition.cpp:")) << o.LogText();
        } else {
            EXPECT_TRUE(o.logs.empty()) << c.what << "\n" << o.LogText();
        }
    }
}

TEST(SystemPartition, QueryReadsStartSizeAndTypeOfOnePartition) {
    BENCH_REQUIRE();
    bench::FakeAppliance appliance;
    // Leading spaces are accepted, the hex type "fd" reads as 0xfd, and the second printed line
    // does not affect the result.
    FakeDisk(appliance, "  /dev/sdb1   2048  4095  2048  fd  Linux raid\\n/dev/sdb2 1 2 3 83 x\\n", "");
    const auto o = appliance.Call([] {
        uint64_t start = 0;
        int type = 0;
        const int64_t bare = RCPartitionConfigs(1, "sdb", &start, &type);
        const bool ok = bare == 2048 && start == 2048 && type == 0xfd;
        const bool prefixed = RCPartitionConfigs(1, "/dev/sdb", &start, &type) == 2048;
        const bool bad = RCPartitionConfigs(0, "sdb", &start, &type) == -1 &&
                         RCPartitionConfigs(1, nullptr, &start, &type) == -1;
        return ok && prefixed && bad;
    });
    EXPECT_EQ(o.value, 1);
    // "sdb" gains the /dev/ prefix, so both calls match. Partition 0 and a null disk return -1
    // without running the tool.
    EXPECT_EQ(appliance.ToolCalls(),
              (std::vector<std::string>{"/sbin/sfdisk -l -uS -N1 /dev/sdb", "/sbin/sfdisk -l -uS -N1 /dev/sdb"}));
}

TEST(SystemPartition, RaidModelsMeasureTheRaidDevice) {
    BENCH_REQUIRE();
    bench::FakeAppliance appliance;
    const std::string image = appliance.Path("/.bench/md0.img");
    // A 4096 KiB file behind a loop device makes /dev/md0 measure 4096 KiB, so the need + 10240
    // rule gives the boundary 4096 - 10240.
    ASSERT_EQ(bench::HostShell("truncate -s 4096K '" + image + "'"), 0);
    bench::LoopDevice loop(image);
    FakeDisk(appliance, "", "");  // must not be asked
    struct Case {
        const char* supportraid;
        bool device;
        int64_t need;
        int expected;
        const char* message;
    };
    const Case cases[] = {
        {"yes", true, 4096 - 10240, 1, nullptr},
        {"yes", true, 4096 - 10240 + 1, 0, "System Partition is not sufficient. (4096 < 4097)"},
        {"yesterday", true, 0, 0, "System Partition is not sufficient. (4096 < 10240)"},
        {"YES", true, 0, 0, "RCPartitionConfigs(/dev/hda1) failed"},  // the exact letter case only
        {"yes", false, 0, 0, "Failed to open [/dev/md0]"},
        {"no", true, 0, 0, "RCPartitionConfigs(/dev/hda1) failed"},
    };
    for (const auto& c : cases) {
        appliance.AddTool("/bin/get_key_value", std::string("echo ") + c.supportraid);
        if (c.device) {
            appliance.MakeNode("/dev/md0", S_IFBLK | 0600, loop.dev());
        } else {
            appliance.Remove("/dev/md0");
        }
        const int64_t need = c.need;
        const auto o = appliance.Call([need] { return SystemPartitionIsSufficient(need); });
        EXPECT_EQ(o.value, c.expected) << c.supportraid << " " << c.need << "\n" << o.LogText();
        if (c.message != nullptr) {
            EXPECT_TRUE(o.Logged(c.message)) << o.LogText();
        }
    }
    bool askedDisk = false;
    for (const auto& call : appliance.ToolCalls()) askedDisk |= call.starts_with("/sbin/sfdisk");
    EXPECT_TRUE(askedDisk);  // only by the model without RAID
    // The RAID setting is read first, from qorvinfo.conf by the key supportraid.
    EXPECT_EQ(appliance.ToolCalls().front(), "/bin/get_key_value /etc.defaults/qorvinfo.conf supportraid");
}

}  // namespace
