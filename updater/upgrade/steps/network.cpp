// Network and remote-access upgrade steps: MTU keys, link aggregation,
// firewall file names, DNS, the UPnP router record, and the settings of
// telnet, SNMP, FTP and the blocked-address lists.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/fileops.h"
#include "core/handles.h"
#include "core/keyvalue.h"
#include "core/lockfile.h"
#include "core/log.h"
#include "core/rewrite.h"
#include "core/sections.h"
#include "core/settings.h"
#include "core/szlist.h"
#include "sdk/appliance/autoblock.h"
#include "sdk/appliance/network.h"
#include "updater/upgrade/steps/steps.h"

namespace {

constexpr const char* kInetdConf = "/etc/inetd.conf";
constexpr const char* kSnmpdConf = "/usr/qorv/etc/snmpd.conf";
constexpr const char* kSmbConf = "/usr/qorv/etc/smb.conf";
constexpr const char* kRouterConf = "/etc/portforward/router.conf";

// Returns the raw lookup result; callers take a positive value as a key with a value, 0 as absent
// and a negative one as a read failure.
int GetInfoKey(const char* szKey, char* szValue, int cbValue) {
    return QLIBCFileGetKeyValue(QLIBC_INFO_FILE, szKey, szValue, cbValue, 0);
}

// Removes keys of /etc/qorvinfo.conf under lock_qorvinfo, one after another.
int RemoveInfoKeys(std::initializer_list<const char*> keys) {
    // Non-blocking exclusive lock; if it is not taken, no key is removed and -1 comes back.
    if (QLIBCFileLock(QLIBC_LOCK_QORVINFO | QLIBC_LOCK_EX | QLIBC_LOCK_NB, 5) != 0) {
        QLOG(LOG_ERR, "QLIBCFileLock() failed!! [0x%04X %s:%d]", QLIBC_ERRSTATE_ARGS);
        return -1;
    }
    int result = 0;
    for (const char* key : keys) {
        // A key that fails does not stop the others; any failure makes the result -1.
        if (QLIBCFileRemoveKey(QLIBC_INFO_FILE, key) < 0) result = -1;
    }
    QLIBCFileUnlock(QLIBC_LOCK_QORVINFO);
    return result;
}

// The name under which `stream` is open, or `fallback` when it cannot be told.
std::string StreamPath(FILE* stream, const std::string& fallback) {
    char link[PATH_MAX];
    const std::string fd = "/proc/self/fd/" + std::to_string(fileno(stream));
    // readlink writes no terminating NUL, so the string is built from the returned length; 0 or -1
    // gives the fallback.
    const ssize_t n = readlink(fd.c_str(), link, sizeof link - 1);
    return n > 0 ? std::string(link, static_cast<size_t>(n)) : fallback;
}

bool Missing(const char* path) {
    struct stat st {};
    // Only ENOENT counts as missing: a stat that fails for another reason lets the caller go on as
    // if the file were there.
    return stat(path, &st) != 0 && errno == ENOENT;
}

// True when `text` holds `line` as a whole line (with or without its line end).
bool HasLine(std::string_view text, std::string_view line) {
    for (size_t pos = 0; pos < text.size();) {
        size_t end = text.find('\n', pos);
        // A last line without a line end runs to the end of the text.
        if (end == std::string_view::npos) end = text.size();
        if (QLIBCLineText(text.substr(pos, end - pos)) == line) return true;
        pos = end + 1;
    }
    return false;
}

int UPDTRemoveALB() {
    int err = 0;
    NetLinkAggr aggr {};
    // Only bond0 in ALB mode is switched to no aggregation; a missing bond0 or another mode leaves
    // err at 0.
    if (NetLinkAggrGet("bond0", &aggr) >= 0 && aggr.mode == NET_LINKAGGR_ALB) {
        aggr.mode = NET_LINKAGGR_NONE;
        if (NetLinkAggrSet(&aggr) < 0) err = -1;
    }
    QLOG(LOG_ERR, "%s, err: %d", __func__, err);
    return err;
}

int AutoBlockConvertFTPBlockIP() {
    int err = -1;
    QLIBCSzListPtr list(QLIBCSzListAlloc(1024));
    // A failed sort setting is logged the same way as a failed allocation.
    if (!list || QLIBCSzListSort(list.get(), QLIBC_SZLIST_SORTED) < 0) {
        QLOG(LOG_ERR, "Out of memory!!");
        QLOG(LOG_ERR, "%s, err: %d", __func__, err);
        return err;
    }
    // The enumerator takes the list by address, so ownership is released for the call and taken
    // back afterwards, whatever pointer it left.
    SzList* raw = list.release();
    const int listed = ConnSecurityDenyIPEnum(&raw);
    list.reset(raw);
    if (listed < 0) {
        QLOG(LOG_ERR, "Failed to get FTP blocked ip list.");
    } else if (list->count == 0) {
        err = 0;
    } else {
        // Automatic blocking is configured only when FTP auto-deny was on; the flag itself is
        // removed right after in every case.
        if (QLIBCFileCheckKeyValue(QLIBC_INFO_FILE, "ftpipautodeny", "yes", 0) == 1 &&
            AutoBlockConfSet(5, 10, 0) < 0) {
            QLOG(LOG_ERR, "Failed to set autoblock config.");
        }
        RemoveInfoKeys({"ftpipautodeny"});
        bool allAdded = true;
        for (int i = 0; i < static_cast<int>(list->count); ++i) {
            const char* ip = QLIBCSzListGet(list.get(), i);
            // An address that fails to add is logged, and the loop goes on with the rest.
            if (QORVAutoBlockIPAdd(ip) < 0) {
                QLOG(LOG_ERR, "QORVAutoBlockIPAdd() failed!! szIP=[%s], qorverr=[0x%04X]", ip,
                     static_cast<unsigned>(QLIBCErrGet()));
                allAdded = false;
            }
        }
        err = 0;
        // The FTP list is cleared only when every address was added, so none is lost from both
        // lists; failed adds alone do not fail the step.
        if (allAdded && ConnSecurityDenyIPDelete(list.get()) < 0) {
            QLOG(LOG_ERR, "Failed to delete FTP blocked hosts. qorverr=[0x%04X]", static_cast<unsigned>(QLIBCErrGet()));
            err = -1;
        }
    }
    QLOG(LOG_ERR, "%s, err: %d", __func__, err);
    return err;
}

// Rewrites one blocked-address file from the old record layout to the new.
// Every failure is logged and leaves the file as it was.
void ConvertBlockFileToIPv6(const char* path) {
    struct stat st {};
    // A missing file is only logged; any other stat failure also sets ERR_STAT.
    if (stat(path, &st) != 0) {
        const int e = errno;
        if (e == ENOENT) {
            QLOG(LOG_ERR, "file does not exists [%s], errno=[%d/%m]", path, e);
        } else {
            QLOG(LOG_ERR, "Can't not stat file [%s], errno=[%d/%m]", path, e);
            QLIBC_ERR_SET(ERR_STAT);
        }
        return;
    }
    // Shared lock without waiting: a file held under an exclusive lock is skipped.
    const int fd = AutoBlockFileOpen(path, O_RDONLY, LOCK_SH | LOCK_NB);
    if (fd < 0) {
        QLOG(LOG_ERR, "Fail to open [%s], errno=[%d/%m]", path, errno);
        return;
    }
    std::string old;
    bool mapped = false;
    // errno is set on each path that cannot map, so the log below names a reason: ENODEV for a
    // directory, EINVAL for an empty or other non-regular file.
    if (fstat(fd, &st) != 0) {
        // errno tells why
    } else if (!S_ISREG(st.st_mode) || st.st_size == 0) {
        // An empty file, or anything that is not a plain file, cannot be mapped.
        errno = S_ISDIR(st.st_mode) ? ENODEV : EINVAL;
    } else {
        void* map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        if (map != MAP_FAILED) {
            // The bytes are copied before unmapping, so the rest works on the copy while the
            // locked descriptor stays open.
            old.assign(static_cast<const char*>(map), static_cast<size_t>(st.st_size));
            munmap(map, static_cast<size_t>(st.st_size));
            mapped = true;
        }
    }
    if (!mapped) {
        QLOG(LOG_ERR, "mmap() failed!! errno=[%d/%m]", errno);
        QLIBC_ERR_SET(ERR_AUTOBLOCK_MMAP);
        AutoBlockFileClose(fd);
        return;
    }
    // Records of the new layout stay as they are: the whole list when it was
    // converted before, the head of it when records were added after that.
    const size_t converted = AutoBlockNewRecordsLength(old);
    // Example: a 100-byte file whose first 40 bytes are in the new layout keeps those 40 and
    // converts the other 60; 100 of 100 means nothing to do.
    if (converted == old.size()) {
        QLOG(LOG_ERR, "[%s] is in the new layout already", path);
        AutoBlockFileClose(fd);
        return;
    }
    const std::string records = old.substr(0, converted) + AutoBlockConvertToIPv6(std::span(
        reinterpret_cast<const unsigned char*>(old.data()) + converted, old.size() - converted));
    // Used only in the logs: the callback replaces it with the real temporary file's name once
    // that file is open.
    std::string temp = std::string(path) + ".XXXXXX";
    // The callback ignores the input and writes the whole record set, the kept head and the
    // converted tail, then commits.
    const int r = QLIBCFileRewrite(path, [&](FILE*, FILE* out) {
        temp = StreamPath(out, temp);
        fwrite(records.data(), 1, records.size(), out);
        return QLIBCRewriteVerdict::kCommit;
    }, -1);
    if (r < 0) {
        // A rename failure names both files; any other failure is logged as an open failure of the
        // temporary file.
        if (QLIBCErrGet() == ERR_RENAME) {
            QLOG(LOG_ERR, "Fail to rename file [%s] to [%s], errorno=[%d/%m]", temp.c_str(), path, errno);
        } else {
            QLOG(LOG_ERR, "Fail to open [%s], errno=[%d/%m]", temp.c_str(), errno);
        }
    }
    // The shared-locked descriptor is closed last, after the rewrite is over.
    AutoBlockFileClose(fd);
}

}  // namespace

