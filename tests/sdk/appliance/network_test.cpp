// The network services: interface kinds from the kernel's network folders,
// link aggregation records, the default gateway and address checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/errors.h"
#include "sdk/appliance/network.h"
#include "tests/bench/bench.h"

namespace {

// Tests the network services of the appliance SDK: dotted-IPv4 checking, listing interfaces by
// kind from /sys/class/net and the stored ifcfg files, and reading and rewriting bonding settings
// in those start-up files. It also covers finding the default gateway in the output of a fake
// /sbin/route and replacing the static DNS file. Apart from the pure address check, each test
// seeds files or tools in a bench::FakeAppliance and runs the service through Call. Failures
// inside the call come back as distinct numbers.
TEST(NetService, IsIpAddrTakesOnlyDottedIPv4) {
    struct Case {
        const char* text;
        int expected;
    };
    // Only four decimal parts of 0 to 255 with nothing else pass. A part over 255, three or five
    // parts, any space or trailing newline, letters and IPv6 all give 0.
    const std::vector<Case> cases = {
        {"192.168.1.1", 1}, {"0.0.0.0", 1},      {"255.255.255.255", 1}, {"256.1.1.1", 0}, {"1.2.3", 0},
        {"1.2.3.4.5", 0},   {" 1.2.3.4", 0},     {"1.2.3.4 ", 0},        {"::1", 0},       {"", 0},
        {"a.b.c.d", 0},     {"1.2.3.4\n", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(NetIsIpAddr(c.text), c.expected) << c.text;
    EXPECT_EQ(NetIsIpAddr(nullptr), 0);
}

TEST(NetService, InterfacesByKindInNameOrder) {
    BENCH_REQUIRE();
    bench::FakeAppliance a;
    for (const char* name : {"lo", "eth1", "eth0", "bond1", "bond0", "wlan0"}) a.MakeDir(std::string("/sys/class/net/") + name);
    // Bonds are those stored for the network start-up, running or not yet.
    a.WriteFile("/etc/sysconfig/network-scripts/ifcfg-bond0", "DEVICE=bond0\nBONDING_OPTS=\"mode=6\"\n");
    a.WriteFile("/etc/sysconfig/network-scripts/ifcfg-bond1", "DEVICE=bond1\nBONDING_OPTS=\"mode=1\"\n");
    a.WriteFile("/etc/sysconfig/network-scripts/ifcfg-eth0", "DEVICE=eth0\nMASTER=bond0\nSLAVE=yes\n");
    const auto o = a.Call([] {
        QLIBNetIfInfo ifs[8];
        // Worked counts over the six folders: the first kind counts 5, and its first four in name
        // order are bond0, bond1, eth0 and eth1. The second lists eth0 and eth1, eth0 included
        // although it is a bond slave. The third lists the two bonds named by the ifcfg files.
        const std::string expected[][4] = {{"bond0", "bond1", "eth0", "eth1"}, {"eth0", "eth1"}, {"bond0", "bond1"}};
        const int counts[] = {5, 2, 2};
        for (int kind = 0; kind < 3; ++kind) {
            const int n = QLIBNetGetInterfaceInfo(ifs, 8, kind);
            if (n != counts[kind]) return 10 + kind;
            for (int i = 0; i < n && i < 4; ++i) {
                if (!expected[kind][i].empty() && expected[kind][i] != ifs[i].szName) return 20 + kind;
            }
        }
        // Only the first one fits, but all are counted.
        if (QLIBNetGetInterfaceInfo(ifs, 1, NET_IF_KIND_BOND) != 2 || std::string(ifs[0].szName) != "bond0") return 30;
        if (ifs[0].kind != NET_IF_KIND_BOND) return 31;
        if (NetIsBonding() != 1) return 32;
        // A kind outside the known ones fails with ERR_BAD_PARAMETERS.
        if (QLIBNetGetInterfaceInfo(ifs, 8, 7) != -1 || QLIBCErrGet() != ERR_BAD_PARAMETERS) return 33;
        return 0;
    });
    EXPECT_EQ(o.value, 0) << o.LogText();

    bench::FakeAppliance bare;
    // Without /sys/class/net, the listing fails with ERR_OPEN and NetIsBonding reports 0.
    const auto none = bare.Call([] {
        QLIBNetIfInfo ifs[2];
        return QLIBNetGetInterfaceInfo(ifs, 2, NET_IF_KIND_ALL) == -1 && QLIBCErrGet() == ERR_OPEN && NetIsBonding() == 0
                   ? 0
                   : 1;
    });
    EXPECT_EQ(none.value, 0);
}

// Link aggregation is read from and stored in the interface files the
// network start-up reads; the running kernel's bonding is left alone.
TEST(NetService, LinkAggrReadsAndStoresTheStartUpsBonding) {
    BENCH_REQUIRE();
    bench::FakeAppliance a;
    const std::string scripts = "/etc/sysconfig/network-scripts/";
    a.WriteFile(scripts + "ifcfg-bond0", "DEVICE=bond0\nBONDING_OPTS=\"miimon=100 mode=802.3ad\"\nIPADDR=10.0.0.2\n");
    a.WriteFile(scripts + "ifcfg-eth1", "DEVICE=eth1\nMASTER=bond0\nSLAVE=yes\n");
    a.WriteFile(scripts + "ifcfg-eth0", "DEVICE=eth0\nMASTER=\"bond0\"\nSLAVE=yes\n");
    a.WriteFile(scripts + "ifcfg-eth2", "DEVICE=eth2\nBOOTPROTO=dhcp\n");
    a.WriteFile(scripts + "ifcfg-bond1", "DEVICE=bond1\nBONDING_OPTS=\"mode=whatever\"\n");
    a.WriteFile("/sys/class/net/bonding_masters", "bond0\n");
    const auto o = a.Call([] {
        NetLinkAggr aggr {};
        if (NetLinkAggrGet("bond0", &aggr) != 0) return 1;
        // eth1's file is written before eth0's and eth0 quotes its MASTER value, yet the slaves
        // come back as "eth0 eth1".
        if (aggr.mode != NET_LINKAGGR_8023AD || std::string(aggr.szSlaves) != "eth0 eth1") return 2;
        // Setting failover rewrites only BONDING_OPTS in ifcfg-bond0, with the mode first as
        // active-backup and miimon=100 kept after it; the other lines stay.
        aggr.mode = NET_LINKAGGR_FAILOVER;
        if (NetLinkAggrSet(&aggr) != 0) return 3;
        if (NetLinkAggrGet("bond0", &aggr) != 0 || aggr.mode != NET_LINKAGGR_FAILOVER) return 4;
        // A plain interface gives ERR_NOT_FOUND, a name with path parts gives ERR_BAD_PARAMETERS,
        // and bond1, whose mode text is unknown, gives ERR_READ.
        if (NetLinkAggrGet("eth0", &aggr) != -1 || QLIBCErrGet() != ERR_NOT_FOUND) return 5;
        if (NetLinkAggrGet("../../x", &aggr) != -1 || QLIBCErrGet() != ERR_BAD_PARAMETERS) return 6;
        if (NetLinkAggrGet("bond1", &aggr) != -1 || QLIBCErrGet() != ERR_READ) return 7;
        NetLinkAggr bad {};
        snprintf(bad.szName, sizeof bad.szName, "%s", "bond0");
        // A mode value outside the known ones is refused with ERR_BAD_PARAMETERS.
        bad.mode = 42;
        if (NetLinkAggrSet(&bad) != -1 || QLIBCErrGet() != ERR_BAD_PARAMETERS) return 8;
        return 0;
    });
    EXPECT_EQ(o.value, 0) << o.LogText();
    EXPECT_EQ(a.ReadFile(scripts + "ifcfg-bond0"),
              "DEVICE=bond0\nBONDING_OPTS=\"mode=active-backup miimon=100\"\nIPADDR=10.0.0.2\n");
    // The kernel's bonding_masters file is left unchanged.
    EXPECT_EQ(a.ReadFile("/sys/class/net/bonding_masters"), "bond0\n");
}

TEST(NetService, DefaultGatewayFromTheRouteTool) {
    BENCH_REQUIRE();
    struct Case {
        const char* what;
        std::string body;  // the fake route tool's script
        size_t size;
        int result;
        const char* gateway;
        int32_t error;
    };
    const std::string table =
        "echo 'Kernel IP routing table'\n"
        "echo 'Destination     Gateway         Genmask         Flags Metric Ref    Use Iface'\n"
        "echo '0.0.0.0         0.0.0.0         0.0.0.0         U     0      0        0 ppp0'\n"
        "echo '0.0.0.0         10.1.1.254      0.0.0.0         UG    0      0        0 eth0'\n";
    const std::vector<Case> cases = {
        {"first gateway route", table, 16, 0, "10.1.1.254", 0},
        {"buffer too small", table, 10, -1, nullptr, ERR_BUFFER_TOO_SMALL},
        {"no default route", "echo 'Kernel IP routing table'", 16, -1, nullptr, ERR_NOT_FOUND},
        {"tool fails", table + "exit 3", 16, -1, nullptr, ERR_CHILD},
    };
    for (const auto& c : cases) {
        bench::FakeAppliance a;
        a.AddTool("/sbin/route", c.body);
        const auto o = a.Call([&] {
            char gw[16] = "unchanged";
            const int r = NetDefaultGatewayGet(gw, c.size);
            if (r != c.result) return 1;
            if (c.gateway != nullptr && std::string(gw) != c.gateway) return 2;
            if (c.gateway == nullptr && QLIBCErrGet() != c.error) return 3;
            return 0;
        });
        EXPECT_EQ(o.value, 0) << c.what << "\n" << o.LogText();
        // Each case runs the tool exactly once, with -n.
        EXPECT_EQ(a.ToolCalls(), std::vector<std::string>{"/sbin/route -n"}) << c.what;
    }
}

TEST(NetService, DnsSetReplacesTheStaticFile) {
    BENCH_REQUIRE();
    bench::FakeAppliance a;
    a.WriteFile("/etc/resolv.conf.static", "nameserver\t1.1.1.1\nnameserver\t2.2.2.2\n", 0600);
    a.WriteFile("/etc/qorvinfo.conf", "dns_mode=\"dhcp\"\n");
    const auto o = a.Call([] { return NetDnsSet("fe80::1"); });
    EXPECT_EQ(o.value, 0) << o.LogText();
    // The whole file is replaced by one tab-separated nameserver line, IPv6 is accepted, and
    // dns_mode turns static.
    EXPECT_EQ(a.ReadFile("/etc/resolv.conf.static"), "nameserver\tfe80::1\n");
    EXPECT_EQ(a.ReadFile("/etc/qorvinfo.conf"), "dns_mode=\"static\"\n");
    // A value with a line break is refused, and the file stays as the last good write left it.
    const auto bad = a.Call([] { return NetDnsSet("1.2.3.4\nnameserver evil"); });
    EXPECT_EQ(bad.value, -1);
    EXPECT_EQ(a.ReadFile("/etc/resolv.conf.static"), "nameserver\tfe80::1\n");
}

}  // namespace
