// Blocked addresses: FTP deny entries, automatic-block settings and list, and
// the binary blocked-address files.
#include "sdk/appliance/autoblock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "core/handles.h"
#include "core/keyvalue.h"
#include "core/lockfile.h"
#include "core/log.h"
#include "core/rewrite.h"
#include "core/settings.h"
#include "sdk/appliance/network.h"

namespace {

// Used with a one-second sleep between tries in AutoBlockFileOpen.
constexpr int kLockTries = 30;

// Runs of separators count as one, and no empty words are produced: "a, b" split at " ," gives "a"
// and "b".
std::vector<std::string_view> Split(std::string_view text, std::string_view seps) {
    std::vector<std::string_view> words;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t start = text.find_first_not_of(seps, pos);
        if (start == std::string_view::npos) break;
        size_t end = text.find_first_of(seps, start);
        if (end == std::string_view::npos) end = text.size();
        words.push_back(text.substr(start, end - start));
        pos = end;
    }
    return words;
}

// One line of /etc/hosts.deny, split as "daemons : clients [: options]".
struct DenyEntry {
    bool ftp = false;
    std::string_view daemons;
    std::vector<std::string_view> clients;
    std::string_view options;  // from the second ":" on, without the line end
};

// Blank lines, comments and lines without ':' return an entry with no clients that is not an FTP
// entry, so the delete pass copies them unchanged.
DenyEntry ParseDenyLine(std::string_view line) {
    DenyEntry entry;
    std::string_view text = QLIBCLineText(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos || text[first] == '#') return entry;
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) return entry;
    entry.daemons = text.substr(0, colon);
    // The FTP test is a daemon word ending in "ftpd", such as "vsftpd".
    for (const auto word : Split(entry.daemons, " \t,")) {
        if (word.ends_with("ftpd")) entry.ftp = true;
    }
    std::string_view rest = text.substr(colon + 1);
    const size_t second = rest.find(':');
    if (second != std::string_view::npos) {
        // The options keep their leading ':', so appending them after the clients rebuilds ":
        // options".
        entry.options = rest.substr(second);
        rest = rest.substr(0, second);
    }
    entry.clients = Split(rest, " \t,");
    return entry;
}

bool IsAddress(std::string_view word) {
    // Only a result of exactly 1 from NetIsIpAddr counts as an address.
    return NetIsIpAddr(std::string(word).c_str()) == 1;
}