int UpdateFTPPassivePortRange() {
    int err = 0;
    char low[128] = "";
    char high[128] = "";
    const int rLow = GetInfoKey("ftplowport", low, sizeof low);
    // The high port is read only when the low port was; otherwise rHigh stays 0.
    const int rHigh = rLow < 0 ? 0 : GetInfoKey("ftphighport", high, sizeof high);
    if (rLow < 0) {
        QLOG(LOG_ERR, "QLIBCFileGetKeyValue(SZF_QORV_INFO, SZK_FTP_LOW_PORT) fail");
        err = -1;
    } else if (rHigh < 0) {
        QLOG(LOG_ERR, "QLIBCFileGetKeyValue(SZF_QORV_INFO, SZK_FTP_HIGH_PORT) fail");
        err = -1;
    } else {
        // Decimal as atoi reads it, held in int's range.
        auto number = [](const char* text) {
            const long long v = strtoll(text, nullptr, 10);
            // Out-of-range text clamps, so "99999999999" reads as INT_MAX, and text that is not a
            // number reads as 0.
            return v < INT_MIN ? INT_MIN : (v > INT_MAX ? INT_MAX : v);
        };
        // An absent key counts as port 0.
        const long long lowPort = rLow > 0 ? number(low) : 0;
        const long long highPort = rHigh > 0 ? number(high) : 0;
        // The range is held to 128 ports: low 55000 and high 56000 differ by 1000, so ftphighport
        // becomes 55127.
        if (highPort - lowPort > 127) {
            char buf[32];
            snprintf(buf, sizeof buf, "%lld", lowPort + 127);
            if (QLIBCINFOSetKeyValue("ftphighport", buf) < 0) {
                QLOG(LOG_ERR, "QLIBCINFOSetKeyValue(SZK_FTP_HIGH_PORT, szBuf=[%s]) fail", buf);
                err = -1;
            }
        }
    }
    QLOG(LOG_ERR, "%s, err=%d", __func__, err);
    return err;
}

