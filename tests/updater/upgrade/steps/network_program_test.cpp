// The network and remote-access steps through the whole program: updater -c
// with each step's event and a version file of the step's build, in a fake
// appliance. Other steps of the same event and build run too, so only the
// files and keys these steps own are compared.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/bench/bench.h"

namespace {

// Path of the appliance's key/value settings file, which most cases seed in setUp and inspect in
// check.
constexpr const char* kInfo = "/etc/qorvinfo.conf";

// Builds one 8-byte record of the old block-list layout: the 4-byte value in host byte order, then
// the address octets one byte each. For example, OldRecord(3, {172, 16, 0, 1}) is the four bytes
// of 3 followed by 172, 16, 0 and 1.
std::string OldRecord(uint32_t value, std::initializer_list<int> ip) {
    std::string r(8, '\0');
    memcpy(r.data(), &value, 4);
    int i = 4;
    // Bytes 4 to 7 take the octets in the order given; fewer than four leave the rest zero.
    for (int b : ip) r[i++] = static_cast<char>(b);
    return r;
}
std::string NewRecord(uint32_t value, const std::string& text) {
    std::string r(44, '\0');
    memcpy(r.data(), &value, 4);
    memcpy(r.data() + 4, text.data(), text.size());
    return r;
}

// The lines of a key/value text that start with `key=`.
std::vector<std::string> KeyLines(const std::string& text, const std::string& key) {
    // Splits the text at each newline and keeps the lines that begin with the key followed by '='.
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        // A last line with no newline still counts, because end falls back to the text size.
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(pos, end - pos);
        // rfind with start 0 only matches at the very beginning of the line. So "telnet" never
        // matches a "runtelnet=..." line, and a bare "MTUValue" with no '=' is never returned.
        // Every matching line is kept, so a duplicated key shows up as several entries.
        if (line.rfind(key + "=", 0) == 0) lines.push_back(line);
        // Steps past the newline. When end was already the text size, pos passes it and the loop
        // stops.
        pos = end + 1;
    }
    return lines;
}

// One case of the full-program run: the step (a label for messages only), the event and build
// handed to the updater, the appliance preparation and the check of the result.
struct ProgramCase {
    const char* step;
    const char* event;
    // Written into the version file as the build the upgrade starts from, and expected back in the
    // updater's first log line.
    int build;
    // Runs after the version file is written and the settings file is ensured, so it may overwrite
    // either.
    std::function<void(const bench::FakeAppliance&)> setUp;
    // Receives the appliance after the run, plus the outcome with its log, for cases that look at
    // log lines of their own.
    std::function<void(const bench::FakeAppliance&, const bench::Outcome&)> check;
    const char* summary;  // a log line the step writes, or null
};