uint32_t LoadWord(const unsigned char* p) {
    uint32_t v = 0;
    // memcpy reads the unaligned 4 bytes and keeps them in the order they are stored.
    memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace

size_t AutoBlockNewRecordsLength(std::string_view bytes) {
    size_t at = 0;
    // The scan stops at the first record that does not match, so `at` is always a multiple of 44
    // that covers only the leading run of new records.
    for (; at + AUTOBLOCK_RECORD_SIZE <= bytes.size(); at += AUTOBLOCK_RECORD_SIZE) {
        const std::string_view field = bytes.substr(at + 4, AUTOBLOCK_ADDR_FIELD_SIZE);
        const size_t end = field.find('\0');
        // The address field starts after the 4-byte value. It must hold non-empty text of allowed
        // characters, a terminating zero, and only zeros after that.
        if (end == 0 || end == std::string_view::npos ||
            field.substr(0, end).find_first_not_of("0123456789abcdefABCDEF.:") != std::string_view::npos ||
            field.substr(end).find_first_not_of('\0') != std::string_view::npos) {
            break;
        }
    }
    return at;
}

std::string AutoBlockConvertToIPv6(std::span<const unsigned char> oldRecords) {
    const size_t n = oldRecords.size() / AUTOBLOCK_OLD_RECORD_SIZE;
    // The zero-filled output gives every address field its zero padding after the text inet_ntop
    // writes.
    std::string out(n * AUTOBLOCK_RECORD_SIZE, '\0');
    for (size_t i = 0; i < n; ++i) {
        const unsigned char* rec = oldRecords.data() + i * AUTOBLOCK_OLD_RECORD_SIZE;
        char* dst = out.data() + i * AUTOBLOCK_RECORD_SIZE;
        memcpy(dst, rec, 4);
        in_addr addr {};
        addr.s_addr = LoadWord(rec + 4);
        // Any 4 bytes are an address, and its dotted form always fits.
        inet_ntop(AF_INET, &addr, dst + 4, AUTOBLOCK_ADDR_FIELD_SIZE);
    }
    return out;
}

int AutoBlockFileOpen(const char* szPath, int flags, int lock) {
    QLIBC_CHECK_PTR(szPath, -1);
    // O_CLOEXEC keeps the descriptor, and the lock held on it, out of programs started later.
    const int fd = open(szPath, flags | O_CLOEXEC, 0644);
    if (fd < 0) {
        // errno is saved because recording the error may change it, and callers log errno.
        const int saved = errno;
        QLIBC_ERR_SET(ERR_OPEN);
        errno = saved;
        return -1;
    }
    for (int attempt = 1;; ++attempt) {
        if (flock(fd, lock) == 0) return fd;
        const int saved = errno;
        // A held lock (EWOULDBLOCK with LOCK_NB) or an interrupted call is retried; any other
        // error fails at once. Thirty tries mean up to 29 one-second sleeps.
        if ((saved != EWOULDBLOCK && saved != EINTR) || attempt >= kLockTries) {
            close(fd);
            QLIBC_ERR_SET(ERR_LOCK);
            errno = saved;
            return -1;
        }
        sleep(1);
    }
}

int AutoBlockFileClose(int fd) {
    if (fd < 0) return -1;
    int result = 0;
    // The descriptor is closed even when unlocking fails.
    if (flock(fd, LOCK_UN) != 0) {
        QLIBC_ERR_SET(ERR_UNLOCK);
        result = -1;
    }
    close(fd);
    return result;
}

int ConnSecurityDenyIPEnum(SzList** ppList) {
    QLIBC_CHECK_ARG(ppList != nullptr && *ppList != nullptr, -1);
    // Only a missing file counts as empty; other access errors fall through to the open, which
    // reports them.
    if (access(CONN_SECURITY_HOSTS_DENY, F_OK) != 0 && errno == ENOENT) return 0;
    const QLIBCFilePtr in(QLIBCFileOpenRead(CONN_SECURITY_HOSTS_DENY));
    if (!in) {
        QLOG(LOG_ERR, "Failed to open %s, errno=%d/%m", CONN_SECURITY_HOSTS_DENY, errno);
        return -1;
    }
    QLIBCLineReader reader(in.get());
    std::string_view line;
    // Counts every address occurrence, repeats and addresses already in the list included, so it
    // can exceed the number pushed.
    int named = 0;
    while (reader.Next(line)) {
        const DenyEntry entry = ParseDenyLine(line);
        if (!entry.ftp) continue;
        for (const auto client : entry.clients) {
            if (!IsAddress(client)) continue;
            ++named;
            const std::string ip(client);
            if (QLIBCSzListFind(*ppList, ip.c_str()) >= 0) continue;
            if (QLIBCSzListPush(ppList, ip.c_str()) < 0) {
                QLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
                return -1;
            }
        }
    }
    if (!reader.Complete()) {
        QLOG(LOG_ERR, "Failed to read %s", CONN_SECURITY_HOSTS_DENY);
        QLIBC_ERR_SET(ERR_READ);
        return -1;
    }
    return named;
}

int ConnSecurityDenyIPDelete(const SzList* pList) {
    QLIBC_CHECK_PTR(pList, -1);
    if (access(CONN_SECURITY_HOSTS_DENY, F_OK) != 0 && errno == ENOENT) return 0;
    // The host lock is taken without blocking, with 5 passed as its wait limit; failing to get it
    // fails the whole delete.
    if (QLIBCFileLock(QLIBC_LOCK_HOST | QLIBC_LOCK_EX | QLIBC_LOCK_NB, 5) != 0) {
        QLOG(LOG_ERR, "Failed to lock %s [0x%04X %s:%d]", CONN_SECURITY_HOSTS_DENY, QLIBC_ERRSTATE_ARGS);
        return -1;
    }
    int removed = 0;
    const int r = QLIBCFileRewrite(CONN_SECURITY_HOSTS_DENY, [&](FILE* in, FILE* out) {
        QLIBCLineReader reader(in);
        std::string_view line;
        while (reader.Next(line)) {
            const DenyEntry entry = ParseDenyLine(line);
            std::vector<std::string_view> kept;
            for (const auto client : entry.clients) {
                // Only the address clients of FTP entries that appear in `pList` are removed;
                // every other client stays.
                if (entry.ftp && IsAddress(client) && QLIBCSzListFind(pList, std::string(client).c_str()) >= 0) {
                    continue;
                }
                kept.push_back(client);
            }
            if (kept.size() == entry.clients.size()) {
                // Untouched lines are written with the bytes as read, line end included.
                fwrite(line.data(), 1, line.size(), out);
                continue;
            }
            removed += static_cast<int>(entry.clients.size() - kept.size());
            // An entry left without clients is dropped entirely.
            if (kept.empty()) continue;
            std::string text = std::string(entry.daemons) + ":";
            for (const auto client : kept) text.append(" ").append(client);
            text.append(entry.options);
            // Only a "\n" line end is restored; the parsed text had its line end stripped.
            if (line.back() == '\n') text += '\n';
            fwrite(text.data(), 1, text.size(), out);
        }
        // When nothing was removed the rewrite is discarded and the file stays untouched.
        return removed > 0 ? QLIBCRewriteVerdict::kCommit : QLIBCRewriteVerdict::kDiscard;
    }, ERR_READ);
    // The host lock is released whether the rewrite succeeded or not.
    QLIBCFileUnlock(QLIBC_LOCK_HOST);
    if (r < 0) {
        QLOG(LOG_ERR, "Failed to rewrite %s [0x%04X %s:%d]", CONN_SECURITY_HOSTS_DENY, QLIBC_ERRSTATE_ARGS);
        return -1;
    }
    return removed;
}

int AutoBlockConfSet(int attempts, int minutes, int expiryDays) {
    QLIBCSzHashPtr set(QLIBCSzHashAlloc(512));
    if (!set) {
        QLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return -1;
    }
    // QLIBCSzHashSetValue takes the hash by pointer to pointer, so it is passed as a raw pointer
    // and owned again afterwards, whatever pointer it holds then.
    SzHash* h = set.release();
    const bool filled = QLIBCSzHashSetValue(&h, "autoblock_attempts", std::to_string(attempts).c_str()) >= 0 &&
                        QLIBCSzHashSetValue(&h, "autoblock_attempt_min", std::to_string(minutes).c_str()) >= 0 &&
                        QLIBCSzHashSetValue(&h, "autoblock_expriedday", std::to_string(expiryDays).c_str()) >= 0;
    set.reset(h);
    if (!filled) {
        QLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return -1;
    }
    // All three values are prepared before the lock is taken, so the lock is held only for the
    // file update.
    if (QLIBCFileLock(QLIBC_LOCK_QORVINFO | QLIBC_LOCK_EX | QLIBC_LOCK_NB, 5) != 0) {
        QLOG(LOG_ERR, "QLIBCFileLock() failed!! [0x%04X %s:%d]", QLIBC_ERRSTATE_ARGS);
        return -1;
    }
    const int r = QLIBCFileSetKeys(QLIBC_INFO_FILE, set.get(), nullptr, "%s=\"%s\"\n");
    QLIBCFileUnlock(QLIBC_LOCK_QORVINFO);
    return r < 0 ? -1 : 0;
}

int QORVAutoBlockIPAdd(const char* szIP) {
    QLIBC_CHECK_PTR(szIP, -1);
    in_addr addr {};
    // Only dotted IPv4 text is accepted; its bytes are compared in network byte order below.
    QLIBC_CHECK_ARG(inet_pton(AF_INET, szIP, &addr) == 1, -1);
    // The exclusive lock on the file's own descriptor is held through the whole rewrite and
    // released afterwards.
    const int fd = AutoBlockFileOpen(AUTOBLOCK_DENY_FILE, O_RDWR | O_CREAT, LOCK_EX | LOCK_NB);
    if (fd < 0) {
        QLOG(LOG_ERR, "Fail to open [%s], errno=[%d/%m]", AUTOBLOCK_DENY_FILE, errno);
        return -1;
    }
    const int r = QLIBCFileRewrite(AUTOBLOCK_DENY_FILE, [&](FILE* in, FILE* out) {
        std::string records;
        if (!QLIBCReadAll(in, records)) return QLIBCRewriteVerdict::kCommit;  // the read check reports it
        // The leading new-layout records come first; the rest is read as old 8-byte records, and a
        // partial record at the end is left out of `oldWhole`.
        const size_t converted = AutoBlockNewRecordsLength(records);
        const size_t rest = records.size() - converted;
        const size_t oldWhole = rest - rest % AUTOBLOCK_OLD_RECORD_SIZE;
        const auto* bytes = reinterpret_cast<const unsigned char*>(records.data());
        for (size_t off = 0; off < converted; off += AUTOBLOCK_RECORD_SIZE) {
            in_addr listed {};
            // New records are compared by their parsed address; AutoBlockNewRecordsLength has
            // already checked that each field is zero-terminated.
            if (inet_pton(AF_INET, records.c_str() + off + 4, &listed) == 1 && listed.s_addr == addr.s_addr) {
                return QLIBCRewriteVerdict::kDiscard;
            }
        }
        for (size_t off = converted; off < converted + oldWhole; off += AUTOBLOCK_OLD_RECORD_SIZE) {
            // Old records are compared by their raw 4 address bytes.
            if (LoadWord(bytes + off + 4) == addr.s_addr) return QLIBCRewriteVerdict::kDiscard;
        }
        // The new layout is used only when the list holds new records and no whole old ones. 88
        // bytes of new records give the new layout; an empty list, or 44 new bytes plus 16 old
        // ones, gives the old layout.
        const bool newLayout = converted > 0 && oldWhole == 0;
        const size_t whole = newLayout ? converted : converted + oldWhole;
        if (whole != records.size()) {
            QLOG(LOG_ERR, "Dropped %zu trailing bytes of %s", records.size() - whole, AUTOBLOCK_DENY_FILE);
        }
        // Dropping the partial tail keeps the added record aligned: with 92 bytes (88 new and 4
        // stray), 4 are dropped before a 44-byte record is added.
        records.resize(whole);
        // The time is cut to 32 bits and stored in the machine's byte order.
        const auto now = static_cast<uint32_t>(time(nullptr));
        // The zero fill supplies the new layout's padding after the address text.
        std::string record(newLayout ? AUTOBLOCK_RECORD_SIZE : AUTOBLOCK_OLD_RECORD_SIZE, '\0');
        memcpy(record.data(), &now, 4);
        if (newLayout) {
            inet_ntop(AF_INET, &addr, record.data() + 4, AUTOBLOCK_ADDR_FIELD_SIZE);
        } else {
            memcpy(record.data() + 4, &addr.s_addr, 4);
        }
        records += record;
        fwrite(records.data(), 1, records.size(), out);
        return QLIBCRewriteVerdict::kCommit;
    }, ERR_READ);
    AutoBlockFileClose(fd);
    if (r < 0) {
        QLOG(LOG_ERR, "Failed to add [%s] to %s [0x%04X %s:%d]", szIP, AUTOBLOCK_DENY_FILE, QLIBC_ERRSTATE_ARGS);
        return -1;
    }
    return 0;
}