int UpdateMTUKey() {
    int err = 0;
    char value[32] = "";
    // Copied to eth0_mtu only when MTUValue has a value; a missing key leaves err at 0, so the
    // removal below still runs.
    if (GetInfoKey("MTUValue", value, sizeof value) > 0 && QLIBCINFOSetKeyValue("eth0_mtu", value) < 0) {
        QLOG(LOG_ERR, "Failed to update MTUValue in /etc/qorvinfo.conf.[0x%04X %s:%d]", QLIBC_ERRSTATE_ARGS);
        err = -1;
    }
    // The old key goes once its value is safe under the new one.
    if (err == 0) RemoveInfoKeys({"MTUValue"});
    QLOG(LOG_ERR, "%s, err=%d", __func__, err);
    return err;
}

int UpgradeBondMTUKey() {
    int err = 0;
    QLIBNetIfInfo ifs[32];
    // Acts only when the bond query returns 1 and the first entry is bond0.
    if (QLIBNetGetInterfaceInfo(ifs, 32, NET_IF_KIND_BOND) == 1 && strcmp(ifs[0].szName, "bond0") == 0) {
        char bond[32] = "";
        char eth[32] = "";
        // bond0_mtu is set from eth0_mtu only when bond0_mtu is absent and eth0_mtu has a value;
        // an existing bond0_mtu is kept.
        if (GetInfoKey("bond0_mtu", bond, sizeof bond) == 0 && GetInfoKey("eth0_mtu", eth, sizeof eth) > 0 &&
            QLIBCINFOSetKeyValue("bond0_mtu", eth) < 0) {
            QLOG(LOG_ERR, "Failed to update [%s] in /etc/qorvinfo.conf.", "bond0_mtu");
            err = -1;
        }
    }
    QLOG(LOG_ERR, "%s, err=%d", __func__, err);
    return err;
}

