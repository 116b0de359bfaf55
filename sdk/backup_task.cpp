// Backup task configuration: task files read into records, one task written
// back at a time.
#include "sdk/backup_task.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "core/handles.h"
#include "core/keyvalue.h"
#include "core/log.h"
#include "core/rewrite.h"
#include "core/sections.h"
#include "core/strings.h"
#include "sdk/appliance/encoding.h"
#include "sdk/appliance/hostid.h"
#include "sdk/appliance/pass_crypt.h"

namespace {

// Buffer for the host name that QORVLnxGetHostname fills in QORVBkpCreateHostMac.
constexpr size_t kHostNameSize = 65;
constexpr const char* kLocalDestDirDefault = "LocalBackup";

// The plain text of a stored "server_pass2": the new scheme's form is
// decrypted with its key, anything else is read as the old builds stored it
// (Base64 of the old scheme's cipher text). A value that is neither, or that
// does not decrypt, gives the empty text; the error state is left as it was,
// since the record itself is sound.
std::string PlainServerPass2(const char* stored) {
    // The error state is saved before decoding and restored at the end on every path, so
    // decryption failures never reach the caller's error code.
    const int32_t code = QLIBCErrGet();
    const char* file = QLIBCErrGetFile();
    const int32_t line = QLIBCErrGetLine();
    std::string plain;
    if (stored != nullptr && stored[0] != '\0') {
        if (QLIBCryptSzIsEncrypted(stored) != 0) {
            std::string buf(strlen(stored) + 1, '\0');
            // A result n > 0 is taken as the length including the terminator, so n - 1 characters
            // are kept. n <= 0 leaves the text empty.
            const int n = QLIBCryptSzDecrypt(stored, buf.data(), static_cast<int>(buf.size()));
            if (n > 0) plain.assign(buf.data(), static_cast<size_t>(n - 1));
        } else {
            int n = 0;
            char* decoded = QORVEncodingBase64Decode(stored, &n);
            if (decoded != nullptr) {
                std::string buf(static_cast<size_t>(n) + 1, '\0');
                // The old form is Base64-decoded first and then passed through QORVBufCrypt. A
                // non-negative result is the character count, and the decoded buffer is freed
                // either way.
                const int len = QORVBufCrypt(decoded, n, buf.data(), static_cast<int>(buf.size()));
                if (len >= 0) plain.assign(buf.data(), static_cast<size_t>(len));
                free(decoded);
            }
        }
    }
    QLIBCErrSet(code, file, line);
    return plain;
}

// The destination type names, indexed by their numbers.
constexpr const char* kDestTypes[] = {"internal", "usb", "esata", "usbbkp", "esatabkp"};

const char* FileOfType(int type) {
    switch (type) {
        case QORV_BKP_TYPE_NET: return QORV_NETBKP_CONF;
        case QORV_BKP_TYPE_LOCAL: return QORV_LOCALBKP_CONF;
        case QORV_BKP_TYPE_S3: return QORV_NETBKPS3_CONF;
        default: return nullptr;
    }
}

const char* AllocNameOfType(int type) {
    switch (type) {
        case QORV_BKP_TYPE_NET: return "QORVNetBkpConfAlloc";
        case QORV_BKP_TYPE_LOCAL: return "QORVLocalBkpConfAlloc";
        // The default branch stands for the S3 type. The shown callers check FileOfType first, so
        // only the three known types reach these switches.
        default: return "QORVNetBkpS3ConfAlloc";
    }
}

void* AllocOfType(int type, const char* name, const SzHash* hash) {
    switch (type) {
        case QORV_BKP_TYPE_NET: return QORVNetBkpConfAlloc(name, hash);
        case QORV_BKP_TYPE_LOCAL: return QORVLocalBkpConfAlloc(name, hash);
        default: return QORVNetBkpS3ConfAlloc(name, hash);
    }
}

void FreeOfType(int type, void* record) {
    switch (type) {
        case QORV_BKP_TYPE_NET: QORVNetBkpConfFree(static_cast<QORVNETBKPCONF*>(record)); break;
        case QORV_BKP_TYPE_LOCAL: QORVLocalBkpConfFree(static_cast<QORVLOCALBKPCONF*>(record)); break;
        default: QORVNetBkpS3ConfFree(static_cast<QORVNETBKPS3CONF*>(record)); break;
    }
}

// Fills record fields from a section's pairs; notes an allocation failure.
struct FieldReader {
    const SzHash* hash;
    bool failed = false;

