// Network services over the kernel's network folders, the stored interface
// files, the route tool and the static DNS file.
#include "sdk/appliance/network.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "core/handles.h"
#include "core/keyvalue.h"
#include "core/lines.h"
#include "core/log.h"
#include "core/rewrite.h"
#include "core/settings.h"
#include "core/shell.h"

namespace {

constexpr const char* kNetDir = "/sys/class/net/";
constexpr const char* kScriptsDir = "/etc/sysconfig/network-scripts/";
constexpr std::string_view kScriptPrefix = "ifcfg-";

// Interface names go into paths: only plain names that fit the kernel's limit.
bool IsPlainIfName(std::string_view name) {
    // The bound leaves room for the terminator in szName, and since only letters, digits and . _ -
    // @ : are accepted, no name can carry a slash into the paths it is joined to.
    if (name.empty() || name.size() >= sizeof(QLIBNetIfInfo::szName) || name == "." || name == "..") return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-' || c == '@' || c == ':';
    });
}

bool IsDirectory(const std::string& path) {
    struct stat st {};
    // stat follows links, so a link to a directory, which is how /sys/class/net lists interfaces,
    // counts as one.
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}


struct ModeName {
    int mode;
    const char* kernel;
    const char* number;  // the kernel's number of the mode
};
// Each bonding mode with both forms the kernel accepts for mode=, so a stored value is recognized
// either by its name or by its number.
constexpr std::array<ModeName, 7> kModes = {{
    {NET_LINKAGGR_FAILOVER, "active-backup", "1"},
    {NET_LINKAGGR_ALB, "balance-alb", "6"},
    {NET_LINKAGGR_8023AD, "802.3ad", "4"},
    {NET_LINKAGGR_TLB, "balance-tlb", "5"},
    {NET_LINKAGGR_ROUND_ROBIN, "balance-rr", "0"},
    {NET_LINKAGGR_XOR, "balance-xor", "2"},
    {NET_LINKAGGR_BROADCAST, "broadcast", "3"},
}};

// Splits on spaces, tabs and line ends, dropping empty words: " mode=1  miimon=100\n" gives two
// words.
std::vector<std::string_view> Words(std::string_view line) {
    std::vector<std::string_view> words;
    size_t pos = 0;
    while (pos < line.size()) {
        const size_t start = line.find_first_not_of(" \t\r\n", pos);
        if (start == std::string_view::npos) break;
        size_t end = line.find_first_of(" \t\r\n", start);
        if (end == std::string_view::npos) end = line.size();
        words.push_back(line.substr(start, end - start));
        pos = end;
    }
    return words;
}

std::string ScriptPath(std::string_view name) { return kScriptsDir + std::string(kScriptPrefix) + std::string(name); }

// The lines of an interface file, each with its line end; false when the
// file cannot be read (a missing one included).
bool ReadScript(std::string_view name, std::vector<std::string>& lines) {
    const QLIBCFilePtr in(QLIBCFileOpenRead(ScriptPath(name).c_str()));
    if (!in) return false;
    QLIBCLineReader reader(in.get());
    std::string_view line;
    while (reader.Next(line)) lines.emplace_back(line);
    // Lines read before a read error stay in lines, but the false result tells callers not to use
    // them.
    return reader.Complete();
}

// The key of a "KEY=value" line ("" for a comment or any other line).
std::string_view KeyOf(std::string_view line) {
    const size_t eq = line.find('=');
    // A line with leading spaces keeps them in its key, so " IPADDR=x" does not match IPADDR.
    if (line.empty() || line[0] == '#' || eq == std::string_view::npos) return {};
    return line.substr(0, eq);
}

// The value of `key` in `lines`, without its line end and quotes; false when absent.
bool ValueOf(const std::vector<std::string>& lines, std::string_view key, std::string& value) {
    for (const std::string& line : lines) {
        if (KeyOf(line) != key) continue;
        // The key matched everything up to the =, so the value starts just past it.
        std::string_view v = std::string_view(line).substr(key.size() + 1);
        while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.remove_suffix(1);
        // Only a matching pair of quotes is taken off: BONDING_OPTS="mode=1 miimon=100" gives
        // mode=1 miimon=100, while a lone leading quote stays.
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
            v = v.substr(1, v.size() - 2);
        }
        value = v;
        return true;
    }
    return false;
}

bool IsStoredBond(std::string_view name) {
    std::vector<std::string> lines;
    std::string opts;
    // Having a BONDING_OPTS line at all, even an empty one, makes a stored file a bond.
    return ReadScript(name, lines) && ValueOf(lines, "BONDING_OPTS", opts);
}

