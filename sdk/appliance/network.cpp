// Network services over the kernel's network folders, the route tool and the
// static DNS file.
#include "sdk/appliance/network.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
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
#include "core/log.h"
#include "core/rewrite.h"
#include "core/settings.h"
#include "core/shell.h"

namespace {

constexpr const char* kNetDir = "/sys/class/net/";
constexpr const char* kBondingMasters = "/sys/class/net/bonding_masters";

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};

// Interface names go into paths: only plain names that fit the kernel's limit.
bool IsPlainIfName(std::string_view name) {
    if (name.empty() || name.size() >= sizeof(QLIBNetIfInfo::szName) || name == "." || name == "..") return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-' || c == '@' || c == ':';
    });
}

bool IsDirectory(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int KindOf(const std::string& name) {
    if (IsDirectory(kNetDir + name + "/bonding")) return NET_IF_KIND_BOND;
    if (name.starts_with("eth")) return NET_IF_KIND_ETHERNET;
    return NET_IF_KIND_ALL;
}

// The first line of a small kernel file, without its line end.
bool ReadFirstLine(const std::string& path, std::string& line) {
    QLIBCFilePtr in(QLIBCFileOpenRead(path.c_str()));
    if (!in) return false;
    std::string text;
    if (!QLIBCReadAll(in.get(), text)) return false;
    line = text.substr(0, text.find('\n'));
    return true;
}

// Writes `text` to a kernel control file (it exists already and cannot be
// replaced by a rename, so this is a plain write).
int WriteControlFile(const std::string& path, const std::string& text) {
    const QLIBCFd fd(open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (fd.get() < 0) {
        QLOG(LOG_ERR, "Failed to open %s, errno=%d/%m", path.c_str(), errno);
        QLIBC_ERR_SET(ERR_OPEN);
        return -1;
    }
    if (write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        QLOG(LOG_ERR, "Failed to write [%s] to %s, errno=%d/%m", text.c_str(), path.c_str(), errno);
        QLIBC_ERR_SET(ERR_WRITE);
        return -1;
    }
    return 0;
}

struct ModeName {
    int mode;
    const char* kernel;
};
constexpr std::array<ModeName, 7> kModes = {{
    {NET_LINKAGGR_FAILOVER, "active-backup"},
    {NET_LINKAGGR_ALB, "balance-alb"},
    {NET_LINKAGGR_8023AD, "802.3ad"},
    {NET_LINKAGGR_TLB, "balance-tlb"},
    {NET_LINKAGGR_ROUND_ROBIN, "balance-rr"},
    {NET_LINKAGGR_XOR, "balance-xor"},
    {NET_LINKAGGR_BROADCAST, "broadcast"},
}};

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

}  // namespace

int QLIBNetGetInterfaceInfo(QLIBNetIfInfo* pInfo, int nMax, int kind) {
    QLIBC_CHECK_ARG(nMax >= 0 && (pInfo != nullptr || nMax == 0), -1);
    QLIBC_CHECK_ARG(kind == NET_IF_KIND_ALL || kind == NET_IF_KIND_ETHERNET || kind == NET_IF_KIND_BOND, -1);
    const std::unique_ptr<DIR, DirCloser> dir(opendir(kNetDir));
    if (!dir) {
        QLOG(LOG_ERR, "Failed to open %s, errno=%d/%m", kNetDir, errno);
        QLIBC_ERR_SET(ERR_OPEN);
        return -1;
    }
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name == "lo" || !IsPlainIfName(name) || !IsDirectory(kNetDir + name)) continue;
        if (kind != NET_IF_KIND_ALL && KindOf(name) != kind) continue;
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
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
    const std::string bonding = kNetDir + std::string(szIfName) + "/bonding/";
    if (!IsDirectory(bonding)) {
        QLIBC_ERR_SET(ERR_NOT_FOUND);
        return -1;
    }
    std::string modeLine;
    if (!ReadFirstLine(bonding + "mode", modeLine)) {
        QLIBC_ERR_SET(ERR_READ);
        return -1;
    }
    const auto words = Words(modeLine);
    const auto known = std::find_if(kModes.begin(), kModes.end(), [&](const ModeName& m) {
        return !words.empty() && words[0] == m.kernel;
    });
    if (known == kModes.end()) {
        QLOG(LOG_ERR, "Unknown bonding mode [%s] of %s", modeLine.c_str(), szIfName);
        QLIBC_ERR_SET(ERR_READ);
        return -1;
    }
    std::string slaves;
    if (!ReadFirstLine(bonding + "slaves", slaves)) slaves.clear();
    *pAggr = NetLinkAggr {};
    snprintf(pAggr->szName, sizeof pAggr->szName, "%s", szIfName);
    pAggr->mode = known->mode;
    snprintf(pAggr->szSlaves, sizeof pAggr->szSlaves, "%s", slaves.c_str());
    return 0;
}

int NetLinkAggrSet(const NetLinkAggr* pAggr) {
    QLIBC_CHECK_PTR(pAggr, -1);
    const std::string name(pAggr->szName, strnlen(pAggr->szName, sizeof pAggr->szName));
    QLIBC_CHECK_ARG(IsPlainIfName(name), -1);
    if (pAggr->mode == NET_LINKAGGR_NONE) return WriteControlFile(kBondingMasters, "-" + name);
    const auto known =
        std::find_if(kModes.begin(), kModes.end(), [&](const ModeName& m) { return m.mode == pAggr->mode; });
    QLIBC_CHECK_ARG(known != kModes.end(), -1);
    return WriteControlFile(kNetDir + name + "/bonding/mode", known->kernel);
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
    return inet_pton(AF_INET, szText, &addr) == 1 ? 1 : 0;
}

int NetDnsSet(const char* szAddress) {
    QLIBC_CHECK_PTR(szAddress, -1);
    const std::string_view address(szAddress);
    const bool plain = !address.empty() && std::none_of(address.begin(), address.end(), [](char c) {
        return static_cast<unsigned char>(c) <= ' ' || c == 0x7f;
    });
    QLIBC_CHECK_ARG(plain, -1);
    const std::string line = "nameserver\t" + std::string(address) + "\n";
    const int written = QLIBCFileRewriteOrCreate(NET_RESOLV_STATIC_FILE, 0644, [&](FILE*, FILE* out) {
        fputs(line.c_str(), out);
        return QLIBCRewriteVerdict::kCommit;
    }, -1);
    if (written < 0) {
        QLOG(LOG_ERR, "Failed to write %s [0x%04X %s:%d]", NET_RESOLV_STATIC_FILE, QLIBC_ERRSTATE_ARGS);
        return -1;
    }
    if (QLIBCINFOSetKeyValue("dns_mode", "static") < 0) {
        QLOG(LOG_ERR, "Failed to set dns_mode to static [0x%04X %s:%d]", QLIBC_ERRSTATE_ARGS);
        return -1;
    }
    return 0;
}
