// Upgrade steps for data beside the configuration: the built-in database
// server's databases (dumped, dropped, moved to a data volume), the photo
// share's thumbnails and extended-attribute folders, the music server
// package's message files, the old mail configuration, and the old iSCSI
// target file turned into targets, LUNs, access lists and mappings.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/fileops.h"
#include "core/handles.h"
#include "core/keyvalue.h"
#include "core/log.h"
#include "core/proc.h"
#include "core/rewrite.h"
#include "core/sections.h"
#include "core/settings.h"
#include "core/shell.h"
#include "core/strings.h"
#include "sdk/appliance/fs_size.h"
#include "sdk/appliance/iscsi.h"
#include "sdk/appliance/service_link.h"
#include "sdk/appliance/share_folder.h"
#include "sdk/appliance/volume.h"
#include "updater/driver/execute.h"
#include "updater/upgrade/steps/steps.h"

namespace {

constexpr const char* kPgsqlScript = "/usr/qorv/etc/rc.d/S20pgsql.sh";
constexpr const char* kPgsqlDir = "/var/database/pgsql";
constexpr const char* kPgsqlNote = "/.pgsql_bkp";
constexpr const char* kIndexRebuild = "/usr/qorv/bin/qorvindex -R all";
constexpr const char* kPhotoShare = "/var/services/photo";
constexpr const char* kOldIscsiConf = "/etc/iscsitrg.conf";
constexpr const char* kMailBackupDir = "/usr/qorv/etc/packages/Letrix/OldConf";
constexpr int kVolumeListSize = 1024;

// Starts or stops the database server; false (logged) when the script could not be run.
bool PgsqlStart() {
    if (QLIBCExec(kPgsqlScript, "start") < 0) {
        QLOG(LOG_ERR, "failed to start postgre database.");
        return false;
    }
    return true;
}

bool PgsqlStop() {
    if (QLIBCExec(kPgsqlScript, "stop") < 0) {
        QLOG(LOG_ERR, "failed to stop postgre database.");
        return false;
    }
    return true;
}

// Dumps database `db` into "<volume>/.@pgsql_upgrade/<db>.sql". The dump is
// written under a working name and takes the dump's name only when pg_dump
// succeeded and it is synced: a later pass that cannot dump keeps the good
// dump of an earlier one.
void DumpDatabase(const std::string& volume, const char* db) {
    const std::string dump = volume + "/.@pgsql_upgrade/" + db + ".sql";
    const std::string work = dump + ".updater";
    if (UPDTShellRaw(std::string("/usr/qorv/pgsql/bin/pg_dump -C -o -U admin ") + db + " > " +
                     QLIBCShellQuote(work.c_str())) != 0) {
        QLOG(LOG_ERR, "failed to dump database %s, %s kept as it was", db, dump.c_str());
        unlink(work.c_str());
        return;
    }
    if (QLIBCFileSync(work.c_str()) != 0 || rename(work.c_str(), dump.c_str()) != 0) {
        QLOG(LOG_ERR, "failed to store the dump of %s as %s: %m", db, dump.c_str());
        unlink(work.c_str());
        return;
    }
    QLIBCFileSync((volume + "/.@pgsql_upgrade").c_str());
}

// The mounted volumes, or absent (logged) when they cannot be listed.
QLIBCSzListPtr ListVolumes() {
    QLIBCSzListPtr list(QLIBCSzListAlloc(kVolumeListSize));
    if (!list) {
        QLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        QLOG(LOG_ERR, "Failed to enumerate file system path, errno=%d \n", QLIBCErrGet());
        return nullptr;
    }
    SzList* raw = list.release();
    const int n = FsPathEnum(&raw, FS_PATH_ALL);
    list.reset(raw);
    if (n < 0) {
        QLOG(LOG_ERR, "Failed to enumerate file system path, errno=%d \n", QLIBCErrGet());
        return nullptr;
    }
    return list;
}

// Cuts the line end (and anything after a first line end) off `text`.
void CutLineEnd(char* text) { text[strcspn(text, "\r\n")] = '\0'; }

bool IsDirectory(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Puts the database back from the note a system reinstall left: 0 when the
// database service points at its place on the noted volume (the note is
// then gone), -1 when the note could not be followed.
int RestorePgsqlFromNote() {
    char uuid[512] = {};
    {
        QLIBCFilePtr note(fopen(kPgsqlNote, "re"));
        if (!note) {
            QLOG(LOG_ERR, "failed to read %s, errno=%m", kPgsqlNote);
            return -1;
        }
        if (fgets(uuid, sizeof(uuid), note.get()) == nullptr) {
            QLOG(LOG_ERR, "failed to read uuid from %s, errno=%m", kPgsqlNote);
            return -1;
        }
    }
    CutLineEnd(uuid);
    const std::string command = "/usr/qorv/bin/spacetool --get-volpath " + QLIBCShellQuote(uuid);
    char volume[256] = {};
    {
        // The space tool answers on its output; the id in the command is quoted.
        const QLIBCPipePtr pipe = QLIBCShellOpenRead(command);
        if (!pipe) {
            QLOG(LOG_ERR, "failed to popen(%s), errno=%m", command.c_str());
            return -1;
        }
        const bool got = fgets(volume, sizeof(volume), pipe.get()) != nullptr;
        CutLineEnd(volume);
        if (!got || volume[0] == '\0') {
            QLOG(LOG_ERR, "failed to read volume from %s, errno=%m", command.c_str());
            return -1;
        }
    }
    const std::string oldDir = std::string(volume) + "/@pgsql";
    const std::string parent = std::string(volume) + "/@database";
    const std::string newDir = std::string(volume) + "/@database/pgsql";
    if (!IsDirectory(oldDir)) {
        QLOG(LOG_ERR, "Skip restore pgSQL, because not found [%s]", oldDir.c_str());
    } else {
        QLOG(LOG_ERR, "Restore pgsql database...");
        mkdir(parent.c_str(), 0777);
        if (rename(oldDir.c_str(), newDir.c_str()) != 0) {
            QLOG(LOG_ERR, "Can not restore pgSQL, failed to rename [%s] to [%s], errno=%m ", oldDir.c_str(),
                 newDir.c_str());
            return -1;
        }
    }
    ServiceLinkSet(SERVICE_PGSQL, newDir.c_str());
    unlink(kPgsqlNote);
    return 0;
}

int RenamePgSQL() {
    const int ret = RestorePgsqlFromNote();
    QLOG(LOG_ERR, "%s, err=%d", __func__, ret);
    return ret;
}

// The target of the database service's data link, "" when it is no link.
std::string PgsqlLinkTarget() {
    ServiceSetting setting{};
    if (ServiceSettingGet(SERVICE_PGSQL, &setting) != 0 || setting.szLinkPath[0] == '\0') return "";
    struct stat st {};
    if (lstat(setting.szLinkPath, &st) != 0 || !S_ISLNK(st.st_mode)) return "";
    std::array<char, 4096> target{};
    const ssize_t n = readlink(setting.szLinkPath, target.data(), target.size() - 1);
    return n > 0 ? std::string(target.data(), static_cast<size_t>(n)) : "";
}

// True when the database service's data link already points elsewhere than
// the system partition's database directory.
bool PgsqlOnDataVolume() {
    const std::string target = PgsqlLinkTarget();
    return !target.empty() && target != kPgsqlDir;
}

std::string PgsqlPlaceOn(const std::string& volume) { return volume + "/" + "@" + "database" + "/" + "pgsql"; }

// Picks into `chosen` the internal volume that holds a finished copy of the
// database (a move that a cut interrupted), else the first internal volume
// with more free space than the database needs. 0 with a volume, or with
// none when there is nothing to move; the megabytes that would have to be
// freed when no volume has room; -1 on failure.
int FindVolumeForPgsql(std::string& chosen) {
    if (PgsqlOnDataVolume()) {
        QLOG(LOG_ERR, "pgsql has already on data volume");
        return 0;
    }
    if (access(kPgsqlDir, F_OK) != 0) {
        QLOG(LOG_ERR, "not found /var/database/pgsql: errno=%m");
        return 0;
    }
    QLIBCSzListPtr volumes = ListVolumes();
    if (!volumes) return -1;
    uint64_t size = 0;
    if (FsGetFullDirSize(kPgsqlDir, &size) != 0) {
        QLOG(LOG_ERR, "Failed to get the size of %s [0x%04X %s:%d]", kPgsqlDir, QLIBC_ERRSTATE_ARGS);
        return -1;
    }
    const int count = static_cast<int>(volumes->count);
    int external = 0;
    const auto pick = [&](const auto& fits) {
        external = 0;
        for (int i = 0; i < count; ++i) {
            const char* volume = QLIBCSzListGet(volumes.get(), i);
            if (!VolumePathIsInternal(volume)) {
                ++external;
            } else if (fits(volume)) {
                chosen = volume;
                return;
            }
        }
    };
    pick([](const char* volume) {
        return CopyDirectoryIsCopy(kPgsqlDir, PgsqlPlaceOn(volume).c_str(), COPY_DIR_KEEP_ATTRS) == 1;
    });
    if (chosen.empty()) pick([size](const char* volume) { return FsGetFsAvailSize(volume) > size; });
    if (external != count)
        QLOG(LOG_ERR, "[%s] Find [%d] internal volume, external volume count= [%d]", "UPDTFindVoltoMovePGSQL", count,
             external);
    if (!chosen.empty()) return 0;
    const int needMB = static_cast<int>(size / 1048576 + 1);
    if (needMB > 0)
        QLOG(LOG_ERR, "Insufficient volume space for backing up pgsql. Please make [%d] MB free space and try again.",
             needMB);
    return needMB;
}

int UPDTFindVoltoMovePGSQL(std::string& chosen) {
    const int ret = FindVolumeForPgsql(chosen);
    QLOG(LOG_ERR, "%s, err=%d", __func__, ret);
    return ret;
}

// The last commits of a move, once the service's link points at the copy:
// "runpgsql" is stored and the source goes. 0, or -1 (logged) when the
// source could not be removed; the next pass removes it.
int FinishPgsqlMove(const std::string& target) {
    QLIBCINFOSetKeyValue("runpgsql", "yes");
    if (RemoveDirectoryTree(kPgsqlDir) != 0) {
        QLOG(LOG_ERR, "failed to remove %s after moving it to %s [0x%04X %s:%d]", kPgsqlDir, target.c_str(),
             QLIBC_ERRSTATE_ARGS);
        return -1;
    }
    return 0;
}

// Moves the database directory into "<volume>/@database/pgsql". The order
// makes every cut safe: the copy is checked and synced under a working name
// and renamed (CopyDirectory), the service's link is switched to it, and
// only then is the source removed (FinishPgsqlMove). A rerun takes a finished
// copy as it is. 0, or -1 (logged) with the database where the service finds it.
int MovePgsqlTo(const std::string& volume) {
    const std::string folder = volume + "/" + "@" + "database";
    if (ShareSetDestFolder(folder.c_str(), SHARE_FOLDER_PARENTS, 0755) != 0) {
        QLOG(LOG_ERR, "[%X] Failed to prepare dir = %s", static_cast<unsigned>(QLIBCErrGet()), folder.c_str());
        return -1;
    }
    if (chown(folder.c_str(), 1024, 100) != 0) {
        QLOG(LOG_ERR, "Failed to chown to admin : %s , errno=%s", folder.c_str(), strerror(errno));
        return -1;
    }
    const std::string target = PgsqlPlaceOn(volume);
    if (CopyDirectory(kPgsqlDir, target.c_str(), COPY_DIR_KEEP_ATTRS | COPY_DIR_SYNC) != 0) {
        QLOG(LOG_ERR, "Failed to move pgsql to %s", target.c_str());
        return -1;
    }
    if (ServiceLinkSet(SERVICE_PGSQL, target.c_str()) != 0) {
        QLOG(LOG_ERR, "failed to point the database service at %s [0x%04X %s:%d]", target.c_str(),
             QLIBC_ERRSTATE_ARGS);
        return -1;
    }
    return FinishPgsqlMove(target);
}

int MovePgsql() {
    if (QLIBCConfSupportRaid() == 0) {
        ServiceLinkSet(SERVICE_PGSQL, "/volume1/@database/pgsql");
        QLIBCINFOSetKeyValue("runpgsql", "yes");
        return 0;
    }
    if (QLIBCFileExist(kPgsqlNote) == 1 || access(kPgsqlNote, F_OK) == 0) {
        if (RenamePgSQL() == 0) return 0;
    }
    struct stat st {};
    if (stat(kPgsqlDir, &st) != 0) {
        // What a cut left of a moved source's removal goes now.
        return RemoveDirectoryTree(kPgsqlDir) == 0 ? 0 : -1;
    }
    // A cut after the link was switched: the source is a copy of what the
    // service uses, and only the last commits are left to do.
    const std::string linked = PgsqlLinkTarget();
    if (!linked.empty() && linked != kPgsqlDir &&
        CopyDirectoryIsCopy(kPgsqlDir, linked.c_str(), COPY_DIR_KEEP_ATTRS) == 1)
        return FinishPgsqlMove(linked);
    std::string volume;
    const int ret = UPDTFindVoltoMovePGSQL(volume);
    if (volume.empty()) {
        QLOG(LOG_ERR, "Not found volume for pgsql: ret=%d", ret);
        // Nothing to move is no failure; a database that cannot be moved is.
        return ret == 0 && PgsqlOnDataVolume() ? 0 : -1;
    }
    // The update run calls this on the running system: anything the server
    // wrote after the copy was made would be lost with the source.
    if (!PgsqlStop()) {
        QLOG(LOG_ERR, "pgsql is not moved while its server may be running");
        return -1;
    }
    return MovePgsqlTo(volume);
}

// ---- iSCSI ----

constexpr std::array<const char*, 15> kIscsiRequiredKeys = {
    "tid",      "name",           "enabled",     "rootpath",       "bytes",
    "authen",   "username",       "password",    "mutual",         "mutual_username",
    "mutual_password", "hdr_chksum", "data_chksum", "send_seg_bytes", "recv_seg_bytes",
};

// A decimal number as the old C readers took it: leading digits, 0 for none,
// clamped to the int range.
int DecimalOf(const char* text) {
    const long long value = strtoll(text, nullptr, 10);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int>(value);
}

bool IsYes(const char* value) { return value != nullptr && strcasecmp(value, "yes") == 0; }

void CopyText(char* out, size_t size, const char* text, size_t maxLen) {
    snprintf(out, size, "%.*s", static_cast<int>(maxLen), text);
}

enum class SectionOutcome { kDone, kSkipped, kPartlyFailed, kStepFailed };

// Applies one target with its access list, LUN and mapping, or rolls back
// every part of it already written.
SectionOutcome ApplyIscsiSection(const IscsiTarget& target, const IscsiLun& lun, int mappedLun) {
    if (IscsiTargetUpdate(&target) != 0) {
        QLOG(LOG_ERR, "Failed to Update target tid:%d, iqn:%s", target.tid, target.szIqn);
        return SectionOutcome::kPartlyFailed;
    }
    const auto rollBackTarget = [&] {
        if (IscsiTargetRollBack(target.tid) != 0) QLOG(LOG_ERR, "Failed to RollBack target tid:%d", target.tid);
    };
    const auto rollBackAcl = [&] {
        if (IscsiAclRollBack(target.tid) != 0) QLOG(LOG_ERR, "Failed to RollBack acl of target tid:%d", target.tid);
    };
    if (IscsiAclUpdate(target.tid, ISCSI_DEFAULT_ACL_NAME, 3) != 0) {
        QLOG(LOG_ERR, "Failed to Update acl of target tid:%d", target.tid);
        rollBackTarget();
        return SectionOutcome::kPartlyFailed;
    }
    if (IscsiLunUpdate(&lun) != 0) {
        QLOG(LOG_ERR, "Failed to Update lun lid:%d name:%s", lun.lid, lun.szName);
        rollBackTarget();
        rollBackAcl();
        return SectionOutcome::kPartlyFailed;
    }
    if (IscsiMappingUpdate(target.tid, lun.lid, mappedLun) != 0) {
        QLOG(LOG_ERR, "Failed to Update mapping lun lid:%d to target tid:%d as mapped_lun:%d", lun.lid, target.tid,
             mappedLun);
        rollBackTarget();
        rollBackAcl();
        if (IscsiLunRollBack(lun.lid) != 0) QLOG(LOG_ERR, "Failed to RollBack lun lid:%d", lun.lid);
        return SectionOutcome::kPartlyFailed;
    }
    return SectionOutcome::kDone;
}

// Migrates the section `index` named `section`; `*pNameIndex` is the next
// "Target-%d" number to try, kept across sections.
SectionOutcome MigrateIscsiSection(const char* section, int index, int maxTargets, int* pNameIndex) {
    QLIBCSzHashPtr hash(QLIBCSzHashAlloc(1024));
    SzHash* raw = hash.release();
    const int got = raw == nullptr ? -1 : QLIBCFileGetSection(kOldIscsiConf, section, &raw);
    hash.reset(raw);
    if (got < 0) {
        QLOG(LOG_ERR, "Failed to get section '%s' of %s, errno=0X%X", section, kOldIscsiConf,
             static_cast<unsigned>(QLIBCErrGet()));
        return SectionOutcome::kPartlyFailed;
    }
    const SzHash* h = hash.get();
    for (size_t k = 0; k < kIscsiRequiredKeys.size(); ++k) {
        if (QLIBCSzHashGetValue(h, kIscsiRequiredKeys[k]) == nullptr) {
            QLOG(LOG_ERR, "Failed to get %s in %s, the %d section %d item is NULL, errno=0X%X", kIscsiRequiredKeys[k],
                 kOldIscsiConf, index, static_cast<int>(k), static_cast<unsigned>(QLIBCErrGet()));
            return SectionOutcome::kSkipped;
        }
    }
    const auto value = [h](const char* key) { return QLIBCSzHashGetValue(h, key); };
    const int tid = DecimalOf(value("tid"));
    if (tid < 1 || tid > ISCSI_MAX_TID) {
        QLOG(LOG_ERR, "Failed, In-Valid tid %d, for %s in %s", tid, section, kOldIscsiConf);
        return SectionOutcome::kSkipped;
    }
    IscsiTarget target{};
    target.tid = tid;
    CopyText(target.szIqn, sizeof(target.szIqn), value("name"), 255);
    // A target an earlier pass wrote (whole, or up to a cut or a failure) is
    // written again under its name; the tid of another target is not taken.
    IscsiTarget earlier{};
    const int written = IscsiTargetGet(tid, &earlier);
    if (written < 0) {
        QLOG(LOG_ERR, "Failed to read target tid:%d, errno=0X%X", tid, static_cast<unsigned>(QLIBCErrGet()));
        return SectionOutcome::kPartlyFailed;
    }
    if (written == 1 && strcmp(earlier.szIqn, target.szIqn) != 0) {
        QLOG(LOG_ERR, "Failed, tid %d of %s in %s is taken by %s", tid, section, kOldIscsiConf, earlier.szIqn);
        return SectionOutcome::kPartlyFailed;
    }
    if (written == 1) CopyText(target.szName, sizeof(target.szName), earlier.szName, sizeof(target.szName) - 1);
    while (written == 0) {
        if (*pNameIndex > maxTargets) {
            QLOG(LOG_ERR, "Failed to generate Target Name for %s in %s, targetNameIndex:%d exceed max_targets:%d",
                 section, kOldIscsiConf, *pNameIndex, maxTargets);
            return SectionOutcome::kStepFailed;
        }
        snprintf(target.szName, sizeof(target.szName), "Target-%d", *pNameIndex);
        const int taken = IscsiIsTarget(target.szName);
        if (taken < 0) {
            QLOG(LOG_ERR, "Failed to Check target Name:%s Exist or Not", target.szName);
            return SectionOutcome::kPartlyFailed;
        }
        if (taken == 0) break;
        ++*pNameIndex;
    }
    target.blEnabled = IsYes(value("enabled")) ? 1 : 0;
    target.blHdrChksum = IsYes(value("hdr_chksum")) ? 1 : 0;
    target.blDataChksum = IsYes(value("data_chksum")) ? 1 : 0;
    target.recvSegBytes = strtoll(value("recv_seg_bytes"), nullptr, 10);
    target.sendSegBytes = strtoll(value("send_seg_bytes"), nullptr, 10);
    target.maxSessions = value("max_sessions") != nullptr ? DecimalOf(value("max_sessions")) : 1;
    if (strcasecmp(value("authen"), "no") == 0) {
        target.authType = ISCSI_AUTH_NONE;
    } else {
        target.authType = strcasecmp(value("mutual"), "no") != 0 ? ISCSI_AUTH_MUTUAL : ISCSI_AUTH_ONE_WAY;
        CopyText(target.szUser, sizeof(target.szUser), value("username"), 63);
        CopyText(target.szPassword, sizeof(target.szPassword), value("password"), 63);
        if (target.authType == ISCSI_AUTH_MUTUAL) {
            CopyText(target.szMutualUser, sizeof(target.szMutualUser), value("mutual_username"), 63);
            CopyText(target.szMutualPassword, sizeof(target.szMutualPassword), value("mutual_password"), 63);
        }
    }
    IscsiLun lun{};
    lun.lid = tid;
    lun.blPreAlloc = IsYes(value("pre_alloc")) ? 1 : 0;
    lun.bytes = strtoll(value("bytes"), nullptr, 10);
    CopyText(lun.szName, sizeof(lun.szName), target.szIqn, 255);
    CopyText(lun.szRootPath, sizeof(lun.szRootPath), value("rootpath"), 4095);
    const std::string_view root = lun.szRootPath;
    if (root.empty() || root.starts_with("/dev")) {
        lun.devType = ISCSI_LUN_BLOCK;
    } else if (root.starts_with("/volume")) {
        lun.devType = ISCSI_LUN_FILE;
    } else {
        QLOG(LOG_ERR, "unknown device type: [%s]", lun.szRootPath);
        return SectionOutcome::kSkipped;
    }
    const int mappedLun = value("lun") != nullptr ? DecimalOf(value("lun")) : 0;
    return ApplyIscsiSection(target, lun, mappedLun);
}

// True when every target of the new configuration is one that an earlier
// pass migrated from `sections` of the old file (same tid, same IQN): the
// migration was cut short or partly failed, and is taken up again. Anything
// else in the new files is the user's, and the old file is left alone.
bool OnlyMigratedTargets(const SzList* sections, int count) {
    if (access(ISCSI_TARGET_CONF, F_OK) != 0) return access(ISCSI_MAPPING_CONF, F_OK) != 0;
    std::map<int, std::string> oldIqns;  // by tid, as the migration names them
    for (int k = 0; k < count; ++k) {
        const char* section = QLIBCSzListGet(sections, k);
        char tid[32] = {};
        char iqn[256] = {};
        if (QLIBCFileGetSectionValue(kOldIscsiConf, section, "tid", tid, sizeof(tid)) == 0 &&
            QLIBCFileGetSectionValue(kOldIscsiConf, section, "name", iqn, sizeof(iqn)) == 0)
            oldIqns.emplace(DecimalOf(tid), iqn);
    }
    QLIBCSzListPtr targets(QLIBCSzListAlloc(1024));
    SzList* raw = targets.release();
    const int n = raw == nullptr ? -1 : QLIBCFileEnumSection(ISCSI_TARGET_CONF, &raw);
    targets.reset(raw);
    if (n < 0) return false;
    for (int i = 0; i < n; ++i) {
        const std::string_view name = QLIBCSzListGet(targets.get(), i);
        if (!name.starts_with("target_")) return false;
        IscsiTarget target{};
        if (IscsiTargetGet(DecimalOf(std::string(name.substr(7)).c_str()), &target) != 1) return false;
        const auto old = oldIqns.find(target.tid);
        if (old == oldIqns.end() || old->second != target.szIqn) return false;
    }
    return true;
}

int MigrateIscsi() {
    struct stat st {};
    if (stat(kOldIscsiConf, &st) != 0 || !S_ISREG(st.st_mode)) return 1;  // nothing to migrate
    QLIBCSzListPtr sections(QLIBCSzListAlloc(1024));
    if (!sections) {
        QLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        QLOG(LOG_ERR, "Failed to QLIBCSzListAlloc, errno=0X%X", static_cast<unsigned>(QLIBCErrGet()));
        return -1;
    }
    SzList* raw = sections.release();
    const int count = QLIBCFileEnumSection(kOldIscsiConf, &raw);
    sections.reset(raw);
    if (count < 0) {
        QLOG(LOG_ERR, "Failed to QLIBCFileEnumSection %s, errno=0X%X", kOldIscsiConf,
             static_cast<unsigned>(QLIBCErrGet()));
        return -1;
    }
    if (!OnlyMigratedTargets(sections.get(), count)) return 1;  // migrated already
    char maxText[32] = {};
    if (QLIBCFileGetKeyValue(QLIBC_INFO_FILE, "max_iscsitrgs", maxText, sizeof(maxText), 0) <= 0) {
        QLOG(LOG_ERR, "Failed to get max_iscsitrgs from %s", QLIBC_INFO_FILE);
        return -1;
    }
    const int maxTargets = DecimalOf(maxText);
    if (maxTargets < 1) {
        QLOG(LOG_ERR, "INVALID VALUE max_iscsitrgs:%d", maxTargets);
        return -1;
    }
    int nameIndex = 1;
    bool partlyFailed = false;
    for (int i = 0; i < count; ++i) {
        const std::string section = QLIBCSzListGet(sections.get(), i);
        const SectionOutcome outcome = MigrateIscsiSection(section.c_str(), i, maxTargets, &nameIndex);
        if (outcome == SectionOutcome::kStepFailed) return -1;
        if (outcome == SectionOutcome::kPartlyFailed) partlyFailed = true;
    }
    // The old file stays until every target is in the new configuration:
    // the next pass takes up the targets still missing.
    if (partlyFailed) return -1;
    const std::string backup = std::string(kOldIscsiConf) + ".bak";
    if (rename(kOldIscsiConf, backup.c_str()) != 0)
        QLOG(LOG_ERR, "Failed to Re-Name %s to %s", kOldIscsiConf, backup.c_str());
    return 0;
}

// Copies `file` into the mail configuration backup folder unless a backup of
// it is there already: the update run's pass backs up the user's old
// configuration, and the boot pass that follows must not put the new
// system's files in its place. The copy appears whole under its name or not
// at all. -1 when it could not be made; a missing file is no failure.
int BackUpOnce(const char* file) {
    struct stat st {};
    if (stat(file, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    const char* name = strrchr(file, '/') + 1;
    const std::string backup = std::string(kMailBackupDir) + "/" + name;
    const mode_t mask = umask(0);
    umask(mask);
    const auto fill = [file](FILE* in, FILE* out) {
        if (in != nullptr) return QLIBCRewriteVerdict::kDiscard;  // backed up already
        QLIBCFilePtr source(fopen(file, "re"));
        std::string bytes;
        if (!source || !QLIBCReadAll(source.get(), bytes)) {
            QLIBC_ERR_SET(ERR_READ);
            return QLIBCRewriteVerdict::kFail;
        }
        return QLIBCWriteBytes(out, bytes) ? QLIBCRewriteVerdict::kCommit : QLIBCRewriteVerdict::kFail;
    };
    return QLIBCFileRewriteOrCreate(backup.c_str(), st.st_mode & 0777 & ~mask, fill, ERR_READ) < 0 ? -1 : 0;
}

// Writes "R:<share>\n" as the whole of a queue file; a queue that cannot be
// opened is left alone.
void QueueRegeneration(const char* queue, const std::string& share) {
    const auto fill = [&](FILE* in, FILE* out) {
        std::string old;
        if (!QLIBCReadAll(in, old)) return QLIBCRewriteVerdict::kFail;
        QLOG(LOG_ERR, "Ready write [%s]", queue);
        return QLIBCWriteBytes(out, "R:" + share + "\n") ? QLIBCRewriteVerdict::kCommit : QLIBCRewriteVerdict::kFail;
    };
    QLIBCFileRewriteOrCreate(queue, QLIBC_MODE_FROM_UMASK, fill, ERR_READ);
}

}  // namespace

int UpdatePhotoEadirPrivilege() {
    if (UPDTShellRaw("/usr/bin/find /var/services/photo/ -type d -name @eaDir -exec /bin/chmod -R 777 \"{}\" \\;") !=
        0)
        return -1;
    QLOG(LOG_ERR, "%s", __func__);
    return 0;
}

int UpdateBackupPgSqlDB() {
    static constexpr std::array<const char*, 4> kDatabases = {"photo", "download", "surveillance", "roundcubemail"};
    int err = 0;
    if (!PgsqlStart()) err = -1;
    QLIBCSzListPtr volumes = ListVolumes();
    if (volumes && volumes->count > 0) {
        const std::string volume = QLIBCShellQuote(QLIBCSzListGet(volumes.get(), 0));
        UPDTShellRaw("mkdir " + volume + "/.@pgsql_upgrade");
        for (const char* db : kDatabases) DumpDatabase(QLIBCSzListGet(volumes.get(), 0), db);
        UPDTShellRaw(kIndexRebuild);
    }
    if (!PgsqlStop()) err = -1;
    QLOG(LOG_ERR, "%s, err: %d", __func__, err);
    return err;
}

int UpdateSqueezeCenter() {
    struct MessageFile {
        const char* package;
        const char* system;
        const char* removeFailed;
        const char* linkFailed;
    };
    static constexpr std::array<MessageFile, 2> kFiles = {{
        {"/var/packages/SqueezeCenter/target/MySQL/errmsg.sys", "/usr/qorv/mysql/share/mysql/english/errmsg.sys",
         "Failed to remove errmsg.sys in Squeeze Center.", "Failed to link errmsg.sys in Squeeze Center from system."},
        {"/var/packages/SqueezeCenter/target/MySQL/errmsg.txt", "/usr/qorv/mysql/share/mysql/errmsg.txt",
         "Failed to remove errmsg.txt in Squeeze Center.", "Failed to link errmsg.txt in Squeeze Center from system."},
    }};
    int err = 0;
    for (const MessageFile& f : kFiles) {
        char target[16];
        if (readlink(f.package, target, sizeof(target)) >= 0 || errno != EINVAL) continue;
        // The link takes the file's place in one rename: a cut leaves the
        // file or the link, never neither.
        if (SymlinkReplace(f.system, f.package) != 0) {
            QLOG(LOG_ERR, "%s", QLIBCErrGet() == ERR_RENAME ? f.removeFailed : f.linkFailed);
            err = -1;
        }
    }
    QLOG(LOG_ERR, "%s, err: %d", __func__, err);
    return err;
}

int UpdateMovePgSQL() {
    const int err = MovePgsql();
    QLOG(LOG_ERR, "%s, err=%d", __func__, err);
    return err;
}

int UpdateDropMediaDB() {
    int err = 0;
    if (!PgsqlStart()) err = -1;
    UPDTShellRaw("su -l admin -c \"/usr/qorv/pgsql/bin/dropdb vedamo\"");
    UPDTShellRaw(kIndexRebuild);
    if (!PgsqlStop()) err = -1;
    QLOG(LOG_ERR, "%s, err: %d", __func__, err);
    return err;
}

int UpdateGenerateNewThumbnails() {
    std::array<char, 1024> share{};
    const ssize_t n = readlink(kPhotoShare, share.data(), share.size() - 1);
    if (n < 0 && errno == ENOENT) {
        QLOG(LOG_ERR, "Not found /var/services/photo, skip Generate New Thumbnails");
        return 0;
    }
    if (n < 0 || static_cast<size_t>(n) >= share.size() - 1) {
        if (n >= 0) errno = ENAMETOOLONG;
        QLOG(LOG_ERR, "Fail to readlink, err=%m");
        return -1;
    }
    const std::string path(share.data(), static_cast<size_t>(n));
    QueueRegeneration("/var/spool/thumb_create.queue", path);
    QueueRegeneration("/var/spool/flv_create.queue", path);
    QLOG(LOG_ERR, "%s, err: %d", __func__, 0);
    return 0;
}

int UpdateMigrateISCSIConf() {
    const int ret = MigrateIscsi();
    QLOG(LOG_ERR, "%s, err=%d", __func__, ret == 1 ? -1 : ret);
    return ret < 0 ? -1 : 0;
}

int UpgradeEA() {
    UPDTExecute("/bin/touch /var/spool/qorveaupgrade.init");
    QLOG(LOG_ERR, "%s, err = 0", __func__);
    return 0;
}

int UpdateBackupMailConf() {
    static constexpr std::array<std::pair<const char*, const char*>, 4> kFiles = {{
        {"/usr/qorv/tresmo/etc/aliases", "backup aliases failed."},
        {"/usr/qorv/tresmo/etc/main.cf", "backup main.cf failed."},
        {"/usr/qorv/tresmo/etc/master.cf", "backup master.cf failed."},
        {"/usr/qorv/tresmo/etc/dovecot.conf", "backup dovecot.conf failed."},
    }};
    if (UPDTShellRaw(std::string("/bin/mkdir -p ") + kMailBackupDir + " > /dev/null 2>&1") != 0)
        QLOG(LOG_ERR, "backup aliases failed.");
    for (const auto& [file, failed] : kFiles)
        if (BackUpOnce(file) < 0) QLOG(LOG_ERR, "%s", failed);
    return 0;
}