// Each case gets its own fresh appliance, so no case sees files left by another.
TEST(NetworkStepsProgram, EachStepWithItsBuildAndEvent) {
    BENCH_REQUIRE();
    using A = const bench::FakeAppliance&;
    using O = const bench::Outcome&;
    // Several builds have two cases or are followed by later builds' steps in the same run. The
    // expected values below are what remains after all of those steps, not after the named step
    // alone.
    const std::vector<ProgramCase> cases = {
        {"UpdateFTPPassivePortRange", "before_service_start", 659,
         [](A a) { a.WriteFile(kInfo, "ftplowport=\"55536\"\nftphighport=\"56000\"\n"); },
         [](A a, O) {
             // The low port is kept. The high port becomes low + 127 (55536 + 127 = 55663), so the
             // range is 128 ports, down from the seeded 465.
             const std::string info = a.ReadFile(kInfo);
             EXPECT_EQ(KeyLines(info, "ftphighport"), std::vector<std::string>{"ftphighport=\"55663\""});
             EXPECT_EQ(KeyLines(info, "ftplowport"), std::vector<std::string>{"ftplowport=\"55536\""});
         },
         "UpdateFTPPassivePortRange, err=0"},
        {"UpdateMTUKey", "before_network_start", 547,
         [](A a) { a.WriteFile(kInfo, "MTUValue=\"9000\"\neth0_mtu=\"1500\"\n"); },
         [](A a, O) {
             const std::string info = a.ReadFile(kInfo);
             // The seeded eth0_mtu of 1500 is replaced by MTUValue's 9000.
             EXPECT_EQ(KeyLines(info, "eth0_mtu"), std::vector<std::string>{"eth0_mtu=\"9000\""});
             // The old key must be gone altogether, not merely emptied.
             EXPECT_TRUE(KeyLines(info, "MTUValue").empty());
         },
         "UpdateMTUKey, err=0"},
        {"UpgradeBondMTUKey", "before_network_start", 865,
         [](A a) {
             // Before the network starts, the bond is only in the stored configuration.
             a.MakeDir("/sys/class/net/eth0");
             // Only the stored configuration names bond0 (mode 6). eth0 exists as an interface,
             // but no running bond directory does.
             a.WriteFile("/etc/sysconfig/network-scripts/ifcfg-bond0", "DEVICE=bond0\nBONDING_OPTS=\"mode=6\"\n");
             a.WriteFile(kInfo, "eth0_mtu=\"4074\"\n");
         },
         [](A a, O) {
             // bond0_mtu must copy eth0_mtu's 4074, even though no bond is running yet.
             EXPECT_EQ(KeyLines(a.ReadFile(kInfo), "bond0_mtu"), std::vector<std::string>{"bond0_mtu=\"4074\""});
         },
         "UpgradeBondMTUKey, err=0"},
        {"UpdateConvertFTPWriteOnly", "before_service_start", 867,
         [](A a) { a.WriteFile("/usr/qorv/etc/smb.conf", "[s]\n\tftp write only = yes\n\tpath = /s\n"); },
         [](A a, O) {
             // Later steps of other families (the administrators group) add [global] first.
             const std::string smb = a.ReadFile("/usr/qorv/etc/smb.conf");
             // Compares only from "[s]" onward, ignoring whatever other steps put in front of it.
             // If "[s]" were missing, find would give npos, substr would throw std::out_of_range,
             // and the uncaught exception would fail the test.
             EXPECT_EQ(smb.substr(smb.find("[s]")),
                       "[s]\n\tftp disable list=yes\n\tftp disable modify=yes\n\tftp disable download=yes\n"
                       "\tpath = /s\n");
         },
         "UpdateConvertFTPWriteOnly, err: 0"},
        {"UpdateRemoveALB", "before_service_start", 886,
         [](A a) {
             // The kernel's view: bond0 is running in balance-alb.
             a.WriteFile("/sys/class/net/bond0/bonding/mode", "balance-alb 6\n");
             a.WriteFile("/sys/class/net/bonding_masters", "bond0\n");
             // The stored bond uses DHCP and names its mode by word, not by number.
             a.WriteFile("/etc/sysconfig/network-scripts/ifcfg-bond0",
                         "DEVICE=bond0\nBOOTPROTO=dhcp\nBONDING_OPTS=\"mode=balance-alb\"\n");
             // eth0 is stored as bond0's member.
             a.WriteFile("/etc/sysconfig/network-scripts/ifcfg-eth0", "DEVICE=eth0\nMASTER=bond0\nSLAVE=yes\n");
         },
         [](A a, O o) {
             // The stored bond is gone; the running network is left alone.
             EXPECT_FALSE(a.Exists("/etc/sysconfig/network-scripts/ifcfg-bond0"));
             // eth0 loses MASTER and SLAVE and takes over the removed bond's BOOTPROTO=dhcp.
             EXPECT_EQ(a.ReadFile("/etc/sysconfig/network-scripts/ifcfg-eth0"), "DEVICE=eth0\nBOOTPROTO=dhcp\n");
             // The kernel's list of bonds must still read as it was seeded.
             EXPECT_EQ(a.ReadFile("/sys/class/net/bonding_masters"), "bond0\n");
             // The inner removal routine's own log line, in addition to the step's summary line
             // checked after check returns.
             EXPECT_TRUE(o.Logged("UPDTRemoveALB, err: 0")) << o.LogText();
         },
         "UpdateRemoveALB, err: 0"},
        {"UpdateConvertFTPBlockIP", "before_service_start", 886,
         [](A a) {
             // One FTP daemon entry and one ssh entry. Only the FTP address is expected to leave.
             a.WriteFile("/etc/hosts.deny", "proftpd: 10.0.0.9\nsshd: 10.0.0.8\n");
             a.WriteFile(kInfo, "ftpipautodeny=\"yes\"\n");
         },
         [](A a, O) {
             // The sshd line survives alone.
             EXPECT_EQ(a.ReadFile("/etc/hosts.deny"), "sshd: 10.0.0.8\n");
             const std::string info = a.ReadFile(kInfo);
             EXPECT_TRUE(KeyLines(info, "ftpipautodeny").empty());
             // With auto deny on, the conversion writes the auto-block settings, of which this
             // checks the attempt count.
             EXPECT_EQ(KeyLines(info, "autoblock_attempts"), std::vector<std::string>{"autoblock_attempts=\"5\""});
             // The conversion of build 1213 follows in the same run: one new record.
             const std::string list = a.ReadFile("/etc/qorvIPs.deny");
             ASSERT_EQ(list.size(), 44u);
             // substr(4) skips each record's 4-byte value and compares only the address text and
             // its zero padding.
             EXPECT_EQ(list.substr(4), NewRecord(0, "10.0.0.9").substr(4));
         },
         "UpdateConvertFTPBlockIP, err: 0"},
        {"UpdateAddRunTelnetInQorvinfo", "before_service_start", 1074,
         [](A a) {
             // The commented line has a tab after "#telnet". The active line starts with a blank.
             a.WriteFile("/etc/inetd.conf", "#telnet\tstream tcp\n telnet stream tcp\n");
             a.WriteFile(kInfo, "telnet=\"1\"\n");
         },
         [](A a, O) {
             // The commented line is dropped. The indented active line is kept, which is why
             // runtelnet becomes "yes".
             EXPECT_EQ(a.ReadFile("/etc/inetd.conf"), " telnet stream tcp\n");
             const std::string info = a.ReadFile(kInfo);
             // KeyLines matches only lines starting with "telnet=", so this checks that the old
             // key is gone without being confused by runtelnet.
             EXPECT_TRUE(KeyLines(info, "telnet").empty());
             EXPECT_EQ(KeyLines(info, "runtelnet"), std::vector<std::string>{"runtelnet=\"yes\""});
         },
         "UpdateAddRunTelnetInQorvinfo, err: 0"},
        {"UpdateIPsdenyforIPv6", "before_service_start", 1213,
         [](A a) {
             // Two old 8-byte records and four stray bytes, 20 bytes in all.
             a.WriteFile("/etc/qorvIPs.deny", OldRecord(3, {172, 16, 0, 1}) + OldRecord(4, {8, 8, 4, 4}) + "xxxx");
             a.WriteFile("/tmp/login_fail.list", OldRecord(1, {1, 2, 3, 4}));
         },
         [](A a, O) {
             // 88 bytes: both records in the new layout, values kept, with the four stray bytes
             // dropped.
             EXPECT_EQ(a.ReadFile("/etc/qorvIPs.deny"), NewRecord(3, "172.16.0.1") + NewRecord(4, "8.8.4.4"));
             // The login failure list is converted in the same step and the same way.
             EXPECT_EQ(a.ReadFile("/tmp/login_fail.list"), NewRecord(1, "1.2.3.4"));
         },
         "UpdateIPsdenyforIPv6, err = 0"},
        {"UpdateSNMPConfigforIPv6", "before_service_start", 1239,
         [](A a) { a.WriteFile("/usr/qorv/etc/snmpd.conf", "rocommunity public\n"); },
         [](A a, O) {
             // Build 2532's step follows and, with SNMP off, replaces the file.
             EXPECT_EQ(a.ReadFile("/usr/qorv/etc/snmpd.conf"), "rocommunity wexl localhost\n");
         },
         "UpdateSNMPConfigforIPv6, err=0"},
        {"UpdateSNMPConfigforIPv6 with SNMP on", "before_service_start", 1239,
         [](A a) {
             // No final newline. The expected text shows one added after the first line.
             a.WriteFile("/usr/qorv/etc/snmpd.conf", "rocommunity public");
             a.WriteFile(kInfo, "runsnmpd=\"yes\"\n");
         },
         [](A a, O) {
             // With SNMP on, the IPv6 line is added and the 2532 step appends the local line
             // instead of replacing the file.
             EXPECT_EQ(a.ReadFile("/usr/qorv/etc/snmpd.conf"),
                       "rocommunity public\nrocommunity6 public\nrocommunity wexl localhost\n");
         },
         "UpdateSNMPConfigforIPv6, err=0"},
        {"UpdateFirewallConf", "before_service_start", 1525,
         [](A a) {
             // A bond0 is stored (mode 4), so eth0.conf is expected to become bond0.conf.
             a.WriteFile("/etc/sysconfig/network-scripts/ifcfg-bond0", "DEVICE=bond0\nBONDING_OPTS=\"mode=4\"\n");
             a.WriteFile("/etc/firewall/pppoe.conf", "p\n");
             a.WriteFile("/etc/firewall/eth0.conf", "e\n");
         },
         [](A a, O) {
             // Build 1891 renames ppp0.conf back in the same run.
             EXPECT_EQ(a.ReadFile("/etc/firewall/pppoe.conf"), "p\n");
             // pppoe.conf was renamed to ppp0.conf and then back, so ppp0.conf must not be left
             // over.
             EXPECT_FALSE(a.Exists("/etc/firewall/ppp0.conf"));
             // The eth0 rules now live under bond0's name, with their content unchanged.
             EXPECT_EQ(a.ReadFile("/etc/firewall/bond0.conf"), "e\n");
             EXPECT_FALSE(a.Exists("/etc/firewall/eth0.conf"));
         },
         "update config for version: 1525"},
        {"UpdateFirewallPPPoEConf", "before_service_start", 1891,
         [](A a) { a.WriteFile("/etc/firewall/ppp0.conf", "rules\n"); },
         [](A a, O) {
             // Only ppp0.conf was seeded; it ends under the pppoe name.
             EXPECT_EQ(a.ReadFile("/etc/firewall/pppoe.conf"), "rules\n");
             EXPECT_FALSE(a.Exists("/etc/firewall/ppp0.conf"));
         },
         "update config for version: 1891"},
        {"UpdateUPnPRouterType", "before_service_start", 2157,
         [](A a) {
             // Port mapping on, which the step needs before it touches the router file.
             a.WriteFile(kInfo, "runupnpportmapping=\"yes\"\n");
             // A section named after the gateway address, holding the value to be changed.
             a.WriteFile("/etc/portforward/router.conf", "[192.168.0.1]\nrouter_type=igd\n");
             a.AddTool("/sbin/route", "echo '0.0.0.0         192.168.0.1     0.0.0.0         UG    0 0 0 eth0'");
         },
         [](A a, O) {
             // Only router_type in the gateway's section changes.
             EXPECT_EQ(a.ReadFile("/etc/portforward/router.conf"), "[192.168.0.1]\nrouter_type=upnp\n");
         },
         "update config for version: 2157"},
        {"UpdateSNMPLocalCommunity", "before_service_start", 2532,
         [](A a) {
             a.WriteFile("/usr/qorv/etc/snmpd.conf", "rocommunity public\n");
             a.WriteFile(kInfo, "runsnmpd=\"yes\"\n");
         },
         [](A a, O) {
             // Running SNMP keeps the file and appends the local line once.
             EXPECT_EQ(a.ReadFile("/usr/qorv/etc/snmpd.conf"), "rocommunity public\nrocommunity wexl localhost\n");
         },
         "update config for version: 2532"},
        {"UpdateDomainDNS", "before_service_start", 2615,
         [](A a) { a.WriteFile(kInfo, "domain_dns=\"10.1.1.1\"\n"); },
         [](A a, O) {
             // The nameserver line takes the old value, separated by a tab.
             EXPECT_EQ(a.ReadFile("/etc/resolv.conf.static"), "nameserver\t10.1.1.1\n");
             const std::string info = a.ReadFile(kInfo);
             EXPECT_TRUE(KeyLines(info, "domain_dns").empty());
             // dns_mode is set to static, in place of the removed domain_dns.
             EXPECT_EQ(KeyLines(info, "dns_mode"), std::vector<std::string>{"dns_mode=\"static\""});
         },
         "update config for version: 2615"},
    };
    // Fresh appliance for every case.
    for (const auto& c : cases) {
        bench::FakeAppliance a;
        // The version file names the build being upgraded from. For example, build 659 writes
        // buildnumber="659".
        a.WriteFile("/etc/VERSION.old", "buildnumber=\"" + std::to_string(c.build) + "\"\n");
        // Creates an empty settings file only if none exists, before setUp, which may then replace
        // it.
        if (!a.Exists(kInfo)) a.WriteFile(kInfo, "");
        c.setUp(a);
        // "-c" selects the event and "-p" the version file to read the old build from.
        const auto o = a.Run({"-c", c.event, "-p", "/etc/VERSION.old"});
        // An ASSERT failure here returns from the whole test body, so the remaining cases do not
        // run.
        ASSERT_TRUE(o.exited) << c.step;
        // The updater's first log line must echo both the build read from the version file and the
        // event.
        EXPECT_TRUE(o.Logged("Original version number before upgrade: " + std::to_string(c.build) +
                             ", event: " + c.event))
            << c.step << "\n" << o.LogText();
        c.check(a, o);
        // A null summary skips the log check.
        if (c.summary != nullptr) {
            EXPECT_TRUE(o.Logged(c.summary)) << c.step << "\n" << o.LogText();
        }
    }
}

}  // namespace