int UpdateConvertFTPWriteOnly() {
    const int r = QLIBCFileRewrite(kSmbConf, [](FILE* in, FILE* out) {
        QLIBCLineReader reader(in);
        std::string_view line;
        while (reader.Next(line)) {
            const std::string_view text = QLIBCLineText(line);
            if (text.find("ftp write only") == std::string_view::npos) {
                fwrite(line.data(), 1, line.size(), out);
                continue;
            }
            // The old line is always dropped; when it holds "yes" anywhere, three disable lines
            // take its place, and otherwise it simply goes.
            if (text.find("yes") != std::string_view::npos) {
                fputs("\tftp disable list=yes\n", out);
                fputs("\tftp disable modify=yes\n", out);
                fputs("\tftp disable download=yes\n", out);
            }
        }
        return QLIBCRewriteVerdict::kCommit;
    }, ERR_READ);
    const int err = r < 0 ? -1 : 0;
    // Only an open failure gets a log line of its own; other failures show only in err.
    if (r < 0 && QLIBCErrGet() == ERR_OPEN) QLOG(LOG_ERR, "Failed to open %s (%s)", kSmbConf, strerror(errno));
    QLOG(LOG_ERR, "%s, err: %d", __func__, err);
    return err;
}

int UpdateRemoveALB() {
    int err = 0;
    if (UPDTRemoveALB() < 0) {
        QLOG(LOG_ERR, "Failed to remove ALB");
        err = -1;
    }
    QLOG(LOG_ERR, "%s, err: %d", __func__, err);
    return err;
}

int UpdateConvertFTPBlockIP() {
    int err = 0;
    if (AutoBlockConvertFTPBlockIP() < 0) {
        QLOG(LOG_ERR, "Failed to convert FTP block IP of Autoblock");
        err = -1;
    }
    QLOG(LOG_ERR, "%s, err: %d", __func__, err);
    return err;
}

