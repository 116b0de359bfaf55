// Backup configuration and stored pass code upgrade steps: the rsync pass
// code file, the old USB backup keys, the share lists and server names of
// backup tasks, and the pass codes that older builds stored in the old
// scheme, carried into the new one.
//
// A pass code never reaches the system log: where a message names one, it
// carries the value's length instead. A value already in the new scheme is
// left as it is, so a step that runs again (a repeated boot, or the steps
// of the build the system came from) never encrypts a pass code twice.
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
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
#include "core/sections.h"
#include "core/strings.h"
#include "sdk/appliance/encoding.h"
#include "sdk/appliance/pass_crypt.h"
#include "sdk/appliance/shares.h"
#include "sdk/backup_task.h"
#include "sdk/crontab.h"
#include "updater/driver/execute.h"
#include "updater/upgrade/steps/steps.h"

namespace {

// The main settings file. ReadInfoKey, UpdateLocalbkp, FinishLocalbkp and the event pass steps
// read or write it. The defaults copy beside it is read only for "maxshares".
constexpr const char* kInfo = "/etc/qorvinfo.conf";
constexpr const char* kInfoDefaults = "/etc.defaults/qorvinfo.conf";
constexpr const char* kRsyncSecrets = "/etc/rsyncd.secrets";
constexpr const char* kRsyncConf = "/etc/rsyncd.conf";
constexpr const char* kMysqlPass = "/etc/mysql.pass";
constexpr const char* kSmsConf = "/usr/qorv/etc/qorvsms.conf";
// The key="value" line form handed to the key-value writers, so every value rewritten here lands
// quoted.
constexpr const char* kQuotedFormat = "%s=\"%s\"\n";
// The longest decoded old pass code UpdateEncryptPassCode accepts. Its plain buffer is one byte
// larger so the decrypted text always keeps a terminator.
constexpr int kOldPassMax = 768;
// The folder buffers' size. SharesToFolders refuses a result that, with its terminator, would not
// fit: 4094 characters fit, 4095 do not.
constexpr int kFoldersSize = 4095;
// More shares than an appliance can hold: "maxshares" above it is damaged.
constexpr long kMaxShares = 65536;

// The deleter lets MallocPtr hand strings from C allocators (Base64 decode and encode, strdup)
// back to free on every return path.
struct MallocFreer {
    void operator()(void* p) const { free(p); }
};
using MallocPtr = std::unique_ptr<char, MallocFreer>;

// The records of QORVBackupConfGetAll, freed as a whole.
struct BackupTasks {
    // The constructor loads every record of `type` at once. A negative count marks a failed load,
    // leaves `records` null and makes the callers' loops run zero times. The destructor frees only
    // when count is positive, so an empty or failed load frees nothing.
    explicit BackupTasks(int t) : type(t) { count = QORVBackupConfGetAll(&records, type); }
    ~BackupTasks() {
        if (count > 0) QORVBackupConfFreeAll(records, count, type);
    }
    // Copying is refused so the record array is freed exactly once.
    BackupTasks(const BackupTasks&) = delete;
    BackupTasks& operator=(const BackupTasks&) = delete;
    int type;
    void** records = nullptr;
    int count = -1;
};

// Replaces a record's malloc'ed string.
bool ReplaceString(char*& field, const char* value) {
    // The copy is made before the old string is freed, so on allocation failure the field keeps
    // its old value and false is returned. The field must hold malloc'ed memory or null, since it
    // is freed.
    char* copy = strdup(value);
    if (copy == nullptr) return false;
    free(field);
    field = copy;
    return true;
}

// A null pointer counts as empty, so callers need no separate null check.
bool IsEmpty(const char* text) { return text == nullptr || text[0] == '\0'; }

// Turns a comma-separated share list into the folder form "/a:/b".
int SharesToFolders(const char* szShares, char* szFolders, int cbFolders) {
    // A size of 0 or 1 is refused along with null pointers, since even the empty result needs its
    // terminator.
    if (szShares == nullptr || szFolders == nullptr || cbFolders <= 1) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    std::string folders;
    // An empty list yields the empty string, not "/". Otherwise "/" leads and each comma becomes
    // ":/": "a,b" gives "/a:/b".
    if (szShares[0] != '\0') {
        folders = "/";
        for (const char* p = szShares; *p != '\0'; ++p) folders += *p == ',' ? std::string(":/") : std::string(1, *p);
    }
    // The check counts the terminator, which the memcpy below also copies.
    if (folders.size() + 1 > static_cast<size_t>(cbFolders)) {
        QLIBC_ERR_SET(ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    memcpy(szFolders, folders.c_str(), folders.size() + 1);
    return 0;
}

// Re-encodes one Base64 pass code of the old scheme into the new scheme's
// stored form (which carries its own Base64). The caller frees `*pszNew`.
int UpdateEncryptPassCode(const char* szOld, int cbOld, char** pszNew) {
    int ret = -1;
    // Bad arguments return -1 before `*pszNew` is touched. From here on `*pszNew` is null unless
    // the last stage succeeds.
    if (szOld == nullptr || pszNew == nullptr || cbOld < 0) return -1;
    *pszNew = nullptr;
    // Each stage breaks out of this one-pass loop, so every failure reaches the single exit log
    // with ret still -1.
    do {
        MallocPtr decoded(QORVEncodingBase64Decode(szOld, nullptr));
        if (!decoded) {
            QLOG(LOG_ERR, "Decode Old pass code [<%d bytes>] fail!!!\n", cbOld);
            break;
        }
        // The decoded bytes are taken as a C string, so its length stops at the first zero byte.
        // Anything over kOldPassMax is refused before decryption.
        const size_t decodedLen = strlen(decoded.get());
        if (decodedLen > static_cast<size_t>(kOldPassMax)) {
            syslog(LOG_ERR, "%s %s(%d): lenDecodePass is not enough!!", __FILE_NAME__, "UpdateEncryptPassCode",
                   __LINE__);
            break;
        }
        // Zero-filled and one byte past the maximum, so the strlen below always finds the end of
        // the decrypted text.
        std::string plain(kOldPassMax + 1, '\0');
        if (QORVBufCrypt(decoded.get(), static_cast<int>(decodedLen), plain.data(), kOldPassMax + 1) < 0) {
            QLOG(LOG_ERR, "Decrypt Old pass code [<%zu bytes>] fail!!!\n", decodedLen);
            break;
        }
        plain.resize(strlen(plain.c_str()));
        // The stored buffer is sized by QLIBCryptSzEncryptedSize for exactly this plain length.
        std::string stored(static_cast<size_t>(QLIBCryptSzEncryptedSize(static_cast<int>(plain.size()))), '\0');
        const int encrypted = QLIBCryptSzEncrypt(plain.c_str(), stored.data(), static_cast<int>(stored.size()));
        const size_t plainLen = plain.size();
        // The clear pass code is zeroed before the failure check, so it is not left in memory on
        // either path. Its length is kept first for the message.
        plain.assign(plain.size(), '\0');
        if (encrypted <= 0) {
            QLOG(LOG_ERR, "Encrypt New pass code [<%zu bytes>] fail!!!\n", plainLen);
            break;
        }
        *pszNew = strdup(stored.c_str());
        if (*pszNew == nullptr) {
            QLOG(LOG_ERR, "Encode New pass code [<%zu bytes>] fail!!!\n", stored.size());
            break;
        }
        ret = 0;
    } while (false);
    QLOG(LOG_ERR, "%s, err: %d", "UpdateEncryptPassCode", ret);
    return ret;
}

// Re-encodes `value` unless it is empty or in the new scheme already: 1 and
// `fresh` set when there is a new value, 0 when there is nothing to do, -1.
int ReencodeStored(const char* value, MallocPtr& fresh) {
    // Returns 0 on a null, empty or already new-scheme value. On 0 and -1 `fresh` is left
    // untouched; on 1 it owns the string UpdateEncryptPassCode allocated.
    if (IsEmpty(value) || QLIBCryptSzIsEncrypted(value) != 0) return 0;
    char* out = nullptr;
    if (UpdateEncryptPassCode(value, static_cast<int>(strlen(value)), &out) != 0) return -1;
    fresh.reset(out);
    return 1;
}

// Re-encodes the pass code field of every task of `type` and saves the
// tasks whose value changed.
template <typename Record>
void ReencodeTasks(int type, char* Record::*field, int (*setOne)(const char*, const Record*),
                   const char* setOneName, const char* summaryName) {
    // Tracks failures only for the summary log. The function returns nothing, so a caller cannot
    // see them.
    int ret = 0;
    BackupTasks tasks(type);
    // A failed load only logs. The loop then runs zero times, since count is negative.
    if (tasks.count < 0) {
        QLOG(LOG_ERR, "QORVBackupConfGetAll() failed!!\n");
        ret = -1;
    }
    for (int i = 0; i < tasks.count; ++i) {
        auto* task = static_cast<Record*>(tasks.records[i]);
        MallocPtr fresh;
        // The pointer-to-member picks the field to re-encode: szServerPass2 for network tasks,
        // szSecretKey for S3 tasks.
        const int r = ReencodeStored(task->*field, fresh);
        if (r < 0) ret = -1;
        // Both "nothing to do" (0) and failure (-1) skip the save. One bad task does not stop the
        // rest.
        if (r <= 0) continue;
        // The field is replaced before setOne, so the task is saved with the new value under its
        // own set name.
        if (!ReplaceString(task->*field, fresh.get()) || setOne(task->szSetName, task) != 0)
            QLOG(LOG_ERR, "%s() failed!!\n", setOneName);
    }
    QLOG(LOG_ERR, "%s, err: %d", summaryName, ret);
}

void UpdateMySQLPass() {
    int ret = 0;
    // The buffer holds up to 768 characters plus a terminator. A value read into it is handed
    // whole to ReencodeStored.
    char value[769] = {};
    const int got = QLIBCFileGetKeyValue(kMysqlPass, "password", value, sizeof(value), 0);
    // A failed read whose open failed and whose file is absent is told apart from other read
    // errors. Both end with ret -1, with different messages.
    if (got < 0 && QLIBCErrGet() == ERR_OPEN && access(kMysqlPass, F_OK) != 0) {
        QLOG(LOG_ERR, "Not found /etc/mysql.pass");
        ret = -1;
    } else if (got < 0) {
        QLOG(LOG_ERR, "failed!! [0x%04X %s:%d]", QLIBC_ERRSTATE_ARGS);
        ret = -1;
    } else if (got > 0) {
        MallocPtr fresh;
        const int r = ReencodeStored(value, fresh);
        if (r < 0) ret = -1;
        // An empty new value is refused rather than written over the old one.
        if (r > 0 && IsEmpty(fresh.get())) {
            QLOG(LOG_ERR, "Get empty pass word!!\n");
            ret = -1;
        } else if (r > 0) {
            // The write's result is not checked, so ret reflects only the read and the
            // re-encoding.
            QLIBCFileSetKeyValue(kMysqlPass, "password", fresh.get(), kQuotedFormat);
        }
    }
    QLOG(LOG_ERR, "%s, err=%d", "UpdateMySQLPass", ret);
}

// The first line of the rsync secrets file is "user:...|pass code": its pass
// code is re-encoded in place, the lines after it are kept as they are.
void UpdateRsyncSecretsFirstLine() {
    // The fill returns kDiscard on every path that has nothing new to write. It returns kCommit
    // only after the rewritten first line and the rest of the file are both written.
    const QLIBCRewriteFill fill = [](FILE* in, FILE* out) {
        QLIBCLineReader reader(in);
        std::string_view first;
        if (!reader.Next(first)) {
            QLOG(LOG_ERR, "%s can not get content from file ", kRsyncSecrets);
            return QLIBCRewriteVerdict::kDiscard;
        }
        const std::string line(first);
        const size_t colon = line.find(':');
        // The bar is looked for only after the colon. For "u:x|abc\n": colon 1, bar 3, end 7, pass
        // "abc".
        const size_t bar = colon == std::string::npos ? std::string::npos : line.find('|', colon + 1);
        const size_t end = line.find('\n');
        // The pass code must end in a newline that comes after the bar. A last line with no
        // newline is treated as a format error.
        if (bar == std::string::npos || end == std::string::npos || end < bar) {
            QLOG(LOG_ERR, "%s format error! ", kRsyncSecrets);
            return QLIBCRewriteVerdict::kDiscard;
        }
        const std::string pass = line.substr(bar + 1, end - bar - 1);
        MallocPtr fresh;
        // An empty, already new-scheme or failing pass code all discard the rewrite, leaving the
        // file as it was.
        if (ReencodeStored(pass.c_str(), fresh) <= 0) return QLIBCRewriteVerdict::kDiscard;
        // Everything up to and including the bar is kept. Only the text after it is replaced.
        QLIBCWriteBytes(out, line.substr(0, bar + 1) + fresh.get() + "\n");
        std::string rest;
        // The remaining lines are copied byte for byte. A read failure here gives kFail instead of
        // a partial file.
        if (!QLIBCReadAll(in, rest)) return QLIBCRewriteVerdict::kFail;
        QLIBCWriteBytes(out, rest);
        return QLIBCRewriteVerdict::kCommit;
    };
    if (QLIBCFileRewrite(kRsyncSecrets, fill, ERR_READ) < 0) QLOG(LOG_ERR, "Open rsyncd.secrets Fail!!! ");
    QLOG(LOG_ERR, "%s", "UpdateRsyncSecrets");
}

// Reads `key` of /etc/qorvinfo.conf: its length plus one, 0 when it is
// absent or empty (a missing file holds no key), -1 on a read error (logged).
int ReadInfoKey(const char* key, char* value, int cbValue) {
    const int got = QLIBCFileGetKeyValue(kInfo, key, value, cbValue, 0);
    // Worked cases: got 12 returns 12. A failed read with ERR_OPEN and no file returns 0. Any
    // other failure logs and returns -1.
    if (got >= 0 || (QLIBCErrGet() == ERR_OPEN && access(kInfo, F_OK) != 0)) return got < 0 ? 0 : got;
    QLOG(LOG_ERR, "QLIBCFileGetKeyValue() failed!! szFile=[%s], szKey=[%s], qorverr=[0x%04X]", kInfo, key,
         static_cast<unsigned>(QLIBCErrGet()));
    return -1;
}

// Decrypts an old-scheme value and encrypts it in the new scheme: the new
// stored form, or empty with `failed` naming the stage that failed.
std::string OldToNew(const char* cipher, int cbCipher, const char*& failed) {
    // Zero-filled and one byte longer than the cipher, so strlen below finds the end of the
    // decrypted text.
    std::string plain(static_cast<size_t>(cbCipher) + 1, '\0');
    if (QORVBufCrypt(cipher, cbCipher, plain.data(), static_cast<int>(plain.size())) < 0) {
        failed = "decrypt";
        return "";
    }
    plain.resize(strlen(plain.c_str()));
    std::string stored(static_cast<size_t>(QLIBCryptSzEncryptedSize(static_cast<int>(plain.size()))), '\0');
    const int n = QLIBCryptSzEncrypt(plain.c_str(), stored.data(), static_cast<int>(stored.size()));
    // The clear text is wiped before the encrypt result is checked, so it is wiped on both paths.
    plain.assign(plain.size(), '\0');
    if (n <= 0) {
        failed = "encrypt";
        return "";
    }
    // The result is taken as counting the terminator, so n of 45 leaves a 44-character string.
    stored.resize(static_cast<size_t>(n - 1));
    return stored;
}

// Re-encrypts one old-scheme pass code of a sectioned file. A missing file,
// section or key, an empty value and a value in the new scheme are left.
int StrCryptUpdateFileSecKey(const char* szFile, const char* szSec, const char* szKey) {
    // A null file, section or key returns -1 before anything is read.
    QLIBC_CHECK_PTR(szFile, -1);
    QLIBC_CHECK_PTR(szSec, -1);
    QLIBC_CHECK_ARG(NULL != szKey, -1);  // NOLINT(modernize-use-nullptr): the condition is printed as written
    QLIBCSzHashPtr hash(QLIBCSzHashAlloc(1024));
    if (!hash) {
        QLOG(LOG_ERR, "out of memory");
        return -1;
    }
    // The read takes a pointer to the hash pointer. The smart pointer lets go during the call and
    // takes back whatever `raw` holds afterwards.
    SzHash* raw = hash.release();
    const int got = QLIBCFileGetSection(szFile, szSec, &raw);
    hash.reset(raw);
    // A read failure counts only when the file exists. A missing file falls through with got < 0,
    // so value is null and 0 is returned.
    if (got < 0 && access(szFile, F_OK) == 0) {
        QLOG(LOG_ERR, "read [%s][%s] failed [0x%04X %s:%d]", szFile, szSec, QLIBC_ERRSTATE_ARGS);
        return -1;
    }
    const char* value = got > 0 ? QLIBCSzHashGetValue(hash.get(), szKey) : nullptr;
    if (IsEmpty(value) || QLIBCryptSzIsEncrypted(value) != 0) {
        // The error state is cleared so a failed read of a missing file leaves no error behind for
        // the caller.
        QLIBCErrSet(0, nullptr, 0);
        return 0;
    }
    const char* failed = nullptr;
    const std::string stored = OldToNew(value, static_cast<int>(strlen(value)), failed);
    // The stage OldToNew names picks the message. Both stages return -1 with the file untouched.
    if (failed != nullptr && strcmp(failed, "decrypt") == 0) {
        QLOG(LOG_ERR, "decrypt old field in [%s][%s][%s] failed[0x%04X %s:%d]", szFile, szSec, szKey,
             QLIBC_ERRSTATE_ARGS);
        return -1;
    }
    if (failed != nullptr) {
        QLOG(LOG_ERR, "encrypt new value in [%s][%s][%s] failed, [0x%04X %s:%d]", szFile, szSec, szKey,
             QLIBC_ERRSTATE_ARGS);
        return -1;
    }
    raw = hash.release();
    const int set = QLIBCSzHashSetValue(&raw, szKey, stored.c_str());
    hash.reset(raw);
    if (set < 0) {
        QLOG(LOG_ERR, "set key for [%s][%s][%s] failed! [0x%04X %s:%d]", szFile, szSec, szKey, QLIBC_ERRSTATE_ARGS);
        return -1;
    }
    // The whole section is written back with the one changed key. A result of 0 or less is a
    // failure.
    if (QLIBCFileSetSection(szFile, szSec, nullptr, hash.get(), nullptr) <= 0) {
        QLOG(LOG_ERR, "save conf [%s][%s][%s] failed! [0x%04X %s:%d]", szFile, szSec, szKey, QLIBC_ERRSTATE_ARGS);
        return -1;
    }
    return 0;
}

// Converts "bkp_shares" to "bkp_folders" in every task of one file. An
// empty "bkp_folders" beside a non-empty "bkp_shares" counts as absent: the
// task writers write every key, so a task of an old build that went through
// them holds an empty folder list and still its shares.
int ConvertSharesToFolders(const char* szFile) {
    // A missing path, or one that is not a regular file, counts as success with nothing to
    // convert.
    struct stat st {};
    if (stat(szFile, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    QLIBCSzHashPtr hash(QLIBCSzHashAlloc(1024));
    QLIBCSzListPtr sections(QLIBCSzListAlloc(1024));
    if (!hash || !sections) {
        QLOG(LOG_ERR, "Out of memory");
        return -1;
    }
    SzList* rawList = sections.release();
    // A failed or empty enumeration gives a count of 0 or less, so the loop is skipped and 0 is
    // returned.
    const int count = QLIBCFileEnumSection(szFile, &rawList);
    sections.reset(rawList);
    for (int i = 0; i < count; ++i) {
        const std::string name = QLIBCSzListGet(sections.get(), i);
        // The one hash is reused for each section, so it is emptied first. Keys of the previous
        // section must not carry into this one.
        QLIBCSzHashRemoveAll(hash.get());
        SzHash* raw = hash.release();
        const int got = QLIBCFileGetSection(szFile, name.c_str(), &raw);
        hash.reset(raw);
        // Any failure returns at once. Sections already rewritten keep their new form, and a rerun
        // skips them since their shares key is gone.
        if (got < 0) return -1;
        const char* folders = QLIBCSzHashGetValue(hash.get(), "bkp_folders");
        const char* shares = QLIBCSzHashGetValue(hash.get(), "bkp_shares");
        // Worked cases: folders "" with shares "a,b" converts to "/a:/b". Folders "" with shares
        // "" only drops the shares key. Folders "/x" with shares "a" also only drops the shares
        // key.
        const bool convert = folders == nullptr || (folders[0] == '\0' && !IsEmpty(shares));
        // A section with folders set and no shares key is not rewritten at all.
        if (!convert && shares == nullptr) continue;
        if (convert) {
            char converted[kFoldersSize] = {};
            if (SharesToFolders(shares, converted, sizeof(converted)) != 0) {
                QLOG(LOG_ERR, "Fail to convert bkp_share to bkp_folder in %s", szFile);
                return -1;
            }
            raw = hash.release();
            const int set = QLIBCSzHashSetValue(&raw, "bkp_folders", converted);
            hash.reset(raw);
            if (set < 0) return -1;
        }
        // The shares key is removed in both branches. The section is saved in the backup entry
        // format.
        QLIBCSzHashRemoveKey(hash.get(), "bkp_shares");
        if (QLIBCFileSetSection(szFile, name.c_str(), nullptr, hash.get(), QORV_BKP_ENTRY_FORMAT) <= 0) return -1;
    }
    return 0;
}

// The old-scheme chain of a Base64 value: decoded, decrypted and encrypted in
// the new scheme; each failure logs its message. Empty on failure.
std::string Base64OldToNew(const char* value) {
    int n = 0;
    // The decoded bytes are then measured with strlen, stopping at the first zero byte.
    MallocPtr decoded(QORVEncodingBase64Decode(value, &n));
    if (!decoded) {
        QLOG(LOG_ERR, "QORVEncodingBase64Decode failed");
        return "";
    }
    const char* failed = nullptr;
    std::string stored = OldToNew(decoded.get(), static_cast<int>(strlen(decoded.get())), failed);
    // Each failing stage logs its own message. Either way an empty string is returned, which
    // callers treat as failure.
    if (failed != nullptr && strcmp(failed, "decrypt") == 0) QLOG(LOG_ERR, "QORVStrCrypt failed");
    if (failed != nullptr && strcmp(failed, "encrypt") == 0) QLOG(LOG_ERR, "QLIBCryptSzEncrypt failed");
    return stored;
}

}  // namespace

int UpdateRsyncdSecrets() {
    // The new file gets the rsync service's owner and mode before it takes
    // the name, so the secrets are never readable by others.
    // A missing file, or one that is no regular file, fails at the rewrite.
    struct stat st {};
    // Owner and mode are set only on an existing regular file. Their results are ignored.
    if (stat(kRsyncSecrets, &st) == 0 && S_ISREG(st.st_mode)) {
        (void)chown(kRsyncSecrets, 0, 25);
        (void)chmod(kRsyncSecrets, 0640);
    }
    // The fill rewrites the file line by line. Lines it skips are not written, so they drop out of
    // the new file.
    const QLIBCRewriteFill fill = [](FILE* in, FILE* out) {
        QLIBCLineReader reader(in);
        std::string_view raw;
        while (reader.Next(raw)) {
            std::string line(QLIBCLineText(raw));
            // A line that fails to trim is logged by size only and dropped.
            if (QLIBCStrTrimSpace(line.data(), nullptr) < 0) {
                QLOG(LOG_ERR, "QLIBCStrTrimSpace() failed! szInput[<%zu bytes>], errno=[0x%04X]", line.size(),
                     static_cast<unsigned>(QLIBCErrGet()));
                continue;
            }
            // Trimming works in place on the buffer, so the string is cut back to the C length it
            // left.
            line.resize(strlen(line.c_str()));
            const size_t bar = line.find('|');
            // Empty lines and lines with no bar are dropped from the rewritten file.
            if (line.empty() || bar == std::string::npos) continue;
            const std::string auth = line.substr(0, bar);
            std::string pass = line.substr(bar + 1);
            syslog(LOG_DEBUG, "%s:%d szPtr=<%zu bytes>, len=%zd", __FILE_NAME__, __LINE__, pass.size(),
                   static_cast<ssize_t>(pass.size()));
            int decodedLen = 0;
            MallocPtr decoded(QORVEncodingBase64Decode(pass.c_str(), &decodedLen));
            // A new-scheme value and a value that decodes as Base64 are both kept as they stand.
            // Any other value is encoded into one-line Base64.
            if (QLIBCryptSzIsEncrypted(pass.c_str()) != 0) {
                // Already in the new scheme: kept.
            } else if (decoded) {
                syslog(LOG_DEBUG, "%s:%d szDecodePass=<%d bytes>, len=%zd", __FILE_NAME__, __LINE__, decodedLen,
                       static_cast<ssize_t>(decodedLen));
            } else {
                MallocPtr encoded(SzBase64EncodeOneLine(pass.data(), static_cast<int>(pass.size())));
                if (!encoded) {
                    // The message names only the text before the bar, never the pass code.
                    QLOG(LOG_ERR, "SzBase64EncodeOneLine() failed! inputBuf(auth:secret) = [%s]", auth.c_str());
                    continue;
                }
                pass = encoded.get();
                syslog(LOG_DEBUG, "%s:%d szEncodePass=<%zu bytes>, len=%zd", __FILE_NAME__, __LINE__, pass.size(),
                       static_cast<ssize_t>(pass.size()));
            }
            std::string written = auth;
            written.append("|").append(pass).append("\n");
            QLIBCWriteBytes(out, written);
        }
        // The file is committed only when the reader reached its end without error. Otherwise the
        // rewrite fails.
        return reader.Complete() ? QLIBCRewriteVerdict::kCommit : QLIBCRewriteVerdict::kFail;
    };
    const int r = QLIBCFileRewrite(kRsyncSecrets, fill, ERR_READ);
    if (r < 0) {
        // errno is saved first because the QLIBCErrGet calls may change it. It is restored before
        // each log so %m reports the original error.
        const int err = errno;
        if (QLIBCErrGet() == ERR_RENAME || QLIBCErrGet() == ERR_WRITE) {
            errno = err;
            QLOG(LOG_WARNING, "rename %s file failed! errno=%d/%m", kRsyncSecrets, err);
        } else {
            errno = err;
            QLOG(LOG_ERR, "fail to open [%s]! errno=%d/%m", kRsyncSecrets, err);
        }
    }
    QLOG(LOG_ERR, "%s, err=%d", "UpdateRsyncdSecrets", r < 0 ? -1 : 0);
    return r < 0 ? -1 : 0;
}

// The task's set name, used both for the new task and in the schedule command that runs it.
constexpr const char* kLocalbkpSetName = "MyBackupSet";
constexpr const char* kUsbBkpCmd = "/usr/qorv/bin/qorvusbbkp";

// The conversion's last commits, once the task is in its file: the old keys
// go and the schedule is moved to the task. What is done already is not done
// again, so a rerun finishes a conversion that a cut interrupted.
void FinishLocalbkp() {
    // Each old key's line is removed separately. A failure is logged and the next key is still
    // tried.
    for (const char* key : {"usbbkpshares", "usbbkpid", "usbbkpresult"}) {
        const std::string pattern = std::string(key) + "=";
        if (QLIBCFileSetLine(kInfo, pattern.c_str(), nullptr, QLIBC_LINE_AT_START) < 0)
            QLOG(LOG_ERR, "File to remove the line [%s]!! szFile=[%s],  qorverr=[0x%04X]", pattern.c_str(), kInfo,
                 static_cast<unsigned>(QLIBCErrGet()));
    }
    QORVSCHEDULE schedule{};
    // A positive result means a schedule still runs the old command. Zero means it was already
    // moved or never existed.
    const int found = QORVScheduleGet(kUsbBkpCmd, &schedule);
    if (found < 0) {
        QLOG(LOG_ERR, "Failed to get backup schedule. szCmd=[%s] errno=[0x%04X]", kUsbBkpCmd,
             static_cast<unsigned>(QLIBCErrGet()));
    } else if (found > 0) {
        // The schedule keeps its timing fields. Only its command is replaced, naming the new task
        // by set name.
        snprintf(schedule.command, sizeof(schedule.command), "%s -a \"%s\"", "/usr/qorv/bin/qorvlocalbkp",
                 kLocalbkpSetName);
        // The old schedule is removed only after the new one is saved. A failure leaves the old
        // one for a rerun to move.
        if (QORVScheduleSet(&schedule, 0) != 0)
            QLOG(LOG_ERR, "QORVScheduleSet() failed!! szCmd=[%s], errno=[0x%04X]", schedule.command,
                 static_cast<unsigned>(QLIBCErrGet()));
        else if (QORVScheduleRemove(kUsbBkpCmd) != 0)
            QLOG(LOG_ERR, "QORVScheduleRemove() failed!! szCmd=[%s], qorverr=[0x%04X]", kUsbBkpCmd,
                 static_cast<unsigned>(QLIBCErrGet()));
    }
}

int UpdateLocalbkp() {
    constexpr const char* kStep = "UpdateLocalbkp";
    // An existing task file marks the conversion as done. The finishing commits run only if the
    // set's dest_type is "usbbkp".
    if (access(QORV_LOCALBKP_CONF, F_OK) == 0) {
        // Carried forward already: nothing to do, and nothing failed, but
        // for the last commits of a conversion that a cut interrupted.
        char destType[16] = {};
        if (QLIBCFileGetSectionValue(QORV_LOCALBKP_CONF, kLocalbkpSetName, "dest_type", destType,
                                     sizeof(destType)) == 0 &&
            strcmp(destType, "usbbkp") == 0)
            FinishLocalbkp();
        QLOG(LOG_ERR, "%s, err=%d", kStep, -1);
        return 0;
    }
    const auto readFailed = [](const char* file, const char* key) {
        QLOG(LOG_ERR, "QLIBCFileGetKeyValue() failed!! szFile=[%s], szKey=[%s], qorverr=[0x%04X]", file, key,
             static_cast<unsigned>(QLIBCErrGet()));
    };
    char maxShares[32] = {};
    const int gotMax = QLIBCFileGetKeyValue(kInfoDefaults, "maxshares", maxShares, sizeof(maxShares), 0);
    const long shareCount = gotMax > 0 ? strtol(maxShares, nullptr, 10) : 0;
    // The value must parse to a number from 1 to kMaxShares. A missing or non-positive value sets
    // ERR_NOT_FOUND before the log.
    if (gotMax <= 0 || shareCount <= 0 || shareCount > kMaxShares) {
        if (gotMax == 0 || shareCount <= 0) QLIBC_ERR_SET(ERR_NOT_FOUND);
        readFailed(kInfoDefaults, "maxshares");
        return -1;
    }
    // The buffer grows with the share count: 256 shares give 256 * 493 = 126208 bytes.
    const int cbShares = static_cast<int>(shareCount) * 493;
    std::string shares(static_cast<size_t>(cbShares), '\0');
    if (QLIBCFileGetKeyValue(kInfo, "usbbkpshares", shares.data(), cbShares, 0) < 0) {
        readFailed(kInfo, "usbbkpshares");
        return -1;
    }
    shares.resize(strlen(shares.c_str()));
    // An empty share list falls back to every local share joined with commas. Any failure there
    // only logs and leaves the list empty.
    if (shares.empty()) {
        QLIBCSzListPtr list(QLIBCSzListAlloc(512));
        SzList* raw = list.release();
        if (raw == nullptr) {
            QLOG(LOG_ERR, "Out of memory!! size=[512]");
        } else if (QORVShareEnumLocal(&raw) < 0) {
            QLOG(LOG_ERR, "Fail to enum local shares!! qorverr=[0x%04X]", static_cast<unsigned>(QLIBCErrGet()));
        } else {
            std::vector<const char*> names;
            // The list's count bounds the loop. The names point into the list, which lives until
            // the reset below.
            for (uint32_t i = 0; i < raw->count; ++i) names.push_back(QLIBCSzListGet(raw, static_cast<int>(i)));
            char* joined = nullptr;
            int size = 0;
            if (QLIBStrJoin(names.data(), static_cast<int>(names.size()), ",", &joined, &size) != 0)
                QLOG(LOG_ERR, "QLIBStrJoin() failed!! qorverr=[0x%04X]", static_cast<unsigned>(QLIBCErrGet()));
            else if (joined != nullptr)
                shares = joined;
            free(joined);
        }
        // The list is taken back whatever happened to `raw`, so it is freed on every path.
        list.reset(raw);
    }
    char folders[kFoldersSize] = {};
    // A list whose folder form would not fit kFoldersSize fails here, before any file is changed.
    if (SharesToFolders(shares.c_str(), folders, sizeof(folders)) != 0) {
        QLOG(LOG_ERR, "Fail to convert bkp_shares to bkp_folders!! qorverr=[0x%04X]",
             static_cast<unsigned>(QLIBCErrGet()));
        return -1;
    }
    // Both are read before anything is written, so a read failure leaves the old keys and the
    // schedule in place.
    char id[28] = {};
    char result[64] = {};
    if (QLIBCFileGetKeyValue(kInfo, "usbbkpid", id, sizeof(id), 0) < 0) {
        readFailed(kInfo, "usbbkpid");
        return -1;
    }
    if (QLIBCFileGetKeyValue(kInfo, "usbbkpresult", result, sizeof(result), 0) < 0) {
        readFailed(kInfo, "usbbkpresult");
        return -1;
    }
    char lastTime[17] = {};
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    // An id that does not start with the date and time leaves the time empty.
    if (id[0] != '\0' &&
        sscanf(id, "%04d%02d%02d%02d%02d%02d-", &year, &month, &day, &hour, &minute, &second) == 6)  // NOLINT(cert-err34-c): the fields are checked by count
        snprintf(lastTime, sizeof(lastTime), "%04d/%02d/%02d %02d:%02d", year, month, day, hour, minute);

    QLIBCSzHashPtr fields(QLIBCSzHashAlloc(1024));
    SzHash* raw = fields.release();
    // The chain stops at the first failed set. `filled` is then false, no task is made and
    // `stored` stays -1.
    const bool filled = raw != nullptr && QLIBCSzHashSetValue(&raw, "dest_type", "usbbkp") >= 0 &&
                        QLIBCSzHashSetValue(&raw, "dest_share", "usbbackup") >= 0 &&
                        QLIBCSzHashSetValue(&raw, "bkp_folders", folders) >= 0 &&
                        QLIBCSzHashSetValue(&raw, "dest_id", id) >= 0 &&
                        QLIBCSzHashSetValue(&raw, "last_bkp_result", result) >= 0 &&
                        QLIBCSzHashSetValue(&raw, "last_bkp_time", lastTime) >= 0;
    fields.reset(raw);
    QORVLOCALBKPCONF* task = filled ? QORVLocalBkpConfAlloc(kLocalbkpSetName, fields.get()) : nullptr;
    const int stored = task != nullptr ? QORVLocalBkpConfSetOne(nullptr, task) : -1;
    QORVLocalBkpConfFree(task);
    if (stored != 0) {
        QLOG(LOG_ERR, "QORVLocalBkpConfSetOne() failed!! qorverr=[0x%04X]", static_cast<unsigned>(QLIBCErrGet()));
        return -1;
    }
    // The old keys and the schedule move only after the task is saved. If the save fails, the next
    // run starts the conversion over from the old keys.
    FinishLocalbkp();
    QLOG(LOG_ERR, "%s, err=%d", kStep, 0);
    return 0;
}

int UpgradeNetBackupDataFormat() {
    char cmd[128] = {};
    // Only a marker file is created. The command's result is ignored and the step always returns
    // 0.
    snprintf(cmd, sizeof(cmd), "/bin/touch %s", "/var/spool/update_data_format");
    UPDTExecute(cmd);
    QLOG(LOG_ERR, "%s", "UpgradeNetBackupDataFormat");
    return 0;
}

int UpdateAddRsyncCharSetInfo() {
    // A line is added only when the check does not return 1, so rerunning the step adds no second
    // charset line.
    if (QLIBCFileCheckKeyValue(kRsyncConf, "charset", "utf-8", 0) != 1 &&
        QLIBCFileAddLine(kRsyncConf, nullptr, "charset = utf-8", QLIBC_LINE_AFTER) < 0) {
        QLOG(LOG_ERR, "QLIBCFileAddLine(szFile=[%s], szKey=[%s]) failed", kRsyncConf, "charset");
        return -1;
    }
    QLOG(LOG_ERR, "%s", "UpdateAddRsyncCharSetInfo");
    return 0;
}

int UpdateNetBkp() {
    // The four parts run in order, and each logs its own failures. This step always returns 0,
    // whatever they report.
    ReencodeTasks<QORVNETBKPCONF>(QORV_BKP_TYPE_NET, &QORVNETBKPCONF::szServerPass2, QORVNetBkpConfSetOne,
                                  "QORVNetBkpConfSetOne", "UpdateNetbkpConf");
    ReencodeTasks<QORVNETBKPS3CONF>(QORV_BKP_TYPE_S3, &QORVNETBKPS3CONF::szSecretKey, QORVNetBkpS3ConfSetOne,
                                    "QORVNetBkpS3ConfSetOne", "UpdateS3NetbkpConf");
    UpdateMySQLPass();
    UpdateRsyncSecretsFirstLine();
    QLOG(LOG_ERR, "%s", "UpdateNetBkp");
    return 0;
}

int UpdateNetbkpConfigServerName() {
    BackupTasks tasks(QORV_BKP_TYPE_NET);
    if (tasks.count < 0) {
        QLOG(LOG_ERR, "QORVBackupConfGetAll() failed!!\n");
        return -1;
    }
    int ret = 0;
    for (int i = 0; i < tasks.count; ++i) {
        auto* task = static_cast<QORVNETBKPCONF*>(tasks.records[i]);
        // A null server counts as empty. One leading '*' is dropped, and a name equal to the IP is
        // cleared: "*X" with IP "X" becomes "".
        std::string server = task->szServer != nullptr ? task->szServer : "";
        if (!server.empty() && server[0] == '*') server.erase(0, 1);
        if (server == (task->szServerIP != nullptr ? task->szServerIP : "")) server.clear();
        // Every task is saved, changed or not. A failed save marks ret but the loop goes on.
        if (!ReplaceString(task->szServer, server.c_str()) || QORVNetBkpConfSetOne(task->szSetName, task) != 0) {
            QLOG(LOG_ERR, "QORVNetBkpConfSetOne() failed!!\n");
            ret = -1;
        }
    }
    QLOG(LOG_ERR, "%s, retVal: %d", "UpdateNetbkpConfigServerName", ret);
    return ret;
}

int UpdateFileSecKeys() {
    constexpr const char* kMountConf = "/usr/qorv/etc/mount.conf";
    int ret = 0;
    // Each file's failure is folded into ret without stopping the rest. A missing file counts as
    // nothing to do.
    if (StrCryptUpdateFileSecKey("/usr/qorv/etc/private/ldapbrowser.conf", "root", "bindpw") < 0) ret = -1;
    if (StrCryptUpdateFileSecKey("/usr/qorv/etc/printer.conf", "Google Cloud Print", "google pass") < 0) ret = -1;
    QLIBCSzListPtr sections(QLIBCSzListAlloc(1024));
    // An allocation failure here returns -1 after the two single files are already done.
    if (!sections) return -1;
    SzList* raw = sections.release();
    const int count = QLIBCFileEnumSection(kMountConf, &raw);
    sections.reset(raw);
    // Every section of the mount file gets its "password" key updated. A failed or empty
    // enumeration skips the loop.
    for (int i = 0; i < count; ++i) {
        const std::string name = QLIBCSzListGet(sections.get(), i);
        if (StrCryptUpdateFileSecKey(kMountConf, name.c_str(), "password") < 0) ret = -1;
    }
    return ret;
}

int UpdateBkpSharesToFolders() {
    // The files are done in order, and the first failure stops the later ones.
    if (ConvertSharesToFolders(QORV_LOCALBKP_CONF) != 0) {
        QLOG(LOG_ERR, "Failed to UpdateLocalBkpConf");
        return -1;
    }
    if (ConvertSharesToFolders(QORV_NETBKP_CONF) != 0) {
        QLOG(LOG_ERR, "Failed to UpdateNetBkpConf");
        return -1;
    }
    if (ConvertSharesToFolders(QORV_NETBKPS3_CONF) != 0) {
        QLOG(LOG_ERR, "Failed to UpdateS3BkpConf");
        return -1;
    }
    return 0;
}

int UpdateEncryptEventPass() {
    char pass[4095] = {};
    const int got = ReadInfoKey("eventpass", pass, sizeof(pass));
    // An absent or empty key returns 0, and a read error returns -1, as ReadInfoKey reports.
    if (got <= 0) return got;
    std::string cipher(strlen(pass) * 2 + 64, '\0');
    const int n = QORVStrEncrypt(pass, cipher.data(), static_cast<int>(cipher.size()));
    // The clear pass code is wiped right after encryption, before the result is checked.
    memset(pass, 0, sizeof(pass));
    MallocPtr encoded(n < 0 ? nullptr : SzBase64EncodeOneLine(cipher.data(), n));
    if (!encoded) {
        QLOG(LOG_ERR, "QORVStrCrypt failed");
        return -1;
    }
    // The encrypted key is written before the plain key is removed. A failure between the two
    // never loses the pass code.
    if (QLIBCFileSetKeyValue(kInfo, "eventpasscrypted", encoded.get(), kQuotedFormat) < 0) {
        QLOG(LOG_ERR, "QLIBCFileSetKeyValue failed");
        return -1;
    }
    if (QLIBCFileRemoveKey(kInfo, "eventpass") < 0) {
        QLOG(LOG_ERR, "QLIBCFileRemoveKey failed");
        return -1;
    }
    return 0;
}

int UpdateEventPassSecKey() {
    char value[4096] = {};
    const int got = ReadInfoKey("eventpasscrypted", value, sizeof(value));
    if (got <= 0) return got;
    // A value already in the new scheme needs nothing.
    if (QLIBCryptSzIsEncrypted(value) != 0) return 0;
    const std::string stored = Base64OldToNew(value);
    // Base64OldToNew has already logged the failing stage. The file is left unchanged.
    if (stored.empty()) return -1;
    if (QLIBCFileSetKeyValue(kInfo, "eventpasscrypted", stored.c_str(), kQuotedFormat) < 0) {
        QLOG(LOG_ERR, "QLIBCFileSetKeyValue failed");
        return -1;
    }
    return 0;
}

int UpdateSmsPassSecKey() {
    char value[4095] = {};
    // A failed read and an empty value both mean nothing to do, so a missing file is not an error.
    if (QLIBCFileGetSectionValue(kSmsConf, "qorvsms", "passwd", value, sizeof(value)) < 0 || value[0] == '\0')
        return 0;
    if (QLIBCryptSzIsEncrypted(value) != 0) return 0;
    const std::string stored = Base64OldToNew(value);
    // An empty result from the chain is a failure. The old value stays in the file.
    if (stored.empty()) return -1;
    if (QLIBCFileSetSectionValue(kSmsConf, "qorvsms", "passwd", stored.c_str(), kQuotedFormat) < 0) {
        QLOG(LOG_ERR, "QLIBCFileSetKeyValue failed");
        return -1;
    }
    return 0;
}
