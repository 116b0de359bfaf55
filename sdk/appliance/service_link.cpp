// System services and their data links.
#include "sdk/appliance/service_link.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/errors.h"
#include "core/fileops.h"
#include "core/log.h"

namespace {

// One row of the fixed service table: the id callers pass, the name, and the data link path, which
// is empty for a service without one.
struct ServiceEntry {
    int id;
    const char* name;
    const char* link;
};

constexpr ServiceEntry kServices[] = {
    {SERVICE_PGSQL, "pgsql", "/var/services/pgsql"},
};

const ServiceEntry* FindService(int id) {
    for (const ServiceEntry& entry : kServices)
        if (entry.id == id) return &entry;
    return nullptr;
}

// Syncs the folder that holds `path`, so that a rename in it is on disk: "/var/services/pgsql"
// gives "/var/services", and a path directly under the root gives "/".
void SyncFolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    QLIBCFileSync(slash == 0 ? "/" : path.substr(0, slash).c_str());
}

}  // namespace

int ServiceSettingGet(int id, ServiceSetting* pSetting) {
    QLIBC_CHECK_PTR(pSetting, -1);
    const ServiceEntry* entry = FindService(id);
    if (entry == nullptr) {
        QLIBC_ERR_SET(ERR_NOT_FOUND);
        return -1;
    }
    *pSetting = ServiceSetting{};
    pSetting->id = entry->id;
    snprintf(pSetting->szName, sizeof(pSetting->szName), "%s", entry->name);
    snprintf(pSetting->szLinkPath, sizeof(pSetting->szLinkPath), "%s", entry->link);
    return 0;
}

int ServiceLinkSet(int id, const char* szTarget) {
    QLIBC_CHECK_ARG(szTarget != nullptr && szTarget[0] != '\0', -1);
    const ServiceEntry* entry = FindService(id);
    if (entry == nullptr || entry->link[0] == '\0') {
        QLIBC_ERR_SET(ERR_NOT_FOUND);
        return -1;
    }
    const std::string link = entry->link;
    struct stat st {};
    // lstat does not follow links, so an existing link, even one pointing at nothing, is replaced,
    // and so is a missing path; anything else is refused.
    if (lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
        QLOG(LOG_ERR, "%s is not a link, left as it is", link.c_str());
        QLIBC_ERR_SET(ERR_NOT_DIRECTORY);
        return -1;
    }
    const std::string dir = link.substr(0, link.rfind('/'));
    // Only the last folder level is made; EEXIST is accepted.
    if (!dir.empty() && mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        QLIBC_ERR_SET(ERR_OPEN);
        return -1;
    }
    return SymlinkReplace(szTarget, link.c_str());
}

int SymlinkReplace(const char* szTarget, const char* szPath) {
    QLIBC_CHECK_ARG(szTarget != nullptr && szTarget[0] != '\0', -1);
    QLIBC_CHECK_ARG(szPath != nullptr && szPath[0] != '\0', -1);
    const std::string tmp = QLIBCFileWorkSymlink(szTarget, szPath);
    if (tmp.empty()) {
        QLOG(LOG_ERR, "failed to link %s to %s: %m", szPath, szTarget);
        QLIBC_ERR_SET(ERR_OPEN);
        return -1;
    }
    // rename replaces the old entry in one step; on failure the working link is unlinked so that
    // none is left behind.
    if (rename(tmp.c_str(), szPath) != 0) {
        QLOG(LOG_ERR, "failed to rename %s to %s: %m", tmp.c_str(), szPath);
        unlink(tmp.c_str());
        QLIBC_ERR_SET(ERR_RENAME);
        return -1;
    }
    SyncFolderOf(szPath);
    return 0;
}