int UpdateAddRunTelnetInQorvinfo() {
    bool failed = false;
    bool telnetOn = false;
    // The keys change only once the whole of inetd.conf was read: a file that
    // cannot be read says nothing about telnet, and the user's setting stays.
    const bool missing = Missing(kInetdConf);
    bool filled = false;
    std::string temp = std::string(kInetdConf) + ".XXXXXX";
    // A missing file skips the rewrite and leaves r at -1.
    const int r = missing ? -1 : QLIBCFileRewrite(kInetdConf, [&](FILE* in, FILE* out) {
        temp = StreamPath(out, temp);
        QLIBCLineReader reader(in);
        std::string_view line;
        bool dropped = false;
        while (reader.Next(line)) {
            std::string_view text = line;
            // Leading blanks are skipped; on an all-blank line find_first_not_of returns npos, and
            // the min clamps it to an empty view.
            text.remove_prefix(std::min(text.size(), text.find_first_not_of(" \t")));
            // Commented-out telnet entries are dropped from the file.
            if (text.starts_with("#telnet\t")) {
                dropped = true;
                continue;
            }
            // An active telnet entry, followed by a space or a tab, means telnet was on.
            if (text.starts_with("telnet ") || text.starts_with("telnet\t")) telnetOn = true;
            fwrite(line.data(), 1, line.size(), out);
        }
        filled = true;
        // The file is replaced only when an entry was dropped; otherwise it is left alone.
        return dropped ? QLIBCRewriteVerdict::kCommit : QLIBCRewriteVerdict::kDiscard;
    }, ERR_READ);
    // The helper fails with ERR_READ when the fill did not read the file whole.
    const bool readWhole = filled && (r >= 0 || QLIBCErrGet() != ERR_READ);
    // A missing file fails the step, but the code still goes on to set runtelnet to no, since
    // telnetOn stays false.
    if (missing) {
        failed = true;
    } else if (r < 0) {
        failed = true;
        switch (QLIBCErrGet()) {
        // A failed rename is logged but not counted, because telnetOn was still read from the
        // whole file.
        case ERR_RENAME:
            QLOG(LOG_ERR, "failed to rename %s", kInetdConf);
            failed = false;
            break;
        case ERR_WRITE:
            QLOG(LOG_ERR, "failed to write %s", temp.c_str());
            break;
        default:
            break;
        }
    }
    // An existing file that was not read whole returns -1 before any key is touched.
    if (!missing && !readWhole) {
        QLOG(LOG_ERR, "%s, err: %d", __func__, 1);
        return -1;
    }
    // Both old keys go before runtelnet is written afresh; the removal result is not checked.
    RemoveInfoKeys({"telnet", "runtelnet"});
    if (QLIBCINFOSetKeyValue("runtelnet", telnetOn ? "yes" : "no") < 0) {
        QLOG(LOG_ERR, "Failed to update \"%s\" in /etc/qorvinfo.conf.", "runtelnet");
        failed = true;
    }
    QLOG(LOG_ERR, "%s, err: %d", __func__, failed ? 1 : 0);
    return failed ? -1 : 0;
}

int UpdateIPsdenyforIPv6() {
    // Each file is converted on its own and failures are only logged, so the step always returns
    // 0.
    ConvertBlockFileToIPv6(AUTOBLOCK_DENY_FILE);
    ConvertBlockFileToIPv6(AUTOBLOCK_LOGIN_FAIL_FILE);
    QLOG(LOG_ERR, "%s, err = 0", __func__);
    return 0;
}

int UpdateSNMPConfigforIPv6() {
    int err = 0;
    // Without the file there is nothing to carry forward; the step reports -1
    // as the appliance always has, which only counts towards the engine's result.
    if (Missing(kSnmpdConf)) {
        err = -1;
    } else if (QLIBCFileRewrite(kSnmpdConf, [](FILE* in, FILE* out) {
                   std::string text;
                   if (!QLIBCReadAll(in, text)) return QLIBCRewriteVerdict::kCommit;  // the read check reports it
                   std::string_view rest;
                   bool found = false;
                   // Stops at the first line whose first space-separated word is exactly
                   // rocommunity; a tab after the word does not match.
                   for (size_t pos = 0; pos < text.size() && !found;) {
                       size_t end = text.find('\n', pos);
                       if (end == std::string::npos) end = text.size();
                       const std::string_view line = QLIBCLineText(std::string_view(text).substr(pos, end - pos));
                       pos = end + 1;
                       const size_t space = line.find(' ');
                       if (space != std::string_view::npos && line.substr(0, space) == "rocommunity") {
                           // rest is everything after the first space: "rocommunity public" gives
                           // "public" and the added line "rocommunity6 public".
                           rest = line.substr(space + 1);
                           found = true;
                       }
                   }
                   // No rocommunity line, or the IPv6 line already there, leaves the file
                   // untouched.
                   if (!found || HasLine(text, "rocommunity6 " + std::string(rest))) {
                       return QLIBCRewriteVerdict::kDiscard;
                   }
                   std::string added = "rocommunity6 " + std::string(rest) + "\n";
                   // A file without a final line end gets one before the new line, so the two do
                   // not merge.
                   if (!text.empty() && text.back() != '\n') added.insert(0, "\n");
                   fwrite(text.data(), 1, text.size(), out);
                   fwrite(added.data(), 1, added.size(), out);
                   return QLIBCRewriteVerdict::kCommit;
               }, ERR_READ) < 0) {
        // A stat failure from the rewrite is reported as ERR_OPEN.
        if (QLIBCErrGet() == ERR_STAT) QLIBC_ERR_SET(ERR_OPEN);
        err = -1;
    }
    QLOG(LOG_ERR, "%s, err=%d", __func__, err);
    return err;
}

