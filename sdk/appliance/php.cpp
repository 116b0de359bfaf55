// PHP settings of the web server: extension.ini and the open_basedir list.
#include "sdk/appliance/php.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <string_view>
#include <vector>

#include "core/handles.h"
#include "core/keyvalue.h"
#include "core/log.h"
#include "core/rewrite.h"
#include "core/strings.h"

namespace {

std::string Trimmed(std::string_view text) {
    std::string s(text);
    // The trimmed length becomes the new size, and a negative result leaves the text empty.
    const int n = QLIBCStrTrimSpace(s.data(), nullptr);
    s.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return s;
}

bool FileNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
}

// True when `text` holds `name` as a whole file name, not as a piece of a
// longer one.
bool NamesFile(std::string_view text, std::string_view name) {
    // Every occurrence is tried, restarting one character on. "gd.so" is not named by "libgd.so",
    // because 'b' is a file-name character, but it is named by "extension=gd.so".
    for (size_t at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
        const size_t end = at + name.size();
        if ((at == 0 || !FileNameChar(text[at - 1])) && (end == text.size() || !FileNameChar(text[end]))) {
            return true;
        }
    }
    return false;
}

// "extension = NAME" with or without a ";" in front.
bool IsExtensionLine(std::string_view text, std::string_view name) {
    QLIBCSzListPtr pair(QLIBCSzListAlloc(512));
    if (!pair) return false;
    const std::string copy(text);
    // Ownership goes to a raw pointer for the call and is taken back from whatever pointer the
    // call leaves in it.
    SzList* list = pair.release();
    const int split = QLIBCStrSepPair(copy.c_str(), &list);
    pair.reset(list);
    if (split != 0 || pair->count != 2) return false;
    std::string key = QLIBCSzListGet(pair.get(), 0);
    // A leading ';' is blanked so that the disabled form matches too. The value must equal the
    // name exactly, not trimmed.
    if (!key.empty() && key[0] == ';') key[0] = ' ';
    return Trimmed(key) == "extension" && std::string_view(QLIBCSzListGet(pair.get(), 1)) == name;
}

// The open_basedir value as PHP takes it: up to its first ";", trimmed.
std::string UncommentedList(const std::string& value) {
    // For example, "/var/www:/tmp ; note" gives "/var/www:/tmp".
    return Trimmed(std::string_view(value).substr(0, value.find(';')));
}

std::vector<std::string> SplitList(const std::string& list) {
    std::vector<std::string> entries;
    size_t start = 0;
    for (;;) {
        const size_t colon = list.find(':', start);
        // Empty parts are kept: "a::b" gives "a", "", "b", and an empty list gives one empty
        // entry.
        entries.push_back(list.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos) return entries;
        start = colon + 1;
    }
}

}  // namespace

int PHPIniGetValue(const char* szFile, const char* szKey, std::string* value) {
    if (value == nullptr) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    // The file may change between asking for the length and reading.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // A call without a buffer returns the size needed; 0 or a negative result is passed
        // straight back. The loop makes up to three tries, retrying only when ERR_BUFFER_TOO_SMALL
        // shows the value grew between the calls.
        const int need = QLIBCFileGetKeyValue(szFile, szKey, nullptr, 0, 0);
        if (need <= 0) return need;
        std::string buf(static_cast<size_t>(need), '\0');
        const int r = QLIBCFileGetKeyValue(szFile, szKey, buf.data(), need, 0);
        if (r > 0) {
            // r counts the terminator, so r - 1 characters are kept and r is returned.
            buf.resize(static_cast<size_t>(r) - 1);
            *value = std::move(buf);
            return r;
        }
        if (r == 0 || QLIBCErrGet() != ERR_BUFFER_TOO_SMALL) return r;
    }
    return -1;
}

