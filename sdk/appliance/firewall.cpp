// Firewall service records: installing a records file, and removing a
// service's rules from the firewall's rule files.
#include "sdk/appliance/firewall.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include "core/handles.h"
#include "core/keyvalue.h"
#include "core/log.h"
#include "core/rewrite.h"
#include "core/sections.h"
#include "core/strings.h"

namespace {

// Mode for the folders MakeDirs creates.
constexpr mode_t kServiceDirMode = 0755;
// Mode given to a newly created installed copy.
constexpr mode_t kServiceFileMode = 0644;

// The empty text also counts as blank.
bool IsBlank(std::string_view text) { return text.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

// '[' must be the very first character, with no leading blank, while trailing blanks after ']' are
// allowed. "[a]  " is a header; " [a]" and "[a" are not.
bool IsHeader(std::string_view text) {
    const size_t last = text.find_last_not_of(" \t\r\n\v\f");
    return !text.empty() && text[0] == '[' && last != std::string_view::npos && text[last] == ']';
}

// The line counts as an entry only when QLIBCStrTrimSpace, given the text before the first '=',
// returns more than 0. A line without '=' is rejected.
bool IsEntry(std::string_view text) {
    const size_t eq = text.find('=');
    if (eq == std::string_view::npos) return false;
    std::string key(text.substr(0, eq));
    return QLIBCStrTrimSpace(key.data(), nullptr) > 0;
}

// The number of the first line that is not part of a records file, 0 when
// every line is.
int FirstBadLine(const std::string& content) {
    // Stays false until the first header, so a key=value line before any section is rejected.
    bool inSection = false;
    int number = 0;
    size_t start = 0;
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        // A last line without a newline still ends at the end of the content.
        end = end == std::string::npos ? content.size() : end + 1;
        const std::string_view text = QLIBCLineText(std::string_view(content).substr(start, end - start));
        // Line numbers start at 1. For example, "[a]\nk=v\nbad\n" returns 3.
        ++number;
        start = end;
        if (IsBlank(text) || QLIBCLineIsComment(text)) continue;
        if (IsHeader(text)) {
            inSection = true;
        } else if (!inSection || !IsEntry(text)) {
            return number;
        }
    }
    return 0;
}

// mkdir -p with mode 0755 for the folders it makes.
bool MakeDirs(const std::string& dir) {
    // The search starts at index 1 so a leading '/' gives no empty prefix. Each prefix is handled
    // in turn ("/usr", "/usr/qorv", ...), and the final substr with npos is the whole path.
    for (size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
        const std::string part = dir.substr(0, slash);
        struct stat st {};
        if (stat(part.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) {
                QLOG(LOG_ERR, "%s is not a directory", part.c_str());
                QLIBC_ERR_SET(ERR_NOT_DIRECTORY);
                return false;
            }
        } else if (mkdir(part.c_str(), kServiceDirMode) != 0 && errno != EEXIST) {
            QLOG(LOG_ERR, "Failed to create %s, errno=%m", part.c_str());
            QLIBC_ERR_SET(ERR_OPEN);
            return false;
        }
        if (slash == std::string::npos) return true;
    }
}

}  // namespace

int ServiceConfInstall(const char* szFile, int blOverwrite) {
    const char* base = szFile == nullptr ? nullptr : strrchr(szFile, '/');
    base = base == nullptr ? szFile : base + 1;
    // Rejecting an empty base (a name ending in '/'), "." or ".." keeps the target a file name
    // inside the records folder.
    if (base == nullptr || base[0] == '\0' || strcmp(base, ".") == 0 || strcmp(base, "..") == 0) {
        QLOG(LOG_ERR, "Bad parameters");
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    std::string content;
    {
        // The source is read inside its own block, so it is closed before anything is written.
        QLIBCFilePtr in(QLIBCFileOpenRead(szFile));
        if (!in) {
            QLOG(LOG_ERR, "Failed to open %s [0x%04X %s:%d]", szFile, QLIBC_ERRSTATE_ARGS);
            return -1;
        }
        if (!QLIBCReadAll(in.get(), content)) {
            QLOG(LOG_ERR, "Failed to read %s, errno=%m", szFile);
            QLIBC_ERR_SET(ERR_READ);
            return -1;
        }
    }
    // The content is checked before any folder is created or file written, so a bad file leaves
    // the system untouched.
    if (const int bad = FirstBadLine(content); bad != 0) {
        QLOG(LOG_ERR, "%s is not a service records file (line %d)", szFile, bad);
        QLIBC_ERR_SET(ERR_LINE_FORMAT);
        return -1;
    }
    if (!MakeDirs(FIREWALL_SERVICE_CONF_DIR)) return -1;
    const std::string target = std::string(FIREWALL_SERVICE_CONF_DIR) + "/" + base;
    struct stat st {};
    // lstat makes an existing link of that name count as present too, so it is kept when
    // overwriting is off.
    if (blOverwrite == 0 && lstat(target.c_str(), &st) == 0) return 0;
    // The fill ignores the old copy (the first stream) and writes the checked bytes; kFail makes
    // the rewrite give up.
    const auto fill = [&content](FILE*, FILE* out) {
        return QLIBCWriteBytes(out, content) ? QLIBCRewriteVerdict::kCommit : QLIBCRewriteVerdict::kFail;
    };
    if (QLIBCFileRewriteOrCreate(target.c_str(), kServiceFileMode, fill, -1) < 0) {
        QLOG(LOG_ERR, "Failed to install %s as %s [0x%04X %s:%d]", szFile, target.c_str(), QLIBC_ERRSTATE_ARGS);
        return -1;
    }
    return 1;
}

int FirewallServiceRemove(const char* szService) {
    if (szService == nullptr || szService[0] == '\0') {
        QLOG(LOG_ERR, "Bad parameters");
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    namespace fs = std::filesystem;
    std::error_code ec;
    // A missing /etc/firewall, or one that is a link or not a directory, means no rules to change.
    if (!fs::is_directory(fs::symlink_status(FIREWALL_RULES_DIR, ec))) return 0;
    int changed = 0;
    bool failed = false;
    int32_t code = 0, line = 0;
    const char* file = nullptr;
    fs::recursive_directory_iterator it(FIREWALL_RULES_DIR, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code typeError;
        // is_regular_file follows links, so the separate is_symlink test skips a link even when it
        // points at a regular file.
        if (!it->is_regular_file(typeError) || it->is_symlink(typeError)) continue;
        const std::string path = it->path().string();
        // A result above 0 means the section was dropped from that file; 0 means the file did not
        // have it.
        const int r = QLIBCFileRemoveSection(path.c_str(), szService);
        if (r < 0) {
            QLOG(LOG_ERR, "Failed to remove [%s] from %s [0x%04X %s:%d]", szService, path.c_str(),
                 QLIBC_ERRSTATE_ARGS);
            // Only the first failure's error state is saved, because later calls overwrite the
            // global state.
            if (!failed) {
                code = QLIBCErrGet();
                file = QLIBCErrGetFile();
                line = QLIBCErrGetLine();
            }
            failed = true;
        } else if (r > 0) {
            ++changed;
        }
    }
    // A listing error returns -1 even when some files were already changed, and it takes
    // precedence over per-file failures.
    if (ec) {
        QLOG(LOG_ERR, "Failed to list %s: %s", FIREWALL_RULES_DIR, ec.message().c_str());
        QLIBC_ERR_SET(ERR_OPEN);
        return -1;
    }
    if (!failed) return changed;
    QLIBCErrSet(code, file, line);  // the first file's cause, not a later file's "not found"
    return -1;
}