    // Strings come back null when strdup fails; `failed` records this so the whole record can be
    // freed.
    const char* Raw(const char* key) const { return QLIBCSzHashGetValue(hash, key); }
    // Decimal text as strtol reads it (not a number reads as 0), or `def`.
    int32_t Number(const char* key, int32_t def) const {
        const char* v = Raw(key);
        // strtol reads the leading decimal: "12abc" gives 12, "abc" gives 0. The result is cut to
        // int32_t.
        return v == nullptr ? def : static_cast<int32_t>(strtol(v, nullptr, 10));
    }
    char* Copy(const char* text) {
        char* copy = strdup(text);
        if (copy == nullptr) failed = true;
        return copy;
    }
    char* String(const char* key, const char* def = "") {
        const char* v = Raw(key);
        return Copy(v != nullptr ? v : def);
    }
};

// Sets the keys a record writes into the hash of the section.
struct FieldWriter {
    // Holds the variable's address because QLIBCSzHashSetValue may move the hash. After the first
    // failure, later sets are skipped.
    SzHash** hash;
    bool failed = false;

    void String(const char* key, const char* value) {
        if (!failed && QLIBCSzHashSetValue(hash, key, value != nullptr ? value : "") < 0) failed = true;
    }
    void Number(const char* key, int32_t value) {
        String(key, std::to_string(value).c_str());
    }
};

struct HostIds {
    char hostMac[QORV_BKP_HOSTMAC_SIZE];
    std::string taskId;
};

// The host MAC name and the default task id, or false (logged).
bool MakeHostIds(HostIds& ids) {
    if (QORVBkpCreateHostMac(ids.hostMac, sizeof ids.hostMac) != 0) {
        QLOG(LOG_ERR, "QORVBkpCreateHostMac() failed.");
        return false;
    }
    // For example, "host_AABBCCDDEEFF" gives the default task id "host_AABBCCDDEEFF_0".
    ids.taskId = std::string(ids.hostMac) + "_" + std::to_string(0);
    return true;
}

bool BadAllocArgs(const char* name, const SzHash* hash) {
    if (name == nullptr || name[0] == '\0' || hash == nullptr) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return true;
    }
    return false;
}

// Makes a missing task file holding the one section `name`, with `mode`
// (less the umask): the file appears whole under its name or not at all.
// 1 when made, 0 when the file exists, -1.
int CreateTaskFile(const char* file, mode_t mode, const char* name, const SzHash* hash) {
    struct stat st;
    // An existing file returns 0 untouched. Any stat error other than ENOENT fails.
    if (stat(file, &st) == 0) return 0;
    if (errno != ENOENT) {
        QLOG(LOG_ERR, "Failed to stat file [%s], errno=[%d/%m]", file, errno);
        QLIBC_ERR_SET(ERR_STAT);
        return -1;
    }
    // umask can only be read by setting it, so it is put back at once. Example: 0666 with umask
    // 022 gives 0644.
    const mode_t mask = umask(0);
    umask(mask);
    bool existed = false;
    // The same bytes as an addition to an empty file.
    const auto fill = [&](FILE* in, FILE* out) {
        // A non-null `in` means the file appeared after the stat. Nothing is written then, and 0
        // sends the caller to add the section instead.
        if (in != nullptr) {
            existed = true;
            return QLIBCRewriteVerdict::kDiscard;
        }
        if (!QLIBCWriteBytes(out, "\n")) return QLIBCRewriteVerdict::kFail;
        return QLIBCFileHash2File(out, name, hash, QORV_BKP_ENTRY_FORMAT) == 0 ? QLIBCRewriteVerdict::kCommit
                                                                                : QLIBCRewriteVerdict::kFail;
    };
    if (QLIBCFileRewriteOrCreate(file, mode & ~mask, fill) < 0) {
        QLOG(LOG_ERR, "Failed to open file [%s], errno=[%d/%m]", file, errno);
        return -1;
    }
    return existed ? 0 : 1;
}