int PHPExtensionFileRewrite(const std::function<std::string(std::string_view line)>& edit) {
    const char* file = PHP_EXTENSION_FILE;
    {
        // A file that is missing or unreadable is reported before the rewrite begins; when the
        // path is a directory, the log gives EISDIR.
        QLIBCFilePtr probe(QLIBCFileOpenRead(file));
        if (!probe) {
            const int err = errno;
            struct stat st {};
            const bool directory = stat(file, &st) == 0 && S_ISDIR(st.st_mode);
            QLOG(LOG_ERR, "open %s failed (%s)", file, strerror(directory ? EISDIR : err));
            QLIBC_ERR_SET(ERR_OPEN);
            return -1;
        }
    }
    // Each line is written as `edit` returns it, so an empty result drops the line. A failure logs
    // and sets its own error, which is why kFill adds nothing below.
    const auto fill = [&](FILE* in, FILE* out) {
        QLIBCLineReader reader(in);
        std::string_view line;
        while (reader.Next(line)) {
            const std::string result = edit(line);
            fwrite(result.data(), 1, result.size(), out);
        }
        if (!reader.Complete()) {
            QLOG(LOG_ERR, "parse error! (%s)", strerror(errno));
            QLIBC_ERR_SET(ERR_READ);
            return QLIBCRewriteVerdict::kFail;
        }
        if (ferror(out) != 0) {
            QLOG(LOG_ERR, "write file fail! (%s)", strerror(errno));
            QLIBC_ERR_SET(ERR_WRITE);
            return QLIBCRewriteVerdict::kFail;
        }
        return QLIBCRewriteVerdict::kCommit;
    };
    QLIBCRewriteFailure failure;
    if (QLIBCFileRewrite(file, fill, ERR_READ, &failure) >= 0) return 0;
    const char* err = strerror(failure.error);
    using Stage = QLIBCRewriteStage;
    // Turns the rewrite's failing stage and errno into the log message for that step.
    switch (failure.stage) {
    case Stage::kOpenTarget:
    case Stage::kStatTarget:
        QLOG(LOG_ERR, "open %s failed (%s)", file, err);
        break;
    case Stage::kCreateTemp:
        QLOG(LOG_ERR, "mkstemp %s failed (%s)", (std::string(file) + ".XXXXXX").c_str(), err);
        break;
    case Stage::kOpenTemp:
        QLOG(LOG_ERR, "fdopen failed (%s)", err);
        break;
    case Stage::kRename:
        QLOG(LOG_ERR, "rename error! (%s)", err);
        break;
    case Stage::kRead:
        QLOG(LOG_ERR, "parse error! (%s)", err);
        break;
    case Stage::kWrite:
    case Stage::kFlush:
    case Stage::kSync:
    case Stage::kOwner:
    case Stage::kMode:
    case Stage::kClose:
        QLOG(LOG_ERR, "write file fail! (%s)", err);
        break;
    case Stage::kNone:
    case Stage::kFill:  // the fill logged its own
        break;
    }
    return -1;
}

int PHPExtensionSet(const char* szExtension, int blEnable) {
    if (szExtension == nullptr || szExtension[0] == '\0') {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    const std::string_view name(szExtension);
    const std::string wanted = std::string(blEnable != 0 ? "" : ";") + "extension = " + szExtension + "\n";
    return PHPExtensionFileRewrite([&](std::string_view line) {
        const std::string_view text = QLIBCLineText(line);
        // Lines that do not name the file stay as they are. A line naming it is replaced by
        // `wanted` when it is an extension line and dropped otherwise. Nothing is added when no
        // such line exists.
        if (!NamesFile(text, name)) return std::string(line);
        return IsExtensionLine(text, name) ? wanted : std::string();
    });
}

int PHPOpenBaseDirSet(const char* szPath, int blAdd) {
    if (szPath == nullptr || szPath[0] == '\0') {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    const std::string path(szPath);
    std::string stored;
    // A negative read fails. A result of 0 leaves `stored` empty, which gives an empty list.
    if (PHPIniGetValue(PHP_USER_SETTING_FILE, "open_basedir", &stored) < 0) return -1;
    const std::string list = UncommentedList(stored);
    std::string value;
    if (blAdd != 0) {
        if (list.empty()) {
            value = path;
        } else {
            // An entry already present means there is nothing to write. Otherwise the path goes in
            // front: "/a:/b" plus "/c" gives "/c:/a:/b".
            for (const auto& entry : SplitList(list)) {
                if (entry == path) return 0;
            }
            value = path + ":" + list;
        }
    } else {
        bool removed = false, first = true;
        // Every equal entry is removed and the others keep their order: removing "/a" from
        // "/a:/c:/a" gives "/c". Nothing is written when no entry matched.
        for (const auto& entry : SplitList(list)) {
            if (entry == path) {
                removed = true;
                continue;
            }
            if (!first) value += ':';
            value += entry;
            first = false;
        }
        if (!removed) return 0;
    }
    // The value is rebuilt from the trimmed list, so any text after ';' in the stored value is not
    // written back.
    return QLIBCFileSetKeyValue(PHP_USER_SETTING_FILE, "open_basedir", value.c_str(), PHP_USER_SETTING_FORMAT) > 0
               ? 0
               : -1;
}