int UpdateSNMPLocalCommunity() {
    // With snmpd on, the file keeps its content and gains the local line once; with it off, the
    // file is replaced by that one line.
    const bool append = QLIBCFileCheckKeyValue(QLIBC_INFO_FILE, "runsnmpd", "yes", 0) == 1;
    static constexpr const char* kLocal = "rocommunity wexl localhost";
    // The file is created, with a mode taken from the umask, when it is absent.
    const int r = QLIBCFileRewriteOrCreate(kSnmpdConf, QLIBC_MODE_FROM_UMASK, [append](FILE* in, FILE* out) {
        if (append) {
            std::string text;
            if (!QLIBCReadAll(in, text)) return QLIBCRewriteVerdict::kCommit;  // the read check reports it
            if (HasLine(text, kLocal)) return QLIBCRewriteVerdict::kDiscard;
            if (!text.empty() && text.back() != '\n') text += '\n';
            fwrite(text.data(), 1, text.size(), out);
        }
        fprintf(out, "%s\n", kLocal);
        return QLIBCRewriteVerdict::kCommit;
    }, append ? ERR_READ : -1);
    if (r < 0) {
        QLOG(LOG_ERR, "fail to open [%s]! errno=%d/%m", kSnmpdConf, errno);
        return -1;
    }
    return 0;
}

int UpdateFirewallConf() {
    int err = 0;
    // rename replaces an existing ppp0.conf; a failure here does not stop the eth0 rename below.
    if (QLIBCFileExist("/etc/firewall/pppoe.conf") == 1 &&
        rename("/etc/firewall/pppoe.conf", "/etc/firewall/ppp0.conf") != 0) {
        QLOG(LOG_ERR, "rename /etc/firewall/pppoe.conf file failed! errno=%d/%m", errno);
        err = -1;
    }
    // eth0's rules move to bond0 only on a bonding system.
    if (NetIsBonding() == 1 && QLIBCFileExist("/etc/firewall/eth0.conf") == 1 &&
        rename("/etc/firewall/eth0.conf", "/etc/firewall/bond0.conf") != 0) {
        QLOG(LOG_ERR, "rename /etc/firewall/eth0.conf file failed! errno=%d/%m", errno);
        err = -1;
    }
    return err;
}

int UpdateFirewallPPPoEConf() {
    // The reverse of the first rename in UpdateFirewallConf.
    if (QLIBCFileExist("/etc/firewall/ppp0.conf") == 1 &&
        rename("/etc/firewall/ppp0.conf", "/etc/firewall/pppoe.conf") != 0) {
        QLOG(LOG_ERR, "rename /etc/firewall/ppp0.conf file failed! errno=%d/%m", errno);
        return -1;
    }
    return 0;
}

int UpdateUPnPRouterType() {
    // Nothing is recorded unless UPnP port mapping is on.
    if (QLIBCFileCheckKeyValue(QLIBC_INFO_FILE, "runupnpportmapping", "yes", 0) != 1) return 0;
    char gateway[16] = "";
    if (NetDefaultGatewayGet(gateway, sizeof gateway) < 0) {
        QLOG(LOG_ERR, "Failed to get default gateway.");
        return -1;
    }
    if (NetIsIpAddr(gateway) != 1 || strcmp(gateway, "0.0.0.0") == 0) {
        QLOG(LOG_ERR, "InValied Gateway IP [%s]", gateway);
        return -1;
    }
    if (QLIBCFileSetSectionValue(kRouterConf, gateway, "router_type", "upnp", "%s=%s\n") < 0) {
        QLOG(LOG_ERR, "Failed to set section of [%s] in file[%s]", gateway, kRouterConf);
        return -1;
    }
    return 0;
}

int UpdateDomainDNS() {
    int err = 0;
    // Room for any IPv6 address in its text form (39 characters and more with a zone).
    char dns[64] = "";
    const int r = GetInfoKey("domain_dns", dns, sizeof dns);
    if (r < 0) {
        // The key stays for a later pass: removed unread, the server would be lost.
        QLOG(LOG_ERR, "Failed to get domain_dns in /etc/qorvinfo.conf. [0x%04X %s:%d]", QLIBC_ERRSTATE_ARGS);
        return -1;
    }
    // An empty key writes no server and leaves err at 0; otherwise NetDnsSet's result is the
    // step's result.
    if (r > 0) err = NetDnsSet(dns);
    // The old key goes once the server it names is written where it belongs.
    if (err == 0) RemoveInfoKeys({"domain_dns"});
    return err;
}
