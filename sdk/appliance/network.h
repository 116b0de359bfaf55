// Network services: the interfaces the kernel has, link aggregation (bonding)
// as the network start-up configures it, the default gateway, address checks
// and the static DNS server.
//
// Interfaces are read from the running kernel's network folders,
// "/sys/class/net/<name>/". Link aggregation is read from and written to the
// stored interface files the network start script reads at every boot,
// "/etc/sysconfig/network-scripts/ifcfg-<name>" (lines "KEY=value"), not
// from the live interfaces, which may not exist yet before the network
// starts and which an update run must not tear down:
//   - a bonded interface is one whose file has the key "BONDING_OPTS"; the
//     word "mode=<m>" of its value gives the mode, <m> the kernel's mode
//     name ("balance-alb") or number ("6");
//   - its members are the interfaces whose files have "MASTER=<bond>"
//     (with "SLAVE=yes").
#pragma once

#include <cstddef>

// Kinds of interfaces for QLIBNetGetInterfaceInfo.
inline constexpr int NET_IF_KIND_ALL = 0;       // every interface but the loopback "lo"
inline constexpr int NET_IF_KIND_ETHERNET = 1;  // the Ethernet ports: names starting "eth"
inline constexpr int NET_IF_KIND_BOND = 2;      // the bonded interfaces (with a "bonding" folder)

struct QLIBNetIfInfo {
    char szName[16];  // the kernel's interface name
    int kind;         // NET_IF_KIND_BOND (stored as bonded), NET_IF_KIND_ETHERNET, or NET_IF_KIND_ALL
};

// Fills `pInfo` with up to `nMax` interfaces of `kind`, in name order, and
// returns how many there are (possibly more than `nMax`), or -1 (ERR_OPEN when
// /sys/class/net cannot be listed, ERR_BAD_PARAMETERS). The bonded
// interfaces are those of the stored configuration (none when its folder
// does not exist), whether the kernel has them yet or not.
int QLIBNetGetInterfaceInfo(QLIBNetIfInfo* pInfo, int nMax, int kind);

// Aggregation modes as the appliance numbers them.
inline constexpr int NET_LINKAGGR_NONE = 0;          // no aggregation: remove the bond
inline constexpr int NET_LINKAGGR_FAILOVER = 1;      // kernel "active-backup"
inline constexpr int NET_LINKAGGR_ALB = 2;           // kernel "balance-alb"
inline constexpr int NET_LINKAGGR_8023AD = 3;        // kernel "802.3ad"
inline constexpr int NET_LINKAGGR_TLB = 4;           // kernel "balance-tlb"
inline constexpr int NET_LINKAGGR_ROUND_ROBIN = 5;   // kernel "balance-rr"
inline constexpr int NET_LINKAGGR_XOR = 6;           // kernel "balance-xor"
inline constexpr int NET_LINKAGGR_BROADCAST = 7;     // kernel "broadcast"

struct NetLinkAggr {
    char szName[16];     // the bonded interface, e.g. "bond0"
    int mode;            // NET_LINKAGGR_*
    char szSlaves[256];  // member interfaces separated by blanks, as the kernel lists them
};

// Reads the stored aggregation of `szIfName` into `pAggr`: 0, or -1
// (ERR_NOT_FOUND when the interface is not bonded, ERR_READ when its mode
// cannot be read or is unknown, ERR_BAD_PARAMETERS).
int NetLinkAggrGet(const char* szIfName, NetLinkAggr* pAggr);
// Stores `pAggr` for the next start of the network. Mode NET_LINKAGGR_NONE
// removes the bond: its members lose "MASTER" and "SLAVE", the first member
// (in name order) takes the bond's settings (every line but "DEVICE",
// "TYPE" and "BONDING_OPTS", in place of its own lines of those keys), and
// the bond's file goes, in that order, so that a run cut anywhere and run
// again ends the same. A bond without its file is nothing to remove. Any
// other mode is written as the kernel's mode name in "BONDING_OPTS", its
// other words kept. 0, or -1 (ERR_NOT_FOUND for a mode other than NONE on an
// interface that is not bonded, ERR_BAD_PARAMETERS for an unknown mode or a
// name that is not a plain name, the rewrite's codes).
int NetLinkAggrSet(const NetLinkAggr* pAggr);
// 1 when some interface is stored as bonded, else 0.
int NetIsBonding();

// The default gateway, as "/sbin/route -n" reports it (the first route to
// 0.0.0.0 with genmask 0.0.0.0 and flag G), into `szGateway` of `cbGateway`
// bytes (16 holds any IPv4 address). 0, or -1 (ERR_CHILD when the tool cannot
// be run or fails, ERR_NOT_FOUND without a default route, ERR_BUFFER_TOO_SMALL).
int NetDefaultGatewayGet(char* szGateway, size_t cbGateway);
// 1 when `szText` is an IPv4 address in dotted form (four decimal parts), else 0.
int NetIsIpAddr(const char* szText);

inline constexpr const char* NET_RESOLV_STATIC_FILE = "/etc/resolv.conf.static";
// Makes /etc/resolv.conf.static hold the one line "nameserver\t<address>\n"
// (through a temporary file; a new file gets mode 0644) and switches the DNS
// mode to static: "dns_mode" of /etc/qorvinfo.conf becomes "static". 0, or -1
// (ERR_BAD_PARAMETERS for an empty address or one with blanks or control
// characters, which would not read back as one server; the rewrite's codes).
int NetDnsSet(const char* szAddress);
