// Platform byte order and alignment of the running system, of an old system's
// records and of a named platform; the log database paths.
#include "sdk/platform.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/handles.h"
#include "core/keyvalue.h"
#include "core/log.h"
#include "core/shell.h"

namespace {

// Paths of 128 characters or more are refused before opening; for example, a 110-character root
// plus "/.system_info/" (14) plus "endian" (6) makes 130, which fails with ENAMETOOLONG.
constexpr size_t kPathSize = 128;
// fgets reads at most 63 characters, so a longer first line is cut there and the rest stays
// unread.
constexpr int kLineSize = 64;
constexpr int kUniqueSize = 64;
constexpr const char* kAlignmentCommand = "/usr/qorv/pgsql/bin/pg_controldata --dump-alignment";

// Both tables match by prefix, so "powerpc64" counts as big-endian and 8-byte aligned, and
// "88f6281-a" counts as 8-byte aligned.
constexpr const char* kBigEndianPlatforms[] = {"ppc", "powerpc"};
constexpr const char* kAlign8Platforms[] = {"ppc", "powerpc", "88f6281", "88f6282", "88f6180"};

template <size_t N>
bool StartsWithAny(std::string_view name, const char* const (&table)[N]) {
    for (const char* entry : table)
        if (name.starts_with(entry)) return true;
    return false;
}

// The first line of a stream (at most 63 characters) up to its line feed.
std::optional<std::string> FirstLine(FILE* in, const char* source) {
    char line[kLineSize] = {};
    errno = 0;  // an empty stream is no system error
    if (fgets(line, sizeof line, in) == nullptr) {
        QLOG(LOG_ERR, "failed to fgets contents from [%s], errno=%m", source);
        return std::nullopt;
    }
    // Ends the text at the first line feed; a line without one is kept as read.
    line[strcspn(line, "\n")] = '\0';
    return std::string(line);
}

// The first line of an old system's record "<root>/.system_info/<name>".
std::optional<std::string> RecordLine(const char* root, const char* name, const char* property) {
    const std::string path = std::string(root) + "/.system_info/" + name;
    if (path.size() >= kPathSize) {
        errno = ENAMETOOLONG;
        QLOG(LOG_ERR, "failed to open [%s], errno=%m", path.c_str());
        return std::nullopt;
    }
    // The "e" mode flag opens the record close-on-exec, so a shell started later does not inherit
    // it.
    QLIBCFilePtr in(fopen(path.c_str(), "re"));
    if (!in) {
        // A missing record usually means a wrong model name for the property, so that case gets
        // its own message.
        if (errno == ENOENT) {
            QLOG(LOG_ERR, "[%s] doesn't exist, check model name for %s", path.c_str(), property);
        } else {
            QLOG(LOG_ERR, "failed to open [%s], errno=%m", path.c_str());
        }
        return std::nullopt;
    }
    return FirstLine(in.get(), path.c_str());
}

// A line that starts with a decimal number in the range of int.
std::optional<int> Decimal(const std::string& line) {
    errno = 0;
    char* end = nullptr;
    // strtol skips leading blanks and takes a sign, and it ignores trailing text: "8 bytes" gives
    // 8. The extra INT_MIN/INT_MAX test matters where long is wider than int.
    const long value = strtol(line.c_str(), &end, 10);
    if (end == line.c_str() || errno == ERANGE || value < INT_MIN || value > INT_MAX) {
        QLOG(LOG_ERR, "unknown alignment [%s]", line.c_str());
        return std::nullopt;
    }
    return static_cast<int>(value);
}

// Gives -1 when the command cannot be started, prints nothing, or its first line is not a number.
int RunningSystemAlignment() {
    const QLIBCPipePtr pipe = QLIBCShellOpenRead(kAlignmentCommand);
    if (!pipe) {
        QLOG(LOG_ERR, "failed to popen [%s], errno=%m", kAlignmentCommand);
        return -1;
    }
    const auto line = FirstLine(pipe.get(), kAlignmentCommand);
    if (!line) return -1;
    return Decimal(*line).value_or(-1);
}

struct LogFile {
    int type;
    const char* key;
    const char* defaultPath;
};

// No entry has type 4, so asking for it fails as an unknown type.
constexpr LogFile kLogFiles[] = {
    {QORV_LOG_SYSTEM, "syslogfile", "/var/log/qorvsys.log"},
    {QORV_LOG_MANAGE, "manlogfile", "/var/log/qorvman1.log"},
    {QORV_LOG_CONNECTION, "connlogfile", "/var/log/qorvconn.log"},
    {QORV_LOG_BACKUP, "bkplogfile", "/var/log/qorvbackup.log"},
    {QORV_LOG_COPY, "copylogfile", "/var/log/qorvcopy.log"},
    {QORV_LOG_NETBACKUP, "netbkplogfile", "/var/log/qorvnetbkp.log"},
    {QORV_LOG_SURVEILLANCE, "surlogfile", "/var/log/qorvsur.log"},
};

}  // namespace