int KindOf(const std::string& name) {
    // The bond test comes first, so a stored bond named like eth1 counts as a bond;
    // NET_IF_KIND_ALL here marks an interface of neither kind.
    if (IsStoredBond(name)) return NET_IF_KIND_BOND;
    if (name.starts_with("eth")) return NET_IF_KIND_ETHERNET;
    return NET_IF_KIND_ALL;
}

// The interfaces that have a file, in name order.
std::vector<std::string> StoredInterfaces() {
    std::vector<std::string> names;
    const QLIBCDirPtr dir(opendir(kScriptsDir));
    if (!dir) return names;
    while (const dirent* entry = readdir(dir.get())) {
        const std::string_view file = entry->d_name;
        // A file named just ifcfg-, or with a name that is not plain, is skipped; a missing
        // directory gives an empty list.
        if (!file.starts_with(kScriptPrefix) || !IsPlainIfName(file.substr(kScriptPrefix.size()))) continue;
        names.emplace_back(file.substr(kScriptPrefix.size()));
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The members of the stored bond `bond`, in name order.
std::vector<std::string> MembersOf(std::string_view bond) {
    std::vector<std::string> members;
    for (const std::string& name : StoredInterfaces()) {
        std::vector<std::string> lines;
        std::string master;
        // A member is any stored interface whose MASTER value, with its quotes removed, equals the
        // bond's name exactly.
        if (ReadScript(name, lines) && ValueOf(lines, "MASTER", master) && master == bond) members.push_back(name);
    }
    return members;
}

bool IsMemberKey(std::string_view key) { return key == "MASTER" || key == "SLAVE"; }
bool IsBondOnlyKey(std::string_view key) { return key == "DEVICE" || key == "TYPE" || key == "BONDING_OPTS"; }

// The stored bond `bond` (with its file's `bondLines`) taken apart: the
// members first, the first member taking the bond's settings last of them,
// then the bond's file. A cut before the end leaves the file of the bond and
// the members not yet done, which the next run finishes alike.
int RemoveStoredBond(const std::string& bond, const std::vector<std::string>& bondLines) {
    const std::vector<std::string> members = MembersOf(bond);
    // Members after the first only lose their MASTER and SLAVE lines and keep everything else.
    for (size_t i = 1; i < members.size(); ++i) {
        const std::string path = ScriptPath(members[i]);
        if (QLIBCFileDropLines(path.c_str(), [](std::string_view line) { return IsMemberKey(KeyOf(line)); }) < 0) {
            return -1;
        }
    }
    if (!members.empty()) {
        std::vector<std::string> own;
        if (!ReadScript(members[0], own)) {
            QLIBC_ERR_SET(ERR_READ);
            return -1;
        }
        std::string content;
        const auto add = [&content](const std::string& line) {
            content += line;
            // A last line read without its line end gets one, so the next line added starts on its
            // own.
            if (line.back() != '\n') content += '\n';
        };
        for (const std::string& line : own) {
            const std::string_view key = KeyOf(line);
            std::string ignored;
            // The first member keeps its own lines except the member keys and any key the bond's
            // file also sets, so the bond's value wins.
            if (IsMemberKey(key) || (!key.empty() && !IsBondOnlyKey(key) && ValueOf(bondLines, key, ignored))) continue;
            add(line);
        }
        for (const std::string& line : bondLines) {
            const std::string_view key = KeyOf(line);
            if (!IsBondOnlyKey(key) && !IsMemberKey(key)) add(line);
        }
        if (QLIBCFileReplace(ScriptPath(members[0]).c_str(), content) != 0) return -1;
    }
    // An already removed bond file is not an error, so a rerun after an earlier cut completes.
    if (unlink(ScriptPath(bond).c_str()) != 0 && errno != ENOENT) {
        QLOG(LOG_ERR, "Failed to remove %s, errno=%m", ScriptPath(bond).c_str());
        QLIBC_ERR_SET(ERR_WRITE);
        return -1;
    }
    return 0;
}

}  // namespace

int QLIBNetGetInterfaceInfo(QLIBNetIfInfo* pInfo, int nMax, int kind) {
    QLIBC_CHECK_ARG(nMax >= 0 && (pInfo != nullptr || nMax == 0), -1);
    QLIBC_CHECK_ARG(kind == NET_IF_KIND_ALL || kind == NET_IF_KIND_ETHERNET || kind == NET_IF_KIND_BOND, -1);
    std::vector<std::string> names;
    // Bonds are taken from the stored files, not the kernel's list, so a bond that is not up still
    // appears.
    if (kind == NET_IF_KIND_BOND) {
        for (const std::string& name : StoredInterfaces()) {
            if (IsStoredBond(name)) names.push_back(name);
        }
    } else {
        const QLIBCDirPtr dir(opendir(kNetDir));
        if (!dir) {
            QLOG(LOG_ERR, "Failed to open %s, errno=%d/%m", kNetDir, errno);
            QLIBC_ERR_SET(ERR_OPEN);
            return -1;
        }
        while (const dirent* entry = readdir(dir.get())) {
            const std::string name = entry->d_name;
            // The loopback interface and entries that are not plain names or directories are
            // skipped.
            if (name == "lo" || !IsPlainIfName(name) || !IsDirectory(kNetDir + name)) continue;
            if (kind != NET_IF_KIND_ALL && KindOf(name) != kind) continue;
            names.push_back(name);
        }
        std::sort(names.begin(), names.end());
    }
    // At most nMax records are filled, but the count of all matching names is returned: five names
    // with nMax 3 fill three records and return 5, and nMax 0 only counts.
    for (int i = 0; i < nMax && i < static_cast<int>(names.size()); ++i) {
        QLIBNetIfInfo& info = pInfo[i];
        info = QLIBNetIfInfo {};
        snprintf(info.szName, sizeof info.szName, "%s", names[i].c_str());
        info.kind = KindOf(names[i]);
    }
    return static_cast<int>(names.size());
}

int NetLinkAggrGet(const char* szIfName, NetLinkAggr* pAggr) {
    QLIBC_CHECK_PTR(szIfName, -1);
    QLIBC_CHECK_PTR(pAggr, -1);
    QLIBC_CHECK_ARG(IsPlainIfName(szIfName), -1);
    std::vector<std::string> lines;
    std::string opts;
    if (!ReadScript(szIfName, lines) || !ValueOf(lines, "BONDING_OPTS", opts)) {
        QLIBC_ERR_SET(ERR_NOT_FOUND);
        return -1;
    }
    const ModeName* known = nullptr;
    for (const auto word : Words(opts)) {
        if (!word.starts_with("mode=")) continue;
        const std::string_view m = word.substr(5);
        for (const ModeName& mode : kModes) {
            // There is no break, so each mode= word is checked and the last recognized one
            // decides; "mode=4 miimon=100" gives NET_LINKAGGR_8023AD.
            if (m == mode.kernel || m == mode.number) known = &mode;
        }
    }
    if (known == nullptr) {
        QLOG(LOG_ERR, "Unknown bonding mode [%s] of %s", opts.c_str(), szIfName);
        QLIBC_ERR_SET(ERR_READ);
        return -1;
    }
    std::string slaves;
    // Members are joined by single spaces; snprintf cuts the list to fit szSlaves.
    for (const std::string& member : MembersOf(szIfName)) slaves += (slaves.empty() ? "" : " ") + member;
    *pAggr = NetLinkAggr {};
    snprintf(pAggr->szName, sizeof pAggr->szName, "%s", szIfName);
    pAggr->mode = known->mode;
    snprintf(pAggr->szSlaves, sizeof pAggr->szSlaves, "%s", slaves.c_str());
    return 0;
}

int NetLinkAggrSet(const NetLinkAggr* pAggr) {
    QLIBC_CHECK_PTR(pAggr, -1);
    // strnlen keeps the read inside szName when the caller left it unterminated.
    const std::string name(pAggr->szName, strnlen(pAggr->szName, sizeof pAggr->szName));
    QLIBC_CHECK_ARG(IsPlainIfName(name), -1);
    const auto known =
        std::find_if(kModes.begin(), kModes.end(), [&](const ModeName& m) { return m.mode == pAggr->mode; });
    QLIBC_CHECK_ARG(pAggr->mode == NET_LINKAGGR_NONE || known != kModes.end(), -1);
    std::vector<std::string> lines;
    std::string opts;
    const bool bonded = ReadScript(name, lines) && ValueOf(lines, "BONDING_OPTS", opts);
    // Removing aggregation from an interface that is not a stored bond is a no-op that succeeds.
    if (pAggr->mode == NET_LINKAGGR_NONE) return bonded ? RemoveStoredBond(name, lines) : 0;
    // A mode change needs an existing bond file; this call never creates a bond.
    if (!bonded) {
        QLIBC_ERR_SET(ERR_NOT_FOUND);
        return -1;
    }
    // The new mode leads, every other option keeps its order, and all old mode= words go:
    // "miimon=100 mode=1" set to balance-alb gives "mode=balance-alb miimon=100".
    std::string value = std::string("mode=") + known->kernel;
    for (const auto word : Words(opts)) {
        if (!word.starts_with("mode=")) value.append(" ").append(word);
    }
    const std::string line = "BONDING_OPTS=\"" + value + "\"";
    // Only a positive result of the line update counts as success.
    return QLIBCFileSetLine(ScriptPath(name).c_str(), "BONDING_OPTS=", line.c_str(), QLIBC_LINE_AT_START) > 0 ? 0 : -1;
}

int NetIsBonding() {
    return QLIBNetGetInterfaceInfo(nullptr, 0, NET_IF_KIND_BOND) > 0 ? 1 : 0;
}

int NetDefaultGatewayGet(char* szGateway, size_t cbGateway) {
    QLIBC_CHECK_PTR(szGateway, -1);
    QLIBC_CHECK_ARG(cbGateway > 0, -1);
    std::string output;
    {
        // A fixed command line: nothing from outside reaches the shell.
        QLIBCPipePtr route = QLIBCShellOpenRead("/sbin/route -n");
        if (!route) {
            QLOG(LOG_ERR, "Failed to run /sbin/route, errno=%d/%m", errno);
            QLIBC_ERR_SET(ERR_CHILD);
            return -1;
        }
        const bool read = QLIBCReadAll(route.get(), output);
        // A nonzero exit status from route fails the call even when its output was read in full.
        const int status = pclose(route.release());
        if (!read || status != 0) {
            QLOG(LOG_ERR, "/sbin/route -n failed, status=%d", status);
            QLIBC_ERR_SET(ERR_CHILD);
            return -1;
        }
    }
    size_t pos = 0;
    while (pos < output.size()) {
        size_t end = output.find('\n', pos);
        if (end == std::string::npos) end = output.size();
        const auto words = Words(std::string_view(output).substr(pos, end - pos));
        pos = end + 1;
        if (words.size() < 4 || words[0] != "0.0.0.0" || words[2] != "0.0.0.0" ||
            words[3].find('G') == std::string_view::npos) {
            continue;
        }
        const std::string gateway(words[1]);
        if (gateway.size() >= cbGateway) {
            QLIBC_ERR_SET(ERR_BUFFER_TOO_SMALL);
            return -1;
        }
        snprintf(szGateway, cbGateway, "%s", gateway.c_str());
        return 0;
    }
    QLIBC_ERR_SET(ERR_NOT_FOUND);
    return -1;
}

int NetIsIpAddr(const char* szText) {
    if (szText == nullptr) return 0;
    in_addr addr {};
    // Only the dotted IPv4 form that inet_pton accepts counts; IPv6 text and a null pointer give
    // 0.
    return inet_pton(AF_INET, szText, &addr) == 1 ? 1 : 0;
}

int NetDnsSet(const char* szAddress) {
    QLIBC_CHECK_PTR(szAddress, -1);
    const std::string_view address(szAddress);
    // Spaces, control characters and DEL are refused so the address stays one word on one line;
    // the text is not checked to be an IP address.
    const bool plain = !address.empty() && std::none_of(address.begin(), address.end(), [](char c) {
        return static_cast<unsigned char>(c) <= ' ' || c == 0x7f;
    });
    QLIBC_CHECK_ARG(plain, -1);
    const std::string line = "nameserver\t" + std::string(address) + "\n";
    // The old contents are not copied into the output, only this one nameserver line; a new file
    // gets mode 0644.
    const int written = QLIBCFileRewriteOrCreate(NET_RESOLV_STATIC_FILE, 0644, [&](FILE*, FILE* out) {
        fputs(line.c_str(), out);
        return QLIBCRewriteVerdict::kCommit;
    }, -1);
    if (written < 0) {
        QLOG(LOG_ERR, "Failed to write %s [0x%04X %s:%d]", NET_RESOLV_STATIC_FILE, QLIBC_ERRSTATE_ARGS);
        return -1;
    }
    // dns_mode is set only after the file is written; when setting it fails, the file keeps the
    // new line.
    if (QLIBCINFOSetKeyValue("dns_mode", "static") < 0) {
        QLOG(LOG_ERR, "Failed to set dns_mode to static [0x%04X %s:%d]", QLIBC_ERRSTATE_ARGS);
        return -1;
    }
    return 0;
}