// True when a section `name` other than `old` is in the file already.
bool OtherSectionExists(const char* file, const char* name, bool& failed) {
    QLIBCSzListPtr names(QLIBCSzListAlloc(1024));
    if (!names) {
        QLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        failed = true;
        return false;
    }
    // QLIBCFileEnumSection takes the list's address and may replace it, so ownership goes to a raw
    // pointer and back again.
    SzList* list = names.release();
    const int n = QLIBCFileEnumSection(file, &list);
    names.reset(list);
    if (n < 0) {
        failed = true;
        return false;
    }
    return QLIBCSzListFind(names.get(), name) >= 0;
}

// Writes one task: `fill` sets the record's keys. An existing section `old`
// with entries is replaced (and renamed), else the task is added.
template <typename Fill>
int SetOne(const char* file, mode_t newFileMode, const char* oldName, const char* setName, Fill fill) {
    // The hash is filled from the old section. Keys the fill does not write, such as
    // "dest_directory" or "task_id", therefore survive an update.
    if (setName == nullptr || setName[0] == '\0') {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    SzHash* hash = QLIBCSzHashAlloc(1024);
    if (hash == nullptr) {
        QLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return -1;
    }
    // The hash may move as it grows: freed through the variable, not a copy.
    struct HashGuard {
        SzHash*& h;
        ~HashGuard() { QLIBCSzHashFree(h); }
    } guard{hash};
    int found = 0;
    if (oldName != nullptr && oldName[0] != '\0') found = QLIBCFileGetSection(file, oldName, &hash);
    if (found < 0) return -1;
    // Not found, or no old name given, means the task is added under setName.
    const bool update = found > 0;

    FieldWriter writer{&hash};
    // The three setters' fills always return 0. A failed set shows up only through writer.failed.
    if (fill(writer) != 0) return -1;
    if (writer.failed) {
        QLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return -1;
    }

    if (!update) {
        // A missing file is created holding just this section; an existing file gets
        // QLIBCFileAddSection, which must report at least 1.
        const int made = CreateTaskFile(file, newFileMode, setName, hash);
        if (made < 0) return -1;
        if (made == 0 && QLIBCFileAddSection(file, setName, hash, QORV_BKP_ENTRY_FORMAT) < 1) {
            QLOG(LOG_ERR, "QLIBCFileAddSection() failed!! szFile=[%s], section=[%s], errno=[0x%04X]", file, setName,
                 static_cast<unsigned>(QLIBCErrGet()));
            return -1;
        }
        return 0;
    }
    // A rename onto the name of another task would leave two sections of
    // one name, and the next write of either would overwrite both.
    if (strcmp(oldName, setName) != 0) {
        bool failed = false;
        const bool taken = OtherSectionExists(file, setName, failed);
        if (failed) {
            QLOG(LOG_ERR, "Failed to list the sections of [%s], errno=[0x%04X]", file,
                 static_cast<unsigned>(QLIBCErrGet()));
            return -1;
        }
        if (taken) {
            QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
            QLOG(LOG_ERR, "Failed to rename section [%s] to [%s] in [%s]: the name is taken, errno=[0x%04X]",
                 oldName, setName, file, static_cast<unsigned>(QLIBCErrGet()));
            return -1;
        }
    }
    // Rewrites the old section's entries and header under setName.
    if (QLIBCFileSetSection(file, oldName, setName, hash, QORV_BKP_ENTRY_FORMAT) < 0) {
        QLOG(LOG_ERR,
             "QLIBCFileSetSection() failed!! szFile=[%s], old_section=[%s], new_section=[%s], errno=[0x%04X]", file,
             oldName, setName, static_cast<unsigned>(QLIBCErrGet()));
        return -1;
    }
    return 0;
}

// The records built so far, freed unless handed to the caller.
struct RecordArray {
    // On destruction the records and the array are freed through QORVBackupConfFreeAll, unless
    // items was nulled when handed to the caller.
    void** items = nullptr;
    int count = 0;
    int type = 0;
    ~RecordArray() {
        if (items != nullptr) QORVBackupConfFreeAll(items, count, type);
    }
};

// Builds the record of the pending section into `records`; false (logged) on failure.
bool BuildPending(RecordArray& records, const std::string& name, const SzHash* hash) {
    // An empty name means no section is pending: either nothing has come before the first header,
    // or the header's name failed to parse. Nothing is built then.
    if (name.empty()) return true;
    void* record = AllocOfType(records.type, name.c_str(), hash);
    if (record == nullptr) {
        QLOG(LOG_ERR, "%s() failed!! szCurSetName=[%s], idx=[%d], errno=[0x%04X]", AllocNameOfType(records.type),
             name.c_str(), records.count, static_cast<unsigned>(QLIBCErrGet()));
        return false;
    }
    records.items[records.count++] = record;
    return true;
}

// The name of a header line: after its first "[" up to its last "]".
bool TakeSectionName(std::string_view text, std::string& name) {
    const size_t open = text.find('[');
    const size_t close = text.rfind(']');
    name.clear();
    // The name is the text between the first "[" and the last "]", with inner blanks kept. A
    // longer name than QORV_BKP_SET_NAME_MAX gives false and leaves `name` empty.
    if (open == std::string_view::npos || close == std::string_view::npos || close <= open) return false;
    if (close - open - 1 > QORV_BKP_SET_NAME_MAX) return false;
    name.assign(text.substr(open + 1, close - open - 1));
    return true;
}

// Stores the pair of one entry line of the current section. False when the
// process cannot go on (logged); a line that is no pair is skipped.
bool StoreEntryLine(std::string_view text, SzList** pair, SzHash** hash) {
    std::string line(text);
    if (QLIBCStrTrimSpace(line.data(), nullptr) < 0) {
        QLOG(LOG_ERR, "QLIBCStrTrimSpace() failed! szInput[%s], errno=[0x%04X]", line.c_str(),
             static_cast<unsigned>(QLIBCErrGet()));
        return false;
    }
    // A blank line is skipped. The pair list is cleared so the split fills indexes 0 and 1 afresh.
    if (line[0] == '\0') return true;
    QLIBCSzListClear(*pair);
    if (QLIBCStrSepPair(line.c_str(), pair) != 0) {
        QLOG(LOG_ERR, "QLIBCStrSepPair [%s] failed!! errno=[0x%04X]", line.c_str(),
             static_cast<unsigned>(QLIBCErrGet()));
        // A line that does not split is logged and skipped, and reading goes on.
        return true;
    }
    if (QLIBCSzHashSetValue(hash, QLIBCSzListGet(*pair, 0), QLIBCSzListGet(*pair, 1)) < 0) {
        QLOG(LOG_ERR, "QLIBCSzHashSetValue() failed. errno=[0x%04X]", static_cast<unsigned>(QLIBCErrGet()));
        return false;
    }
    return true;
}

}  // namespace