int SystemPlatformGet(const char* szFile, char* szBuf, int cbBuf) {
    if (szFile == nullptr || szBuf == nullptr || cbBuf <= 0) return -1;
    char unique[kUniqueSize] = {};
    if (QLIBCFileGetKeyValue(szFile, "unique", unique, sizeof unique, 0) <= 0) {
        QLOG(LOG_ERR, "failed to get unique from %s errno=[0x%04X %s:%d]", szFile, QLIBC_ERRSTATE_ARGS);
        return -1;
    }
    // For "abc_ppc_x1", first points at "_ppc_x1" and second at "_x1". Ending the text at second
    // leaves "ppc". A value with one "_", such as "abc_ppc", fails.
    char* first = strchr(unique, '_');
    char* second = first != nullptr ? strchr(first + 1, '_') : nullptr;
    if (second == nullptr) {
        QLOG(LOG_ERR, "failed to parse platform from unique: [%s]", unique);
        return -1;
    }
    *second = '\0';
    // snprintf cuts to cbBuf - 1 characters and always terminates the buffer.
    snprintf(szBuf, static_cast<size_t>(cbBuf), "%s", first + 1);
    return 0;
}

int SystemEndianGet(const char* szRoot, const char* szPlatform) {
    // With neither argument nothing is read: the running system is taken as little-endian.
    if (szRoot == nullptr && szPlatform == nullptr) return QORV_ENDIAN_LITTLE;
    if (szRoot != nullptr) {
        // The word must match exactly. An unknown word is logged and the platform name then
        // decides.
        if (const auto word = RecordLine(szRoot, "endian", "endian")) {
            if (*word == "big") return QORV_ENDIAN_BIG;
            if (*word == "little") return QORV_ENDIAN_LITTLE;
            QLOG(LOG_ERR, "unknown endian word [%s]", word->c_str());
        }
    }
    if (szPlatform != nullptr) {
        return StartsWithAny(szPlatform, kBigEndianPlatforms) ? QORV_ENDIAN_BIG : QORV_ENDIAN_LITTLE;
    }
    // Reached only when a root was given, its record did not tell, and no platform name was given.
    return QORV_ENDIAN_UNKNOWN;
}

int SystemMaxAlignGet(const char* szRoot, const char* szPlatform) {
    if (szRoot == nullptr && szPlatform == nullptr) return RunningSystemAlignment();
    if (szRoot != nullptr) {
        if (const auto line = RecordLine(szRoot, "pgsql_alignment", "alignment")) {
            const auto value = Decimal(*line);
            // A negative or non-numeric record does not count and falls through to the platform
            // table.
            if (value && *value >= 0) return *value;
        }
    }
    if (szPlatform != nullptr) return StartsWithAny(szPlatform, kAlign8Platforms) ? 8 : 4;
    return -1;
}

int LogFilePathGet(int type, char* szBuf, int cbBuf) {
    const LogFile* file = nullptr;
    // Types in the table are distinct, so at most one entry matches.
    for (const LogFile& f : kLogFiles)
        if (f.type == type) file = &f;
    if (szBuf == nullptr || cbBuf <= 0 || file == nullptr) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    // A missing, empty or too-long key (result 0 or below) falls back to the default path.
    if (QLIBCFileGetKeyValue(QORV_LOG_CONF_FILE, file->key, szBuf, cbBuf, 0) <= 0) {
        snprintf(szBuf, static_cast<size_t>(cbBuf), "%s", file->defaultPath);
    }
    return 0;
}
