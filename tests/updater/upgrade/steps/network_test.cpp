// The network and remote-access upgrade steps, each called in a fake
// appliance: files before and after byte for byte, results and log lines.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.h"
#include "tests/bench/bench.h"
#include "updater/upgrade/steps/steps.h"

namespace {

// Same settings file path as in the program test, checked byte for byte here.
constexpr const char* kInfo = "/etc/qorvinfo.conf";

// Expected state of one appliance path after a step.
struct FileState {
    std::string path;
    std::optional<std::string> content;  // absent: the file must not exist
};

// Each case builds its own appliance, so files never carry over between cases.
std::unique_ptr<bench::FakeAppliance> NewAppliance() { return std::make_unique<bench::FakeAppliance>(); }

// Checks every listed path, reporting each failure with the case label and the path.
void ExpectFiles(const bench::FakeAppliance& a, const std::vector<FileState>& files, const std::string& what) {
    for (const auto& f : files) {
        // No content expected means the file must be absent.
        if (!f.content) {
            EXPECT_FALSE(a.Exists(f.path)) << what << ": " << f.path;
            continue;
        }
        // A fatal failure here returns only from this helper, so the caller's loop still goes on
        // to its next case.
        ASSERT_TRUE(a.Exists(f.path)) << what << ": " << f.path;
        EXPECT_EQ(a.ReadFile(f.path), *f.content) << what << ": " << f.path;
    }
}

// Owner, group and mode of an appliance file.
struct Owner {
    uid_t uid;
    gid_t gid;
    mode_t mode;
};
// Reads owner, group and mode through the host path the appliance maps to. A failed stat gives all
// zeros, which fails any check except one expecting 0, 0 and 0.
Owner OwnerOf(const bench::FakeAppliance& a, const std::string& path) {
    struct stat st {};
    if (stat(a.Path(path).c_str(), &st) != 0) return {0, 0, 0};
    // The 07777 mask keeps the permission, setuid, setgid and sticky bits and drops the file-type
    // bits.
    return {st.st_uid, st.st_gid, st.st_mode & 07777};
}
// Changing ownership to other ids needs the privilege to chown. The fatal checks end only this
// helper, not the caller.
void SetOwner(const bench::FakeAppliance& a, const std::string& path, uid_t uid, gid_t gid, mode_t mode) {
    ASSERT_EQ(chown(a.Path(path).c_str(), uid, gid), 0);
    ASSERT_EQ(chmod(a.Path(path).c_str(), mode), 0);
}
void ExpectOwner(const bench::FakeAppliance& a, const std::string& path, uid_t uid, gid_t gid, mode_t mode) {
    const Owner o = OwnerOf(a, path);
    EXPECT_EQ(o.uid, uid) << path;
    EXPECT_EQ(o.gid, gid) << path;
    EXPECT_EQ(o.mode, mode) << path;
}

// Ends in a slash, so file names append straight onto it.
constexpr const char* kScripts = "/etc/sysconfig/network-scripts/";

// A bonded interface as the network start-up has it stored, and as the
// kernel shows it once the network runs.
void AddBond(const bench::FakeAppliance& a, const std::string& name, const std::string& mode) {
    // Only the mode's first word goes into BONDING_OPTS. For example, "balance-alb 6" is stored as
    // mode=balance-alb miimon=100.
    a.WriteFile(kScripts + ("ifcfg-" + name),
                "DEVICE=" + name + "\nBONDING_OPTS=\"mode=" + mode.substr(0, mode.find(' ')) + " miimon=100\"\n");
    // The kernel's view of the running bond: its mode line in full, and two members.
    a.MakeDir("/sys/class/net/" + name + "/bonding");
    a.WriteFile("/sys/class/net/" + name + "/bonding/mode", mode + "\n");
    a.WriteFile("/sys/class/net/" + name + "/bonding/slaves", "eth0 eth1\n");
}
// An interface exists only as a directory under /sys/class/net.
void AddEthernet(const bench::FakeAppliance& a, const std::string& name) { a.MakeDir("/sys/class/net/" + name); }

// A route tool that prints a routing table with the given default gateway
// line (or fails with status 1 when `gateway` is null).
void FakeRoute(const bench::FakeAppliance& a, const char* gateway) {
    // A tool that exits with status 1 stands for a route command that fails.
    if (gateway == nullptr) {
        a.AddTool("/sbin/route", "exit 1");
        return;
    }
    // Prints a header and a local route, then the default route with the given gateway in the
    // Gateway column.
    a.AddTool("/sbin/route",
              std::string("echo 'Kernel IP routing table'\n"
                          "echo 'Destination     Gateway         Genmask         Flags Metric Ref    Use Iface'\n"
                          "echo '10.0.0.0        0.0.0.0         255.0.0.0       U     0      0        0 eth0'\n"
                          "echo '0.0.0.0         ") +
                  gateway + "     0.0.0.0         UG    0      0        0 eth0'");
}

// The array reference accepts exactly four octets.
std::string OldRecord(uint32_t value, const unsigned char (&ip)[4]) {
    std::string r(8, '\0');
    memcpy(r.data(), &value, 4);
    memcpy(r.data() + 4, ip, 4);
    return r;
}
std::string NewRecord(uint32_t value, const std::string& text) {
    std::string r(44, '\0');
    memcpy(r.data(), &value, 4);
    memcpy(r.data() + 4, text.data(), text.size());
    return r;
}

// Each case checks the result, the file byte for byte, the kept owner and mode, and (when given) a
// log line.
TEST(NetworkSteps, FTPPassivePortRangeKeepsAtMost128Ports) {
    BENCH_REQUIRE();
    struct Case {
        const char* what;
        std::string before, after;
        int result;
        const char* message;
    };
    // 200 characters, too long for the step to read as a port.
    const std::string longValue(200, '7');
    // The high port is capped at low + 127 only when the range exceeds 128. For example,
    // 1000..1363 becomes 1000..1127. A missing low port counts as 0, so 65535 becomes 127.
    // "100abc" reads as 100, giving 227, and the rewritten file gains a final newline.
    const std::vector<Case> cases = {
        {"range of 364 ports", "a=\"1\"\nftplowport=\"1000\"\nftphighport=\"1363\"\nz=\"2\"\n",
         "a=\"1\"\nftplowport=\"1000\"\nftphighport=\"1127\"\nz=\"2\"\n", 0, "UpdateFTPPassivePortRange, err=0"},
        {"exactly 128 ports", "ftplowport=\"1000\"\nftphighport=\"1127\"\n",
         "ftplowport=\"1000\"\nftphighport=\"1127\"\n", 0, "UpdateFTPPassivePortRange, err=0"},
        {"no low port", "ftphighport=\"65535\"\n", "ftphighport=\"127\"\n", 0, "UpdateFTPPassivePortRange, err=0"},
        {"no keys", "x=\"y\"\n", "x=\"y\"\n", 0, "UpdateFTPPassivePortRange, err=0"},
        {"no high port", "ftplowport=\"1000\"\n", "ftplowport=\"1000\"\n", 0, "UpdateFTPPassivePortRange, err=0"},
        {"trailing text in a number", "ftplowport=\"100abc\"\nftphighport=\"999\"", "ftplowport=\"100abc\"\nftphighport=\"227\"\n",
         0, nullptr},
        {"low port value too long", "ftplowport=\"" + longValue + "\"\nftphighport=\"99999\"\n",
         "ftplowport=\"" + longValue + "\"\nftphighport=\"99999\"\n", -1,
         "QLIBCFileGetKeyValue(SZF_QORV_INFO, SZK_FTP_LOW_PORT) fail"},
        {"high port value too long", "ftplowport=\"1\"\nftphighport=\"" + longValue + "\"\n",
         "ftplowport=\"1\"\nftphighport=\"" + longValue + "\"\n", -1,
         "QLIBCFileGetKeyValue(SZF_QORV_INFO, SZK_FTP_HIGH_PORT) fail"},
    };
    for (const auto& c : cases) {
        auto a = NewAppliance();
        a->WriteFile(kInfo, c.before);
        // Distinctive owner, group and mode, so the check after the call shows the rewritten file
        // kept them.
        SetOwner(*a, kInfo, 12, 34, 0640);
        const auto o = a->Call(UpdateFTPPassivePortRange);
        EXPECT_EQ(o.value, c.result) << c.what << "\n" << o.LogText();
        ExpectFiles(*a, {{kInfo, c.after}}, c.what);
        ExpectOwner(*a, kInfo, 12, 34, 0640);
        // The case with trailing text expects no particular log line.
        if (c.message != nullptr) {
            EXPECT_TRUE(o.Logged(c.message)) << c.what << "\n" << o.LogText();
        }
    }
}

TEST(NetworkSteps, FTPPassivePortRangeFailsWhenTheSettingsCannotBeRead) {
    BENCH_REQUIRE();
    auto a = NewAppliance();
    // A directory in place of the settings file cannot be read, so the step must fail with -1.
    a->MakeDir(kInfo);
    const auto o = a->Call(UpdateFTPPassivePortRange);
    EXPECT_EQ(o.value, -1);
    EXPECT_TRUE(o.Logged("SZK_FTP_LOW_PORT) fail")) << o.LogText();
    EXPECT_TRUE(o.Logged("UpdateFTPPassivePortRange, err=-1")) << o.LogText();
}

TEST(NetworkSteps, MTUKeyMovesToEth0) {
    BENCH_REQUIRE();
    struct Case {
        const char* what;
        std::string before, after;
    };
    // The new key is appended at the end, and an old eth0_mtu is removed first. With duplicates
    // the first value wins (9000 over 1500). A bare "MTUValue" line is removed without touching
    // eth0.
    const std::vector<Case> cases = {
        {"moved", "a=\"1\"\nMTUValue=\"9000\"\nb=\"2\"\n", "a=\"1\"\nb=\"2\"\neth0_mtu=\"9000\"\n"},
        {"replaces the old eth0 key", "eth0_mtu=\"1500\"\nMTUValue=\"4074\"\n", "eth0_mtu=\"4074\"\n"},
        {"absent: eth0 left alone", "eth0_mtu=\"1500\"\n", "eth0_mtu=\"1500\"\n"},
        {"without a value: removed, eth0 left alone", "MTUValue\neth0_mtu=\"1500\"\n", "eth0_mtu=\"1500\"\n"},
        {"duplicates removed", "MTUValue=\"9000\"\nMTUValue=\"1500\"\n", "eth0_mtu=\"9000\"\n"},
    };
    for (const auto& c : cases) {
        auto a = NewAppliance();
        a->WriteFile(kInfo, c.before);
        // Root-owned, a distinctive group and mode 0600, all expected to survive the rewrite.
        SetOwner(*a, kInfo, 0, 7, 0600);
        const auto o = a->Call(UpdateMTUKey);
        EXPECT_EQ(o.value, 0) << c.what << "\n" << o.LogText();
        ExpectFiles(*a, {{kInfo, c.after}}, c.what);
        ExpectOwner(*a, kInfo, 0, 7, 0600);
        EXPECT_TRUE(o.Logged("UpdateMTUKey, err=0")) << o.LogText();
    }
}

TEST(NetworkSteps, MTUKeyKeepsTheOldKeyWhenTheStoreFails) {
    BENCH_REQUIRE();
    auto a = NewAppliance();
    a->WriteFile(kInfo, "MTUValue=\"9000\"\n");
    // Another program holds the settings lock for longer than the five seconds.
    a->MakeDir("/tmp/lock", 0755);
    // The lock file the settings code locks, taken exclusively by this test process before the
    // step runs.
    a->WriteFile("/tmp/lock/lock_qorvinfo", "");
    const int fd = open(a->Path("/tmp/lock/lock_qorvinfo").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    const auto o = a->Call(UpdateMTUKey);
    // Released only after the call, so the step's whole wait ran against a held lock.
    close(fd);
    EXPECT_EQ(o.value, -1);
    // A prefix of the failure line up to the start of its error code.
    EXPECT_TRUE(o.Logged("Failed to update MTUValue in /etc/qorvinfo.conf.[0x0400 ")) << o.LogText();
    EXPECT_TRUE(o.Logged("UpdateMTUKey, err=-1")) << o.LogText();
    // The failed store leaves the old key and value untouched.
    EXPECT_EQ(a->ReadFile(kInfo), "MTUValue=\"9000\"\n");
}

TEST(NetworkSteps, BondMTUKeyOnlyForOneBond0WithoutItsKey) {
    BENCH_REQUIRE();
    struct Case {
        const char* what;
        std::vector<std::string> bonds;
        std::string before, after;
    };
    // bond0_mtu is added only for a single bond named bond0, when eth0_mtu exists and bond0_mtu is
    // absent or empty. An empty "bond0_mtu=" is rewritten in place, not appended.
    const std::vector<Case> cases = {
        {"bond0 alone", {"bond0"}, "eth0_mtu=\"9000\"\n", "eth0_mtu=\"9000\"\nbond0_mtu=\"9000\"\n"},
        {"two bonds", {"bond0", "bond1"}, "eth0_mtu=\"9000\"\n", "eth0_mtu=\"9000\"\n"},
        {"bond0_mtu present", {"bond0"}, "bond0_mtu=\"1500\"\neth0_mtu=\"9000\"\n",
         "bond0_mtu=\"1500\"\neth0_mtu=\"9000\"\n"},
        {"bond0_mtu without value counts as absent", {"bond0"}, "bond0_mtu=\neth0_mtu=\"9000\"\n",
         "bond0_mtu=\"9000\"\neth0_mtu=\"9000\"\n"},
        {"no eth0_mtu", {"bond0"}, "x=\"1\"\n", "x=\"1\"\n"},
        {"a single bond of another name", {"bond1"}, "eth0_mtu=\"9000\"\n", "eth0_mtu=\"9000\"\n"},
        {"no bond", {}, "eth0_mtu=\"9000\"\n", "eth0_mtu=\"9000\"\n"},
    };
    for (const auto& c : cases) {
        auto a = NewAppliance();
        // Every case has two Ethernet interfaces and the loopback, so only the bonds differ.
        AddEthernet(*a, "eth0");
        AddEthernet(*a, "eth1");
        AddEthernet(*a, "lo");
        for (const auto& b : c.bonds) AddBond(*a, b, "balance-alb 6");
        a->WriteFile(kInfo, c.before);
        const auto o = a->Call(UpgradeBondMTUKey);
        EXPECT_EQ(o.value, 0) << c.what << "\n" << o.LogText();
        ExpectFiles(*a, {{kInfo, c.after}}, c.what);
        EXPECT_TRUE(o.Logged("UpgradeBondMTUKey, err=0")) << o.LogText();
    }
}

TEST(NetworkSteps, ConvertFTPWriteOnly) {
    BENCH_REQUIRE();
    const char* smb = "/usr/qorv/etc/smb.conf";
    struct Case {
        const char* what;
        std::string before, after;
    };
    // A "yes" line turns into three disable lines in its place, and a "no" line is just removed.
    // Text with no final newline gains one. A 10000-character line must pass through intact.
    const std::vector<Case> cases = {
        {"yes becomes three lines",
         "[global]\n\tworkgroup = X\n[share]\n\tpath = /s\n\tftp write only = yes\n\tread only = no\n",
         "[global]\n\tworkgroup = X\n[share]\n\tpath = /s\n\tftp disable list=yes\n\tftp disable modify=yes\n"
         "\tftp disable download=yes\n\tread only = no\n"},
        {"no is dropped", "[s]\n\tftp write only = no\n\tpath = /s\n", "[s]\n\tpath = /s\n"},
        {"no final newline", "[s]\n\tftp write only = yes", "[s]\n\tftp disable list=yes\n\tftp disable modify=yes\n"
         "\tftp disable download=yes\n"},
        {"nothing to convert", "[s]\n\tpath = /s", "[s]\n\tpath = /s"},
        {"empty", "", ""},
        {"long line kept", "[s]\n\tcomment = " + std::string(10000, 'c') + "\n",
         "[s]\n\tcomment = " + std::string(10000, 'c') + "\n"},
    };
    for (const auto& c : cases) {
        auto a = NewAppliance();
        a->WriteFile(smb, c.before, 0644);
        // Ownership and a mode differing from the write's 0644, to show the step keeps them.
        SetOwner(*a, smb, 5, 6, 0604);
        const auto o = a->Call(UpdateConvertFTPWriteOnly);
        EXPECT_EQ(o.value, 0) << c.what << "\n" << o.LogText();
        // The step's temporary file must not be left behind.
        ExpectFiles(*a, {{smb, c.after}, {"/usr/qorv/etc/smb.conf.tmp", std::nullopt}}, c.what);
        ExpectOwner(*a, smb, 5, 6, 0604);
        EXPECT_TRUE(o.Logged("UpdateConvertFTPWriteOnly, err: 0")) << o.LogText();
    }
    // Without smb.conf the step fails with -1 and logs the open failure.
    auto a = NewAppliance();
    const auto o = a->Call(UpdateConvertFTPWriteOnly);
    EXPECT_EQ(o.value, -1);
    EXPECT_TRUE(o.Logged("Failed to open /usr/qorv/etc/smb.conf (")) << o.LogText();
    EXPECT_TRUE(o.Logged("UpdateConvertFTPWriteOnly, err: -1")) << o.LogText();
}

// Link aggregation in adaptive load balancing is taken out of the stored
// configuration the next network start reads; the running interfaces stay
// (the update run must not take the appliance off its network).
TEST(NetworkSteps, RemoveALB) {
    BENCH_REQUIRE();
    // Settings of the stored bond that move to its first member when the bond is removed.
    const std::string bond = "DEVICE=bond0\nBOOTPROTO=static\nIPADDR=192.168.1.10\nNETMASK=255.255.255.0\n";
    const std::string eth0 = "DEVICE=eth0\nHWADDR=00:11:32:00:00:01\nBOOTPROTO=none\nMASTER=bond0\nSLAVE=yes\n";
    const std::string eth1 = "DEVICE=eth1\nMASTER=bond0\nSLAVE=yes\nMTU=9000\n";
    // eth0's expected file after removal: its own DEVICE and HWADDR, then the bond's BOOTPROTO,
    // IPADDR and NETMASK in place of BOOTPROTO=none.
    const std::string eth0Alone =
        "DEVICE=eth0\nHWADDR=00:11:32:00:00:01\nBOOTPROTO=static\nIPADDR=192.168.1.10\nNETMASK=255.255.255.0\n";
    struct Case {
        const char* what;
        std::string opts;  // "BONDING_OPTS" of bond0 ("": no bond0 file)
        std::vector<FileState> after;
    };
    // ALB is recognized by name or by number. 802.3ad and a missing bond file leave every file as
    // it was. eth1 loses only MASTER and SLAVE.
    const std::vector<Case> cases = {
        {"ALB by name: the first member takes the bond's settings", "mode=balance-alb miimon=100",
         {{"ifcfg-bond0", std::nullopt}, {"ifcfg-eth0", eth0Alone}, {"ifcfg-eth1", "DEVICE=eth1\nMTU=9000\n"}}},
        {"ALB by number", "miimon=100 mode=6",
         {{"ifcfg-bond0", std::nullopt}, {"ifcfg-eth0", eth0Alone}, {"ifcfg-eth1", "DEVICE=eth1\nMTU=9000\n"}}},
        {"802.3ad kept", "mode=802.3ad", {{"ifcfg-eth0", eth0}, {"ifcfg-eth1", eth1}}},
        {"no bond", "", {{"ifcfg-eth0", eth0}, {"ifcfg-eth1", eth1}}},
    };
    for (const auto& c : cases) {
        auto a = NewAppliance();
        AddEthernet(*a, "eth0");
        // AddBond also writes a stored bond file, which is removed next so the case alone decides
        // whether one exists.
        AddBond(*a, "bond0", "balance-alb 6");  // the running kernel's
        a->Remove(std::string(kScripts) + "ifcfg-bond0");
        if (!c.opts.empty()) a->WriteFile(std::string(kScripts) + "ifcfg-bond0", bond + "BONDING_OPTS=\"" + c.opts + "\"\n");
        a->WriteFile(std::string(kScripts) + "ifcfg-eth0", eth0);
        a->WriteFile(std::string(kScripts) + "ifcfg-eth1", eth1);
        a->WriteFile("/sys/class/net/bonding_masters", "bond0\n");
        std::vector<FileState> after;
        for (const auto& f : c.after) after.push_back({kScripts + f.path, f.content});
        // For 802.3ad the bond file must survive unchanged, so it joins the expected files.
        if (c.opts.find("802") != std::string::npos) {
            after.push_back({std::string(kScripts) + "ifcfg-bond0", bond + "BONDING_OPTS=\"" + c.opts + "\"\n"});
        }
        // A second run, as every update makes, ends where the first did.
        for (int run = 1; run <= 2; ++run) {
            const auto o = a->Call(UpdateRemoveALB);
            EXPECT_EQ(o.value, 0) << c.what << "\n" << o.LogText();
            EXPECT_TRUE(o.Logged("UPDTRemoveALB, err: 0")) << c.what << "\n" << o.LogText();
            EXPECT_TRUE(o.Logged("UpdateRemoveALB, err: 0")) << c.what << "\n" << o.LogText();
            ExpectFiles(*a, after, c.what + std::string(", run ") + std::to_string(run));
            // Both runs must leave the kernel's bond, its list and its mode, as they were.
            EXPECT_EQ(a->ReadFile("/sys/class/net/bonding_masters"), "bond0\n") << c.what;
            EXPECT_EQ(a->ReadFile("/sys/class/net/bond0/bonding/mode"), "balance-alb 6\n") << c.what;
        }
    }
}

TEST(NetworkSteps, ConvertFTPBlockIPMovesAddressesToTheAutoBlockList) {
    BENCH_REQUIRE();
    auto a = NewAppliance();
    a->WriteFile("/etc/hosts.deny",
                 "# blocked\nproftpd: 5.6.7.8 1.2.3.4\nsshd: 9.9.9.9\nvsftpd, in.ftpd : 1.2.3.4, 10.0.0.1 : spawn x\n",
                 0640);
    // hosts.deny's owner and mode must survive its rewrite.
    SetOwner(*a, "/etc/hosts.deny", 0, 3, 0640);
    a->WriteFile(kInfo, "ftpipautodeny=\"yes\"\nother=\"1\"\n");
    const auto o = a->Call(UpdateConvertFTPBlockIP);
    EXPECT_EQ(o.value, 0) << o.LogText();
    EXPECT_EQ(a->ReadFile("/etc/hosts.deny"), "# blocked\nsshd: 9.9.9.9\n");
    ExpectOwner(*a, "/etc/hosts.deny", 0, 3, 0640);
    // ftpipautodeny is removed and three auto-block keys are appended after the remaining key.
    EXPECT_EQ(a->ReadFile(kInfo),
              "other=\"1\"\nautoblock_expriedday=\"0\"\nautoblock_attempts=\"5\"\nautoblock_attempt_min=\"10\"\n")
        << "new keys follow in the hash's slot order";
    // Sorted exactly: 1.2.3.4, 10.0.0.1, 5.6.7.8; old 8-byte records.
    const std::string list = a->ReadFile("/etc/qorvIPs.deny");
    // 24 bytes is three old 8-byte records, so the address named twice is stored once.
    ASSERT_EQ(list.size(), 24u);
    const unsigned char expect[3][4] = {{1, 2, 3, 4}, {10, 0, 0, 1}, {5, 6, 7, 8}};
    // Compares only each record's four address bytes at offset 4, not its value.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(memcmp(list.data() + i * 8 + 4, expect[i], 4), 0) << i;
    // The new list is root-owned with mode 0644, whatever hosts.deny's owner was.
    ExpectOwner(*a, "/etc/qorvIPs.deny", 0, 0, 0644);
    EXPECT_TRUE(o.Logged("AutoBlockConvertFTPBlockIP, err: 0")) << o.LogText();
    EXPECT_TRUE(o.Logged("UpdateConvertFTPBlockIP, err: 0")) << o.LogText();

    // A second run finds nothing left to move.
    const auto again = a->Call(UpdateConvertFTPBlockIP);
    // The second run also returns 0 and leaves the list byte for byte the same.
    EXPECT_EQ(again.value, 0);
    EXPECT_EQ(a->ReadFile("/etc/qorvIPs.deny"), list);
}

TEST(NetworkSteps, ConvertFTPBlockIPCases) {
    BENCH_REQUIRE();
    struct Case {
        const char* what;
        std::optional<std::string> hostsDeny;
        std::string info, infoAfter;
        bool listIsDirectory;
        int result;
        std::optional<std::string> hostsDenyAfter;
        const char* message;
    };
    // With auto deny off, no auto-block keys are written but ftpipautodeny is still removed. When
    // the list cannot take an address (it is a directory), hosts.deny is kept, yet the step still
    // returns 0.
    const std::vector<Case> cases = {
        {"no FTP entries: nothing changes", "sshd: 1.2.3.4\n", "ftpipautodeny=\"yes\"\n", "ftpipautodeny=\"yes\"\n",
         false, 0, "sshd: 1.2.3.4\n", "AutoBlockConvertFTPBlockIP, err: 0"},
        {"no hosts.deny", std::nullopt, "ftpipautodeny=\"yes\"\n", "ftpipautodeny=\"yes\"\n", false, 0, std::nullopt,
         "UpdateConvertFTPBlockIP, err: 0"},
        {"auto deny off: no settings, key still removed", "ftpd: 1.2.3.4\n", "ftpipautodeny=\"no\"\n", "", false, 0,
         "", "UpdateConvertFTPBlockIP, err: 0"},
        {"an address not added: deny list kept", "ftpd: 1.2.3.4\n", "ftpipautodeny=\"no\"\n", "", true, 0,
         "ftpd: 1.2.3.4\n", "QORVAutoBlockIPAdd() failed!! szIP=[1.2.3.4], qorverr=[0x"},
        {"hosts.deny unreadable", std::nullopt, "x=\"1\"\n", "x=\"1\"\n", false, -1, std::nullopt,
         "Failed to get FTP blocked ip list."},
    };
    for (const auto& c : cases) {
        auto a = NewAppliance();
        // A case with no hosts.deny entry simply has no such file.
        if (c.hostsDeny) a->WriteFile("/etc/hosts.deny", *c.hostsDeny);
        // Failing cases get a directory in place of hosts.deny, so it cannot be read.
        if (c.result < 0) a->MakeDir("/etc/hosts.deny");
        // A directory in place of the block list makes every address add fail.
        if (c.listIsDirectory) a->MakeDir("/etc/qorvIPs.deny");
        a->WriteFile(kInfo, c.info);
        const auto o = a->Call(UpdateConvertFTPBlockIP);
        EXPECT_EQ(o.value, c.result) << c.what << "\n" << o.LogText();
        EXPECT_EQ(a->ReadFile(kInfo), c.infoAfter) << c.what;
        // hosts.deny is compared only when the step succeeded. An expected nullopt means the file
        // must be absent.
        if (c.result == 0) ExpectFiles(*a, {{"/etc/hosts.deny", c.hostsDenyAfter}}, c.what);
        EXPECT_TRUE(o.Logged(c.message)) << c.what << "\n" << o.LogText();
        // Failing cases must also log the outer conversion failure.
        if (c.result < 0) {
            EXPECT_TRUE(o.Logged("Failed to convert FTP block IP of Autoblock")) << o.LogText();
        }
    }
}

TEST(NetworkSteps, AddRunTelnetInQorvinfo) {
    BENCH_REQUIRE();
    struct Case {
        const char* what;
        std::string before, after;
        const char* runtelnet;
    };
    const std::string tail = "ftp\tstream\ttcp\tnowait\troot\t/usr/sbin/ftpd\tftpd\n";
    // A telnet line counts as active when it starts with "telnet" after optional blanks and tabs,
    // and then runtelnet becomes "yes". A commented telnet line is dropped only when a tab follows
    // "#telnet". "telnetd" does not count as telnet.
    const std::vector<Case> cases = {
        {"active line", "telnet\tstream\ttcp\tnowait\troot\t/usr/sbin/telnetd\ttelnetd\n" + tail,
         "telnet\tstream\ttcp\tnowait\troot\t/usr/sbin/telnetd\ttelnetd\n" + tail, "yes"},
        {"indented active line kept with its blanks", "  \t telnet stream tcp\n" + tail,
         "  \t telnet stream tcp\n" + tail, "yes"},
        {"commented with a tab dropped", tail + "#telnet\tstream\ttcp\n", tail, "no"},
        {"indented comment with a tab dropped", "   #telnet\tstream\n" + tail, tail, "no"},
        {"commented with a blank kept", "#telnet stream tcp\n" + tail, "#telnet stream tcp\n" + tail, "no"},
        {"telnetd is not telnet", "telnetd\tstream\n", "telnetd\tstream\n", "no"},
        {"no final newline", tail + "#telnet\tx", tail, "no"},
        {"empty", "", "", "no"},
    };
    for (const auto& c : cases) {
        auto a = NewAppliance();
        a->WriteFile("/etc/inetd.conf", c.before);
        SetOwner(*a, "/etc/inetd.conf", 0, 9, 0600);
        // telnet is removed, runtelnet is replaced where it stood, and runssh is left as it was.
        a->WriteFile(kInfo, "telnet=\"on\"\nrunssh=\"yes\"\nruntelnet=\"maybe\"\n");
        const auto o = a->Call(UpdateAddRunTelnetInQorvinfo);
        EXPECT_EQ(o.value, 0) << c.what << "\n" << o.LogText();
        ExpectFiles(*a,
                    {{"/etc/inetd.conf", c.after},
                     {kInfo, std::string("runssh=\"yes\"\nruntelnet=\"") + c.runtelnet + "\"\n"}},
                    c.what);
        ExpectOwner(*a, "/etc/inetd.conf", 0, 9, 0600);
        EXPECT_TRUE(o.Logged("UpdateAddRunTelnetInQorvinfo, err: 0")) << o.LogText();
    }
    // Without inetd.conf the step fails but still stores "no".
    auto a = NewAppliance();
    a->WriteFile(kInfo, "runtelnet=\"yes\"\n");
    const auto o = a->Call(UpdateAddRunTelnetInQorvinfo);
    EXPECT_EQ(o.value, -1);
    EXPECT_EQ(a->ReadFile(kInfo), "runtelnet=\"no\"\n");
    EXPECT_TRUE(o.Logged("UpdateAddRunTelnetInQorvinfo, err: 1")) << o.LogText();
    // The step must not create inetd.conf.
    EXPECT_FALSE(a->Exists("/etc/inetd.conf"));
}

// A read error of inetd.conf fails the step and changes nothing: not the
// file, not the user's telnet setting.
TEST(NetworkSteps, AddRunTelnetChangesNothingWhenInetdConfCannotBeRead) {
    BENCH_REQUIRE();
    struct Case {
        const char* what;
        std::function<void(const bench::FakeAppliance&)> make;
    };
    const std::vector<Case> cases = {
        // Reading this process's memory at offset 0 fails with EIO.
        {"read error", [](const bench::FakeAppliance& a) {
             ASSERT_EQ(symlink("/proc/self/mem", a.Path("/etc/inetd.conf").c_str()), 0);
         }},
        {"a directory", [](const bench::FakeAppliance& a) { a.MakeDir("/etc/inetd.conf"); }},
    };
    const std::string info = "telnet=\"on\"\nruntelnet=\"yes\"\n";
    for (const auto& c : cases) {
        auto a = NewAppliance();
        // /etc must exist before a symbolic link can be made inside it.
        a->MakeDir("/etc");
        c.make(*a);
        a->WriteFile(kInfo, info);
        const auto o = a->Call(UpdateAddRunTelnetInQorvinfo);
        EXPECT_EQ(o.value, -1) << c.what << "\n" << o.LogText();
        EXPECT_EQ(a->ReadFile(kInfo), info) << c.what;
        EXPECT_TRUE(o.Logged("UpdateAddRunTelnetInQorvinfo, err: 1")) << c.what << "\n" << o.LogText();
        // Lists /etc to show the step left no temporary file beside the two entries.
        std::vector<std::string> etc;
        for (const auto& e : std::filesystem::directory_iterator(a->Path("/etc"))) etc.push_back(e.path().filename());
        std::sort(etc.begin(), etc.end());
        EXPECT_EQ(etc, (std::vector<std::string>{"inetd.conf", "qorvinfo.conf"})) << c.what;
    }
}

TEST(NetworkSteps, IPsdenyforIPv6ConvertsBothFiles) {
    BENCH_REQUIRE();
    auto a = NewAppliance();
    const unsigned char ip1[4] = {192, 168, 1, 20};
    const unsigned char ip2[4] = {10, 0, 0, 255};
    const unsigned char ip3[4] = {255, 255, 255, 255};
    // Two records and four stray bytes.
    a->WriteFile("/etc/qorvIPs.deny", OldRecord(0x01020304u, ip1) + OldRecord(7, ip2) + "abcd", 0600);
    SetOwner(*a, "/etc/qorvIPs.deny", 0, 4, 0600);
    // The largest value, with the longest dotted text, 15 characters.
    a->WriteFile("/tmp/login_fail.list", OldRecord(0xffffffffu, ip3), 0644);
    const auto o = a->Call(UpdateIPsdenyforIPv6);
    EXPECT_EQ(o.value, 0);
    // Values pass through unchanged. The four stray bytes are dropped.
    EXPECT_EQ(a->ReadFile("/etc/qorvIPs.deny"), NewRecord(0x01020304u, "192.168.1.20") + NewRecord(7, "10.0.0.255"));
    ExpectOwner(*a, "/etc/qorvIPs.deny", 0, 4, 0600);
    EXPECT_EQ(a->ReadFile("/tmp/login_fail.list"), NewRecord(0xffffffffu, "255.255.255.255"));
    EXPECT_TRUE(o.Logged("UpdateIPsdenyforIPv6, err = 0")) << o.LogText();
    // The step's working file must be gone after success.
    EXPECT_FALSE(a->Exists("/etc/qorvIPs.deny.updater"));
}

// A list converted by a run that did not live to its end is left as it is;
// eleven old records (88 bytes, a whole number of new ones) still convert.
TEST(NetworkSteps, IPsdenyforIPv6ConvertsAListOnce) {
    BENCH_REQUIRE();
    auto a = NewAppliance();
    // Already in the new layout, including one IPv6 text that no old record could hold.
    const std::string converted = NewRecord(0x01020304u, "192.168.1.20") + NewRecord(7, "fe80::1");
    a->WriteFile("/etc/qorvIPs.deny", converted, 0600);
    const unsigned char ip[4] = {10, 0, 0, 1};
    std::string eleven, elevenNew;
    for (uint32_t i = 1; i <= 11; ++i) {
        // Eleven records make 88 bytes, the size of two new records, so size alone cannot mark
        // this list as converted.
        eleven += OldRecord(1244000000u + i, ip);
        elevenNew += NewRecord(1244000000u + i, "10.0.0.1");
    }
    a->WriteFile("/tmp/login_fail.list", eleven, 0644);
    const auto o = a->Call(UpdateIPsdenyforIPv6);
    EXPECT_EQ(o.value, 0);
    EXPECT_EQ(a->ReadFile("/etc/qorvIPs.deny"), converted);
    // The already converted list is recognized and logged as such.
    EXPECT_TRUE(o.Logged("[/etc/qorvIPs.deny] is in the new layout already")) << o.LogText();
    EXPECT_EQ(a->ReadFile("/tmp/login_fail.list"), elevenNew);
}

// Records added behind converted ones in the old layout (as an older build
// did) are converted; the converted head is never read as old records.
TEST(NetworkSteps, IPsdenyforIPv6ConvertsOnlyTheOldTail) {
    BENCH_REQUIRE();
    auto a = NewAppliance();
    const unsigned char ip[4] = {5, 6, 7, 8};
    const std::string head = NewRecord(1, "1.2.3.4") + NewRecord(2, "fe80::1");
    // 88 converted bytes followed by one 8-byte old record.
    a->WriteFile("/etc/qorvIPs.deny", head + OldRecord(3, ip), 0600);
    const auto o = a->Call(UpdateIPsdenyforIPv6);
    EXPECT_EQ(o.value, 0);
    // The head stays byte for byte. Only the 8-byte tail becomes a 44-byte record.
    EXPECT_EQ(a->ReadFile("/etc/qorvIPs.deny"), head + NewRecord(3, "5.6.7.8"));
}

// Rows 38 and 44 of every pass: an FTP-blocked address that appears after the
// list was converted joins it in the new layout, and the next conversion
// leaves the list as it is.
TEST(NetworkSteps, FTPBlockedAddressAfterTheConversionStaysReadable) {
    BENCH_REQUIRE();
    auto a = NewAppliance();
    const unsigned char ip[4] = {1, 2, 3, 4};
    a->WriteFile("/etc/qorvIPs.deny", OldRecord(7, ip), 0600);
    a->WriteFile("/etc/hosts.deny", "ftpd: 1.2.3.4\n");
    a->WriteFile(kInfo, "");
    // One pass runs the FTP conversion and then the IPv6 conversion. && skips the second step if
    // the first fails, and either failure makes the value 1.
    const auto pass = [&a] {
        return a->Call([] { return UpdateConvertFTPBlockIP() == 0 && UpdateIPsdenyforIPv6() == 0 ? 0 : 1; });
    };
    ASSERT_EQ(pass().value, 0);
    ASSERT_EQ(a->ReadFile("/etc/qorvIPs.deny"), NewRecord(7, "1.2.3.4"));
    // A new FTP address appears after the list was converted.
    a->WriteFile("/etc/hosts.deny", "ftpd: 1.2.3.4 9.8.7.6\n");
    const auto o = pass();
    EXPECT_EQ(o.value, 0) << o.LogText();
    const std::string list = a->ReadFile("/etc/qorvIPs.deny");
    // 88 bytes: the old record plus the new address, both in the new layout.
    ASSERT_EQ(list.size(), 88u);
    EXPECT_EQ(list.substr(0, 44), NewRecord(7, "1.2.3.4"));
    // Skips the second record's 4-byte value at bytes 44 to 47.
    EXPECT_EQ(list.substr(48), NewRecord(0, "9.8.7.6").substr(4));
    // Both FTP addresses have left hosts.deny, leaving it empty.
    EXPECT_EQ(a->ReadFile("/etc/hosts.deny"), "");
}

TEST(NetworkSteps, IPsdenyforIPv6SkipsWhatItCannotRead) {
    BENCH_REQUIRE();
    struct Case {
        const char* what;
        std::function<void(const bench::FakeAppliance&)> setUp;
        const char* message;
        std::optional<std::string> after;
    };
    // Each unreadable list is skipped with a log line and the step still returns 0. A 3-byte list
    // ends up empty.
    const std::vector<Case> cases = {
        {"missing", [](const bench::FakeAppliance&) {},
         "file does not exists [/etc/qorvIPs.deny], errno=[2/", std::nullopt},
        {"empty", [](const bench::FakeAppliance& a) { a.WriteFile("/etc/qorvIPs.deny", ""); }, "mmap() failed!! errno=[",
         ""},
        {"a directory", [](const bench::FakeAppliance& a) { a.MakeDir("/etc/qorvIPs.deny"); }, "mmap() failed!!",
         std::nullopt},
        {"shorter than a record", [](const bench::FakeAppliance& a) { a.WriteFile("/etc/qorvIPs.deny", "abc"); },
         "UpdateIPsdenyforIPv6, err = 0", ""},
    };
    for (const auto& c : cases) {
        auto a = NewAppliance();
        c.setUp(*a);
        const auto o = a->Call(UpdateIPsdenyforIPv6);
        EXPECT_EQ(o.value, 0) << c.what;
        EXPECT_TRUE(o.Logged(c.message)) << c.what << "\n" << o.LogText();
        // No case has a login failure list, so every run must log that it is missing.
        EXPECT_TRUE(o.Logged("file does not exists [/tmp/login_fail.list]")) << c.what;
        if (c.after) {
            EXPECT_EQ(a->ReadFile("/etc/qorvIPs.deny"), *c.after) << c.what;
        }
    }
}

TEST(NetworkSteps, IPsdenyforIPv6WaitsForTheLoginGuard) {
    BENCH_REQUIRE();
    auto a = NewAppliance();
    const unsigned char ip[4] = {1, 2, 3, 4};
    a->WriteFile("/etc/qorvIPs.deny", OldRecord(1, ip));
    // The login guard holds the file exclusively for two seconds.
    const pid_t guard = fork();
    // fork failure fails the test before any child exists.
    ASSERT_GE(guard, 0);
    if (guard == 0) {
        const int fd = open(a->Path("/etc/qorvIPs.deny").c_str(), O_RDONLY);
        // The child exits with 1 if it cannot open or lock the list, which the status check below
        // catches.
        if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
        sleep(2);
        _exit(0);
    }
    // 300 ms lets the child take the lock before the step runs.
    usleep(300 * 1000);
    const time_t start = time(nullptr);
    const auto o = a->Call(UpdateIPsdenyforIPv6);
    int status = 0;
    waitpid(guard, &status, 0);
    // Status 0 shows the child really held the lock for its two seconds.
    EXPECT_EQ(status, 0);
    // At least a second passed, so the step waited for the lock instead of failing or skipping.
    EXPECT_GE(time(nullptr) - start, 1);
    EXPECT_EQ(o.value, 0);
    EXPECT_EQ(a->ReadFile("/etc/qorvIPs.deny"), NewRecord(1, "1.2.3.4"));
}

TEST(NetworkSteps, SNMPConfigforIPv6) {
    BENCH_REQUIRE();
    const char* snmpd = "/usr/qorv/etc/snmpd.conf";
    struct Case {
        const char* what;
        std::string before, after;
    };
    // Only the first line that starts exactly with "rocommunity " gains an IPv6 twin, appended at
    // the end of the file with the same rest. A tab, an indent or a longer word does not count.
    // Text with no final newline gains one before the new line.
    const std::vector<Case> cases = {
        {"first rocommunity line", "syslocation x\nrocommunity public default\nrocommunity second\n",
         "syslocation x\nrocommunity public default\nrocommunity second\nrocommunity6 public default\n"},
        {"no such line: unchanged", "rocommunityx public\nrocommunity\tpublic\nrocommunity\n",
         "rocommunityx public\nrocommunity\tpublic\nrocommunity\n"},
        {"indented line does not count", " rocommunity public\n", " rocommunity public\n"},
        {"no final newline", "rocommunity public", "rocommunity public\nrocommunity6 public\n"},
        {"empty rest", "rocommunity \n", "rocommunity \nrocommunity6 \n"},
        {"empty file", "", ""},
    };
    for (const auto& c : cases) {
        auto a = NewAppliance();
        a->WriteFile(snmpd, c.before);
        // Root owner, group 2 and mode 0600, all expected to survive.
        SetOwner(*a, snmpd, 0, 2, 0600);
        const auto o = a->Call(UpdateSNMPConfigforIPv6);
        EXPECT_EQ(o.value, 0) << c.what << "\n" << o.LogText();
        ExpectFiles(*a, {{snmpd, c.after}}, c.what);
        ExpectOwner(*a, snmpd, 0, 2, 0600);
        EXPECT_TRUE(o.Logged("UpdateSNMPConfigforIPv6, err=0")) << o.LogText();
    }
    auto missing = NewAppliance();
    const auto o = missing->Call(UpdateSNMPConfigforIPv6);
    EXPECT_EQ(o.value, -1);
    EXPECT_TRUE(o.Logged("UpdateSNMPConfigforIPv6, err=-1")) << o.LogText();
    // A missing file is neither created nor changed, and the step returns -1.
    EXPECT_FALSE(missing->Exists(snmpd));

    auto directory = NewAppliance();
    directory->MakeDir(snmpd);
    // Only Call's value comes back, so the lambda folds "failed with the open error" into 1.
    const auto d = directory->Call([] { return UpdateSNMPConfigforIPv6() < 0 && QLIBCErrGet() == ERR_OPEN ? 1 : 0; });
    EXPECT_EQ(d.value, 1) << d.LogText();
}

TEST(NetworkSteps, SNMPLocalCommunity) {
    BENCH_REQUIRE();
    const char* snmpd = "/usr/qorv/etc/snmpd.conf";
    struct Case {
        const char* what;
        std::string info;
        std::optional<std::string> before;
        std::string after;
    };
    // The local community line, which must never appear twice.
    const std::string line = "rocommunity wexl localhost\n";
    // When running (compared in any case) the line is appended once, and a file that already has
    // it, even without its newline, is left alone. When stopped, or with no key, the file is
    // replaced by the line alone. A missing file is created.
    const std::vector<Case> cases = {
        {"running: appended", "runsnmpd=\"yes\"\n", "rocommunity public\n", "rocommunity public\n" + line},
        {"running, any case: appended", "runsnmpd=\"YES\"\n", "a\n", "a\n" + line},
        {"running, the line there already: not again", "runsnmpd=\"yes\"\n", "a\n" + line + "b\n",
         "a\n" + line + "b\n"},
        {"running, the line there without its line end", "runsnmpd=\"yes\"\n", "a\n" + line.substr(0, 26),
         "a\n" + line.substr(0, 26)},
        {"running, no final newline", "runsnmpd=\"yes\"\n", "rocommunity public", "rocommunity public\n" + line},
        {"stopped: replaced", "runsnmpd=\"no\"\n", "rocommunity public\n", line},
        {"no key: replaced", "", "rocommunity public\n", line},
        {"missing file: made", "runsnmpd=\"yes\"\n", std::nullopt, line},
    };
    for (const auto& c : cases) {
        auto a = NewAppliance();
        a->WriteFile(kInfo, c.info);
        if (c.before) {
            a->WriteFile(snmpd, *c.before);
            SetOwner(*a, snmpd, 0, 2, 0600);
        } else {
            // Only the directory exists, so the step has to create the file.
            a->MakeDir("/usr/qorv/etc");
        }
        const auto o = a->Call(UpdateSNMPLocalCommunity);
        EXPECT_EQ(o.value, 0) << c.what << "\n" << o.LogText();
        ExpectFiles(*a, {{snmpd, c.after}}, c.what);
        if (c.before) ExpectOwner(*a, snmpd, 0, 2, 0600);
    }
    // Without even the directory the step cannot open the file and returns -1.
    auto a = NewAppliance();
    const auto o = a->Call(UpdateSNMPLocalCommunity);
    EXPECT_EQ(o.value, -1);
    EXPECT_TRUE(o.Logged("fail to open [/usr/qorv/etc/snmpd.conf]! errno=")) << o.LogText();
}

// Rows 49 and 72 run again on their own output (every update runs them
// twice): nothing is added a second time.
TEST(NetworkSteps, SNMPStepsRunTwiceEndAsOnce) {
    BENCH_REQUIRE();
    const char* snmpd = "/usr/qorv/etc/snmpd.conf";
    for (const char* run : {"yes", "no"}) {
        SCOPED_TRACE(run);
        auto a = NewAppliance();
        a->WriteFile(kInfo, std::string("runsnmpd=\"") + run + "\"\n");
        a->WriteFile(snmpd, "syslocation office\nrocommunity public\n");
        // The same two steps in the program's order: IPv6 first, then the local community.
        const auto pass = [] { return UpdateSNMPConfigforIPv6() == 0 && UpdateSNMPLocalCommunity() == 0 ? 0 : 1; };
        ASSERT_EQ(a->Call(pass).value, 0);
        const std::string once = a->ReadFile(snmpd);
        ASSERT_EQ(a->Call(pass).value, 0);
        // The second pass must leave the file as the first pass left it.
        EXPECT_EQ(a->ReadFile(snmpd), once);
    }
    auto a = NewAppliance();
    a->WriteFile(kInfo, "runsnmpd=\"yes\"\n");
    a->WriteFile(snmpd, "rocommunity public\n");
    // The IPv6 step alone, twice, adds only one rocommunity6 line.
    ASSERT_EQ(a->Call(UpdateSNMPConfigforIPv6).value, 0);
    ASSERT_EQ(a->Call(UpdateSNMPConfigforIPv6).value, 0);
    EXPECT_EQ(a->ReadFile(snmpd), "rocommunity public\nrocommunity6 public\n");
}

TEST(NetworkSteps, FirewallConfRenames) {
    BENCH_REQUIRE();
    struct Case {
        const char* what;
        bool bonded;
        std::vector<std::string> before;
        std::vector<FileState> after;
        int result;
    };
    // pppoe.conf is always renamed to ppp0.conf. eth0.conf becomes bond0.conf only when bond0
    // exists. An empty firewall directory is not an error.
    const std::vector<Case> cases = {
        {"pppoe renamed", false, {"pppoe.conf"},
         {{"/etc/firewall/ppp0.conf", "pppoe.conf"}, {"/etc/firewall/pppoe.conf", std::nullopt}}, 0},
        {"eth0 stays without a bond", false, {"eth0.conf"},
         {{"/etc/firewall/eth0.conf", "eth0.conf"}, {"/etc/firewall/bond0.conf", std::nullopt}}, 0},
        {"both renamed on a bond", true, {"pppoe.conf", "eth0.conf"},
         {{"/etc/firewall/ppp0.conf", "pppoe.conf"}, {"/etc/firewall/bond0.conf", "eth0.conf"},
          {"/etc/firewall/eth0.conf", std::nullopt}}, 0},
        {"nothing there", true, {}, {{"/etc/firewall/ppp0.conf", std::nullopt}}, 0},
    };
    for (const auto& c : cases) {
        auto a = NewAppliance();
        a->MakeDir("/etc/firewall");
        // AddBond writes both the stored file and the kernel's directories for bond0.
        if (c.bonded) AddBond(*a, "bond0", "balance-alb 6");
        // Each file's content is its own old name, so the check sees which file went where.
        for (const auto& f : c.before) a->WriteFile("/etc/firewall/" + f, f);
        const auto o = a->Call(UpdateFirewallConf);
        EXPECT_EQ(o.value, c.result) << c.what << "\n" << o.LogText();
        ExpectFiles(*a, c.after, c.what);
    }
    // The first rename fails (a folder is in the way); the second is still tried.
    auto a = NewAppliance();
    AddBond(*a, "bond0", "balance-alb 6");
    a->WriteFile("/etc/firewall/pppoe.conf", "p");
    // A directory named ppp0.conf, with a file in it, blocks the first rename.
    a->WriteFile("/etc/firewall/ppp0.conf/x", "x");
    a->WriteFile("/etc/firewall/eth0.conf", "e");
    const auto o = a->Call(UpdateFirewallConf);
    EXPECT_EQ(o.value, -1);
    // Renaming a file onto a directory fails with EISDIR, errno 21 on Linux.
    EXPECT_TRUE(o.Logged("rename /etc/firewall/pppoe.conf file failed! errno=21/")) << o.LogText();
    // The eth0 rename still happens, yet the step returns -1.
    EXPECT_EQ(a->ReadFile("/etc/firewall/bond0.conf"), "e");
    EXPECT_EQ(a->ReadFile("/etc/firewall/pppoe.conf"), "p");
}

TEST(NetworkSteps, FirewallPPPoEConfRenamesBack) {
    BENCH_REQUIRE();
    auto a = NewAppliance();
    a->WriteFile("/etc/firewall/ppp0.conf", "rules\n");
    const auto o = a->Call(UpdateFirewallPPPoEConf);
    EXPECT_EQ(o.value, 0);
    ExpectFiles(*a, {{"/etc/firewall/pppoe.conf", "rules\n"}, {"/etc/firewall/ppp0.conf", std::nullopt}}, "renamed");
    // With nothing to rename the step returns 0 and leaves pppoe.conf as it is.
    const auto none = a->Call(UpdateFirewallPPPoEConf);
    EXPECT_EQ(none.value, 0);
    ExpectFiles(*a, {{"/etc/firewall/pppoe.conf", "rules\n"}}, "nothing to rename");

    auto b = NewAppliance();
    b->WriteFile("/etc/firewall/ppp0.conf", "rules\n");
    // A directory named pppoe.conf blocks the rename back.
    b->WriteFile("/etc/firewall/pppoe.conf/x", "x");
    const auto failed = b->Call(UpdateFirewallPPPoEConf);
    EXPECT_EQ(failed.value, -1);
    EXPECT_TRUE(failed.Logged("rename /etc/firewall/ppp0.conf file failed! errno=21/")) << failed.LogText();
}

TEST(NetworkSteps, UPnPRouterType) {
    BENCH_REQUIRE();
    // A section for another router, which must never change.
    const std::string other = "[10.0.0.1]\nrouter_type=igd\n";
    struct Case {
        const char* what;
        std::string info;
        const char* gateway;  // null: the route tool fails
        std::string before, after;
        int result;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"set", "runupnpportmapping=\"yes\"\n", "192.168.1.1", other + "[192.168.1.1]\nrouter_type=igd\n",
         other + "[192.168.1.1]\nrouter_type=upnp\n", 0, nullptr},
        {"port mapping off", "runupnpportmapping=\"no\"\n", "192.168.1.1", "[192.168.1.1]\nrouter_type=igd\n",
         "[192.168.1.1]\nrouter_type=igd\n", 0, nullptr},
        {"no gateway", "runupnpportmapping=\"yes\"\n", nullptr, other, other, -1, "Failed to get default gateway."},
        {"zero gateway", "runupnpportmapping=\"yes\"\n", "0.0.0.0", other, other, -1, "InValied Gateway IP [0.0.0.0]"},
        {"no such section", "runupnpportmapping=\"yes\"\n", "192.168.1.1", other, other, -1,
         "Failed to set section of [192.168.1.1] in file[/etc/portforward/router.conf]"},
    };
    for (const auto& c : cases) {
        auto a = NewAppliance();
        a->WriteFile(kInfo, c.info);
        a->WriteFile("/etc/portforward/router.conf", c.before);
        // With a null gateway the route tool exits with status 1.
        FakeRoute(*a, c.gateway);
        const auto o = a->Call(UpdateUPnPRouterType);
        EXPECT_EQ(o.value, c.result) << c.what << "\n" << o.LogText();
        ExpectFiles(*a, {{"/etc/portforward/router.conf", c.after}}, c.what);
        // Cases with no log text check only the value and the file.
        if (c.message != nullptr) {
            EXPECT_TRUE(o.Logged(c.message)) << c.what << "\n" << o.LogText();
        }
    }
}

TEST(NetworkSteps, DomainDNS) {
    BENCH_REQUIRE();
    const std::string ipv6 = "2001:0db8:85a3:0000:0000:8a2e:0370:7334";
    // 300 characters, longer than the step can read from the settings file.
    const std::string tooLong(300, '1');
    struct Case {
        const char* what;
        std::string info, infoAfter;
        std::optional<std::string> resolv;
        int result;
    };
    // The key moves only when it holds one word that can be read: it is then replaced by
    // dns_mode="static", and the nameserver file is written. A key with no value is removed with
    // result 0. An empty, two-word or unreadable value is kept and the step returns -1, with no
    // nameserver file.
    const std::vector<Case> cases = {
        {"moved", "a=\"1\"\ndomain_dns=\"192.168.1.5\"\n", "a=\"1\"\ndns_mode=\"static\"\n", "nameserver\t192.168.1.5\n",
         0},
        {"absent", "a=\"1\"\n", "a=\"1\"\n", std::nullopt, 0},
        {"no value: removed", "domain_dns=\n", "", std::nullopt, 0},
        {"empty value: kept", "domain_dns=\"\"\n", "domain_dns=\"\"\n", std::nullopt, -1},
        {"not one word: kept", "domain_dns=\"1.2.3.4 5.6.7.8\"\n", "domain_dns=\"1.2.3.4 5.6.7.8\"\n", std::nullopt, -1},
        {"IPv6 address of 39 characters", "domain_dns=\"" + ipv6 + "\"\n", "dns_mode=\"static\"\n",
         "nameserver\t" + ipv6 + "\n", 0},
        {"value that cannot be read: kept", "domain_dns=\"" + tooLong + "\"\n", "domain_dns=\"" + tooLong + "\"\n",
         std::nullopt, -1},
    };
    for (const auto& c : cases) {
        auto a = NewAppliance();
        a->WriteFile(kInfo, c.info);
        const auto o = a->Call(UpdateDomainDNS);
        EXPECT_EQ(o.value, c.result) << c.what << "\n" << o.LogText();
        // An expected nullopt means resolv.conf.static must not exist.
        ExpectFiles(*a, {{kInfo, c.infoAfter}, {"/etc/resolv.conf.static", c.resolv}}, c.what);
        // A written nameserver file is root-owned with mode 0644.
        if (c.resolv) ExpectOwner(*a, "/etc/resolv.conf.static", 0, 0, 0644);
    }
}

}  // namespace