int QORVBkpCreateHostMac(char* szBuf, size_t cbBuf) {
    if (szBuf == nullptr || cbBuf == 0) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    char host[kHostNameSize];
    if (QORVLnxGetHostname(host, sizeof host) != 0) {
        QLOG(LOG_ERR, "QORVLnxGetHostname() failed!! qorverr=[0x%04X]", static_cast<unsigned>(QLIBCErrGet()));
        return -1;
    }
    uint8_t mac[6];
    if (QORVNetGetCard1(mac) != 0) {
        QLOG(LOG_ERR, "QORVNetGetCard1() failed!! qorverr=[0x%04X]", static_cast<unsigned>(QLIBCErrGet()));
        return -1;
    }
    // The result is the host name, "_", then 12 upper-case hex digits of the first card's MAC.
    // Truncation is an error, not a shortened id.
    const int n = snprintf(szBuf, cbBuf, "%s_%02X%02X%02X%02X%02X%02X", host, mac[0], mac[1], mac[2], mac[3],
                           mac[4], mac[5]);
    if (n < 0 || static_cast<size_t>(n) >= cbBuf) {
        QLIBC_ERR_SET(ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    return 0;
}

int QORVBackupConfSectionCount(const char* szFile) {
    if (szFile == nullptr) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    struct stat st;
    // A missing file counts as zero sections. Other stat errors go on to the open, which reports
    // ERR_OPEN.
    if (stat(szFile, &st) != 0 && errno == ENOENT) return 0;
    QLIBCFilePtr in(QLIBCFileOpenRead(szFile));
    if (!in) {
        QLIBC_ERR_SET(ERR_OPEN);
        return -1;
    }
    QLIBCLineReader reader(in.get());
    std::string_view line;
    int count = 0;
    while (reader.Next(line)) count += QLIBCSectionIsHeader(QLIBCLineText(line)) ? 1 : 0;
    if (!reader.Complete()) {
        QLIBC_ERR_SET(ERR_READ);
        return -1;
    }
    return count;
}

int QORVBackupConfGetAll(void*** pppRecords, int type) {
    if (pppRecords == nullptr) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    const char* file = FileOfType(type);
    if (file == nullptr) return -1;
    return QORVBackupConfReadFile(file, type, pppRecords);
}

int QORVBackupConfReadFile(const char* szFile, int type, void*** pppRecords) {
    if (szFile == nullptr || pppRecords == nullptr) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    // An unknown type is rejected before *pppRecords is touched.
    if (FileOfType(type) == nullptr) return -1;
    *pppRecords = nullptr;
    const int total = QORVBackupConfSectionCount(szFile);
    if (total < 0) {
        QLOG(LOG_ERR, "QORVBackupConfSectionCount() failed!! errno=[0x%04X]", static_cast<unsigned>(QLIBCErrGet()));
        return -1;
    }
    // For no sections, the result is 0 with *pppRecords left null.
    if (total == 0) return 0;

    RecordArray records;
    records.type = type;
    records.items = static_cast<void**>(calloc(static_cast<size_t>(total), sizeof(void*)));
    QLIBCSzListPtr pairOwned(QLIBCSzListAlloc(512));
    QLIBCSzHashPtr hashOwned(QLIBCSzHashAlloc(1024));
    // Early returns free whatever was allocated through the owners and RecordArray.
    if (records.items == nullptr || !pairOwned || !hashOwned) {
        QLOG(LOG_ERR, "out of memory!!");
        QLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return -1;
    }
    QLIBCFilePtr in(QLIBCFileOpenRead(szFile));
    if (!in) {
        QLIBC_ERR_SET(ERR_OPEN);
        return -1;
    }
    // The helpers take these by address and may replace them, so they are owned again right after
    // read(), whatever its result.
    SzList* pair = pairOwned.release();
    SzHash* hash = hashOwned.release();
    const auto read = [&]() -> bool {
        QLIBCLineReader reader(in.get());
        std::string_view line;
        std::string name;
        while (reader.Next(line)) {
            const std::string_view text = QLIBCLineText(line);
            // At each header, the previous section's pairs become a record before the hash is
            // cleared. Example: "[a]", "x=1", "[b]", "y=2" builds a from {x=1} at "[b]" and b from
            // {y=2} after the last line.
            if (QLIBCSectionIsHeader(text)) {
                // Keeps the array index below the header count taken earlier, even if the file
                // gained headers in between.
                if (records.count >= total) {
                    QLOG(LOG_ERR, "iCount [%d] >= cBkpset [%d].", records.count, total);
                    return false;
                }
                if (!BuildPending(records, name, hash)) return false;
                if (!TakeSectionName(text, name)) {
                    // An unreadable name is logged and left empty, so its entries are ignored
                    // until the next header; reading goes on.
                    QLIBC_ERR_SET(ERR_BUFFER_TOO_SMALL);
                    QLOG(LOG_ERR, "Failed to parse section name[%s], errno=[0x%04X]", std::string(text).c_str(),
                         static_cast<unsigned>(QLIBCErrGet()));
                }
                QLIBCSzHashRemoveAll(hash);
                continue;
            }
            if (name.empty()) continue;
            if (!StoreEntryLine(text, &pair, &hash)) return false;
        }
        if (!reader.Complete()) {
            QLIBC_ERR_SET(ERR_READ);
            return false;
        }
        // The last section is still pending when the lines run out.
        if (records.count >= total) {
            QLOG(LOG_ERR, "iCount [%d] >= cBkpset [%d].", records.count, total);
            return false;
        }
        return BuildPending(records, name, hash);
    };
    const bool ok = read();
    pairOwned.reset(pair);
    hashOwned.reset(hash);
    if (!ok) return -1;
    // When every section was skipped, 0 is returned and RecordArray frees the empty array.
    if (records.count == 0) return 0;
    *pppRecords = records.items;
    records.items = nullptr;
    return records.count;
}

void QORVBackupConfFreeAll(void** ppRecords, int count, int type) {
    // A bad type frees nothing. A null array is accepted.
    if (FileOfType(type) == nullptr) {
        QLOG(LOG_ERR, "Failed to free backup conf struct due to bad backup type [%d]!", type);
        return;
    }
    if (ppRecords == nullptr) return;
    for (int i = 0; i < count; ++i) {
        if (ppRecords[i] != nullptr) FreeOfType(type, ppRecords[i]);
    }
    free(ppRecords);
}

QORVNETBKPCONF* QORVNetBkpConfAlloc(const char* szSetName, const SzHash* pHash) {
    if (BadAllocArgs(szSetName, pHash)) return nullptr;
    HostIds ids;
    if (!MakeHostIds(ids)) return nullptr;
    // calloc leaves every pointer null, so QORVNetBkpConfFree can free a record that was filled
    // only partly.
    auto* c = static_cast<QORVNETBKPCONF*>(calloc(1, sizeof(QORVNETBKPCONF)));
    if (c == nullptr) {
        QLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    FieldReader r{pHash};
    c->lastBkpStatus = r.Number("last_bkp_status", -1);
    c->ssh = r.Number("ssh", 0);
    // What this library writes is "data_compression"; older files have "compression".
    c->compression = r.Raw("data_compression") != nullptr ? r.Number("data_compression", 0) : r.Number("compression", 0);
    c->blockBkp = r.Number("blockbkp", 0);
    c->incrBkp = r.Number("incrbkp", 0);
    c->metadataBkp = r.Number("metadatabkp", 1);
    c->eaBkp = r.Number("qorveabkp", 1);
    c->serverType = r.Number("server_type", 1);
    c->szSetName = r.Copy(szSetName);
    c->szServer = r.String("bkp_server");
    c->szServerIP = r.String("bkp_ip");
    c->szUser = r.String("bkp_auth_user");
    c->szServerPass = r.String("server_pass");
    c->szLastBkpTime = r.String("last_bkp_time");
    c->szModule = r.String("bkp_module");
    c->szServerPass2 = r.String("server_pass2");
    c->szFolders = r.String("bkp_folders");
    c->szApps = r.String("bkp_apps");
    const char* version = r.Raw("data_version");
    // Only "qvx_3_1" gives 2; a missing or any other value gives 1.
    c->dataVersion = version != nullptr && strcmp(version, "qvx_3_1") == 0 ? 2 : 1;
    // Decoded from the stored copy. If that copy failed it is null, and the plain text is "".
    c->szServerPass2Plain = r.Copy(PlainServerPass2(c->szServerPass2).c_str());
    c->szLastBkpUser = r.String("last_bkp_user");
    c->szDestDir = r.String("dest_directory", ids.hostMac);
    c->szTaskId = r.String("task_id", ids.taskId.c_str());
    c->maxConfVersion = r.Number("maxConfVersion", 1);
    const char* limit = r.Raw("bandwidthlimit");
    c->bandwidthLimit = r.Number("bandwidthlimit", 0);
    // "512" sets the flag; a missing key, "" or "0" does not.
    c->blBandwidthLimitSet = limit != nullptr && limit[0] != '\0' && strcmp(limit, "0") != 0 ? 1 : 0;
    if (r.failed) {
        QORVNetBkpConfFree(c);
        QLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    return c;
}

QORVNETBKPS3CONF* QORVNetBkpS3ConfAlloc(const char* szSetName, const SzHash* pHash) {
    if (BadAllocArgs(szSetName, pHash)) return nullptr;
    HostIds ids;
    if (!MakeHostIds(ids)) return nullptr;
    auto* c = static_cast<QORVNETBKPS3CONF*>(calloc(1, sizeof(QORVNETBKPS3CONF)));
    if (c == nullptr) {
        QLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    FieldReader r{pHash};
    c->lastBkpStatus = r.Number("last_bkp_status", -1);
    c->ssh = r.Number("ssh", 0);
    c->incrBkp = r.Number("incrbkp", 0);
    c->metadataBkp = r.Number("metadatabkp", 1);
    c->eaBkp = r.Number("qorveabkp", 1);
    c->rrs = r.Number("RRS", 0);
    c->szSetName = r.Copy(szSetName);
    c->szAccessKey = r.String("accesskey");
    c->szSecretKey = r.String("secretkey");
    c->szLastBkpTime = r.String("last_bkp_time");
    c->szBucketName = r.String("bucket_name");
    c->szFolders = r.String("bkp_folders");
    c->szApps = r.String("bkp_apps");
    c->szDestDir = r.String("dest_directory", ids.hostMac);
    c->szTaskId = r.String("task_id", ids.taskId.c_str());
    c->maxConfVersion = r.Number("maxConfVersion", 1);
    if (r.failed) {
        QORVNetBkpS3ConfFree(c);
        QLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    return c;
}

QORVLOCALBKPCONF* QORVLocalBkpConfAlloc(const char* szSetName, const SzHash* pHash) {
    if (BadAllocArgs(szSetName, pHash)) return nullptr;
    // Only the task id, which is never written, needs the host MAC name: a
    // task is built without it (the id's default is then empty).
    HostIds ids{};
    // A failure of MakeHostIds is ignored. ids stays zero-initialised, so the default task id is
    // "".
    if (QLIBCSzHashGetValue(pHash, "task_id") == nullptr) MakeHostIds(ids);
    auto* c = static_cast<QORVLOCALBKPCONF*>(calloc(1, sizeof(QORVLOCALBKPCONF)));
    if (c == nullptr) {
        QLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    FieldReader r{pHash};
    c->destType = -1;
    // Exact, case-sensitive match against kDestTypes. A missing or unknown value leaves -1.
    if (const char* dest = r.Raw("dest_type")) {
        for (int32_t i = 0; i < static_cast<int32_t>(std::size(kDestTypes)); ++i) {
            if (strcmp(dest, kDestTypes[i]) == 0) c->destType = i;
        }
    }
    c->incrBkp = r.Number("incrbkp", 0);
    c->metadataBkp = r.Number("metadatabkp", 1);
    c->eaBkp = r.Number("qorveabkp", 1);
    c->szSetName = r.Copy(szSetName);
    c->szDestId = r.String("dest_id");
    c->szDestShare = r.String("dest_share");
    c->szFolders = r.String("bkp_folders");
    c->szApps = r.String("bkp_apps");
    c->szLastBkpTime = r.String("last_bkp_time");
    c->szLastBkpResult = r.String("last_bkp_result");
    c->szDestDir = r.String("dest_directory", kLocalDestDirDefault);
    c->szTaskId = r.String("task_id", ids.taskId.c_str());
    c->maxConfVersion = r.Number("maxConfVersion", 1);
    if (r.failed) {
        QORVLocalBkpConfFree(c);
        QLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    return c;
}

int QORVNetBkpConfSetOne(const char* szOldName, const QORVNETBKPCONF* pConf) {
    if (pConf == nullptr) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    // The file holds pass codes: a new one is for root only.
    return SetOne(QORV_NETBKP_CONF, 0600, szOldName, pConf->szSetName, [pConf](FieldWriter& w) {
        w.Number("last_bkp_status", pConf->lastBkpStatus);
        w.Number("ssh", pConf->ssh);
        // Only "data_compression" is written. An old "compression" key stays in the section, but
        // the reader prefers the new key.
        w.Number("data_compression", pConf->compression);
        w.Number("blockbkp", pConf->blockBkp);
        w.Number("incrbkp", pConf->incrBkp);
        w.Number("server_type", pConf->serverType);
        w.String("bkp_server", pConf->szServer);
        w.String("bkp_ip", pConf->szServerIP);
        w.String("bkp_auth_user", pConf->szUser);
        w.String("server_pass", pConf->szServerPass);
        w.String("last_bkp_time", pConf->szLastBkpTime);
        w.String("bkp_module", pConf->szModule);
        w.String("server_pass2", pConf->szServerPass2);
        w.String("bkp_folders", pConf->szFolders);
        w.String("bkp_apps", pConf->szApps);
        if (pConf->dataVersion == 1) {
            w.String("data_version", "qvx_3_0");
        } else if (pConf->dataVersion == 2) {
            w.String("data_version", "qvx_3_1");
        } else {
            // With no "data_version" set, an updated section keeps the value it had.
            QLOG(LOG_ERR, "invalid data format");
        }
        w.String("last_bkp_user", pConf->szLastBkpUser);
        w.Number("maxConfVersion", pConf->maxConfVersion);
        w.Number("bandwidthlimit", pConf->bandwidthLimit);
        return 0;
    });
}

int QORVNetBkpS3ConfSetOne(const char* szOldName, const QORVNETBKPS3CONF* pConf) {
    if (pConf == nullptr) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    // The file holds secret keys: a new one is for root only.
    return SetOne(QORV_NETBKPS3_CONF, 0600, szOldName, pConf->szSetName, [pConf](FieldWriter& w) {
        w.Number("last_bkp_status", pConf->lastBkpStatus);
        w.Number("ssh", pConf->ssh);
        w.Number("incrbkp", pConf->incrBkp);
        w.Number("RRS", pConf->rrs);
        w.String("accesskey", pConf->szAccessKey);
        w.String("secretkey", pConf->szSecretKey);
        w.String("last_bkp_time", pConf->szLastBkpTime);
        w.String("bucket_name", pConf->szBucketName);
        w.String("bkp_folders", pConf->szFolders);
        w.String("bkp_apps", pConf->szApps);
        w.Number("maxConfVersion", pConf->maxConfVersion);
        return 0;
    });
}

int QORVLocalBkpConfSetOne(const char* szOldName, const QORVLOCALBKPCONF* pConf) {
    if (pConf == nullptr) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    return SetOne(QORV_LOCALBKP_CONF, 0666, szOldName, pConf->szSetName, [pConf](FieldWriter& w) {
        // Out of range, "dest_type" is not written, so an updated section keeps its old value and
        // a new one lacks the key.
        if (pConf->destType >= 0 && pConf->destType < static_cast<int32_t>(std::size(kDestTypes))) {
            w.String("dest_type", kDestTypes[pConf->destType]);
        } else {
            QLOG(LOG_ERR, "invalid destination type [%d]", pConf->destType);
        }
        w.Number("incrbkp", pConf->incrBkp);
        w.String("dest_id", pConf->szDestId);
        w.String("dest_share", pConf->szDestShare);
        w.String("bkp_folders", pConf->szFolders);
        w.String("bkp_apps", pConf->szApps);
        w.String("last_bkp_time", pConf->szLastBkpTime);
        w.String("last_bkp_result", pConf->szLastBkpResult);
        w.Number("maxConfVersion", pConf->maxConfVersion);
        return 0;
    });
}

void QORVNetBkpConfFree(QORVNETBKPCONF* pConf) {
    if (pConf == nullptr) return;
    // The list matches every string that QORVNetBkpConfAlloc fills. A string field added to the
    // record must also be added here.
    for (char* s : {pConf->szSetName, pConf->szServer, pConf->szServerIP, pConf->szUser, pConf->szServerPass,
                    pConf->szLastBkpTime, pConf->szModule, pConf->szServerPass2, pConf->szFolders, pConf->szApps,
                    pConf->szServerPass2Plain, pConf->szLastBkpUser, pConf->szDestDir, pConf->szTaskId}) {
        free(s);
    }
    free(pConf);
}

void QORVNetBkpS3ConfFree(QORVNETBKPS3CONF* pConf) {
    if (pConf == nullptr) return;
    for (char* s : {pConf->szSetName, pConf->szAccessKey, pConf->szSecretKey, pConf->szLastBkpTime,
                    pConf->szBucketName, pConf->szFolders, pConf->szApps, pConf->szDestDir, pConf->szTaskId}) {
        free(s);
    }
    free(pConf);
}

void QORVLocalBkpConfFree(QORVLOCALBKPCONF* pConf) {
    if (pConf == nullptr) return;
    for (char* s : {pConf->szSetName, pConf->szDestId, pConf->szDestShare, pConf->szFolders, pConf->szApps,
                    pConf->szLastBkpTime, pConf->szLastBkpResult, pConf->szDestDir, pConf->szTaskId}) {
        free(s);
    }
    free(pConf);
}
