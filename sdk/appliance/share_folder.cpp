// Destination folders and the checked directory move.
#include "sdk/appliance/share_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/errors.h"
#include "core/fileops.h"
#include "core/handles.h"
#include "core/log.h"
#include "core/proc.h"

namespace fs = std::filesystem;

namespace {

// stat follows links, so a link to a folder counts as the folder.
int MakeFolder(const std::string& path, int flags) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return 0;
        QLIBC_ERR_SET(ERR_NOT_DIRECTORY);
        return -1;
    }
    if ((flags & SHARE_FOLDER_PARENTS) != 0) {
        const fs::path parent = fs::path(path).parent_path();
        // With SHARE_FOLDER_PARENTS the recursion goes up to the root, so "/a/b/c" makes "/a",
        // then "/a/b", then "/a/b/c".
        if (!parent.empty() && parent != "/" && parent != fs::path(path) && MakeFolder(parent, flags) != 0) return -1;
    }
    // EEXIST is accepted so that a folder made by someone else since the stat is not a failure.
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
        QLIBC_ERR_SET(ERR_OPEN);
        return -1;
    }
    return 0;
}

bool SameFileBytes(const fs::path& a, const fs::path& b) {
    QLIBCFilePtr fa(fopen(a.c_str(), "rbe"));
    QLIBCFilePtr fb(fopen(b.c_str(), "rbe"));
    if (!fa || !fb) return false;
    char ba[65536];
    char bb[65536];
    for (;;) {
        // Both files are read in 64 KiB chunks and must give equal counts and bytes. A short chunk
        // ends the walk, and the files match only when there is no read error and `b` is also at
        // its end. Two 70000-byte files compare as 65536 bytes, then 4464 bytes.
        const size_t na = fread(ba, 1, sizeof(ba), fa.get());
        const size_t nb = fread(bb, 1, sizeof(bb), fb.get());
        if (na != nb || (na > 0 && memcmp(ba, bb, na) != 0)) return false;
        if (na < sizeof(ba)) return ferror(fa.get()) == 0 && ferror(fb.get()) == 0 && feof(fb.get()) != 0;
    }
}

// True when `copy` holds the same entry as `orig`.
bool SameEntry(const fs::path& orig, const fs::path& copy, bool attrs) {
    struct stat so {};
    struct stat sc {};
    // lstat keeps links as links. The kind must match, and with `attrs` the whole mode, the owner
    // and the group must match too.
    if (lstat(orig.c_str(), &so) != 0 || lstat(copy.c_str(), &sc) != 0) return false;
    if ((so.st_mode & S_IFMT) != (sc.st_mode & S_IFMT)) return false;
    if (attrs && (so.st_mode != sc.st_mode || so.st_uid != sc.st_uid || so.st_gid != sc.st_gid)) return false;
    std::error_code ec;
    // Links compare by their text, and regular files by size and then bytes. Any other kind,
    // folders included, matches on its kind alone; CopyMatches walks the folders' contents.
    if (S_ISLNK(so.st_mode)) {
        const fs::path lo = fs::read_symlink(orig, ec);
        if (ec) return false;
        const fs::path lc = fs::read_symlink(copy, ec);
        return !ec && lo == lc;
    }
    if (S_ISREG(so.st_mode)) return so.st_size == sc.st_size && SameFileBytes(orig, copy);
    return true;
}

// Counts the entries of a tree; -1 when it cannot be walked.
long CountEntries(const fs::path& root) {
    std::error_code ec;
    long n = 0;
    // The root itself is not counted, and links to folders are not entered.
    fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) ++n;
    return ec ? -1 : n;
}

// Every entry of `src` has its twin in `copy`, and `copy` holds nothing more.
bool CopyMatches(const fs::path& src, const fs::path& copy, bool attrs) {
    if (!SameEntry(src, copy, attrs)) return false;
    std::error_code ec;
    long n = 0;
    fs::recursive_directory_iterator it(src, fs::directory_options::none, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        ++n;
        if (!SameEntry(it->path(), copy / it->path().lexically_relative(src), attrs)) return false;
    }
    // Each entry is checked at the same relative path in `copy`, and the count rules out extra
    // entries. For example, a copy with one more file than the two entries of `src` counts 3
    // against 2 and fails.
    return !ec && CountEntries(copy) == n;
}

bool SyncTree(const fs::path& root) {
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::file_status st = it->symlink_status(ec);
        if (ec) return false;
        if ((fs::is_regular_file(st) || fs::is_directory(st)) && QLIBCFileSync(it->path().c_str()) != 0) return false;
    }
    // Links are not synced. The parent is synced last so that the root's own entry is on disk too.
    return !ec && QLIBCFileSync(root.c_str()) == 0 && QLIBCFileSync(root.parent_path().c_str()) == 0;
}

bool RemoveTree(const std::string& path) {
    struct stat st {};
    // A missing path needs nothing. Otherwise "rm -rf" must succeed and leave nothing under the
    // name.
    if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) return true;
    const int rc = QLIBCExec("/bin/rm", "-rf", path.c_str());
    return rc == 0 && lstat(path.c_str(), &st) != 0;
}

}  // namespace

int ShareSetDestFolder(const char* szPath, int flags, mode_t mode) {
    QLIBC_CHECK_ARG(szPath != nullptr && szPath[0] != '\0', -1);
    if (MakeFolder(szPath, flags) != 0) {
        QLOG(LOG_ERR, "failed to make folder %s: %m", szPath);
        return -1;
    }
    if (chmod(szPath, mode) != 0) {
        QLIBC_ERR_SET(ERR_WRITE);
        return -1;
    }
    return 0;
}

int CopyDirectory(const char* szSrc, const char* szDst, int options) {
    QLIBC_CHECK_ARG(szSrc != nullptr && szSrc[0] != '\0', -1);
    QLIBC_CHECK_ARG(szDst != nullptr && szDst[0] != '\0', -1);
    struct stat st {};
    // lstat is used, so a link to a folder is not taken as a source.
    if (lstat(szSrc, &st) != 0 || !S_ISDIR(st.st_mode)) {
        QLIBC_ERR_SET(ERR_STAT);
        return -1;
    }
    if (lstat(szDst, &st) == 0) {
        // An existing destination that already matches the source is the finished copy of an
        // interrupted call. It is kept, and the move is completed by removing the source; any
        // other existing destination is refused.
        if (CopyMatches(szSrc, szDst, (options & COPY_DIR_KEEP_ATTRS) != 0)) {
            QLOG(LOG_ERR, "%s is a finished copy of %s already", szDst, szSrc);
            if ((options & COPY_DIR_REMOVE_SOURCE) != 0 && RemoveDirectoryTree(szSrc) != 0) return -1;
            return 0;
        }
        QLOG(LOG_ERR, "%s exists already", szDst);
        QLIBC_ERR_SET(ERR_RENAME);
        return -1;
    }
    const std::string tmp = std::string(szDst) + ".updater";
    // A left-over "<dst>.updater" is removed first, so that cp makes the tree under that name
    // rather than nesting it inside the old one.
    if (!RemoveTree(tmp)) {
        QLIBC_ERR_SET(ERR_CHILD);
        return -1;
    }
    const bool attrs = (options & COPY_DIR_KEEP_ATTRS) != 0;
    const int rc = attrs ? QLIBCExec("/bin/cp", "-a", szSrc, tmp.c_str()) : QLIBCExec("/bin/cp", "-R", szSrc, tmp.c_str());
    if (rc != 0) {
        QLOG(LOG_ERR, "failed to copy %s to %s, ret=%d", szSrc, tmp.c_str(), rc);
        RemoveTree(tmp);
        QLIBC_ERR_SET(ERR_CHILD);
        return -1;
    }
    // The copy is checked and synced before it takes its final name, so `szDst` only ever appears
    // as a verified copy.
    if (!CopyMatches(szSrc, tmp, attrs) || ((options & COPY_DIR_SYNC) != 0 && !SyncTree(tmp))) {
        QLOG(LOG_ERR, "the copy %s of %s is not sound, removed", tmp.c_str(), szSrc);
        RemoveTree(tmp);
        QLIBC_ERR_SET(ERR_WRITE);
        return -1;
    }
    if (rename(tmp.c_str(), szDst) != 0) {
        QLOG(LOG_ERR, "failed to rename %s to %s: %m", tmp.c_str(), szDst);
        RemoveTree(tmp);
        QLIBC_ERR_SET(ERR_RENAME);
        return -1;
    }
    if ((options & COPY_DIR_SYNC) != 0) QLIBCFileSync(fs::path(szDst).parent_path().c_str());
    // The source is removed last, after the rename, so the data is whole in at least one place at
    // every step. A failure here leaves the copy in place.
    if ((options & COPY_DIR_REMOVE_SOURCE) != 0 && RemoveDirectoryTree(szSrc) != 0) {
        QLOG(LOG_ERR, "failed to remove %s after copying it to %s", szSrc, szDst);
        QLIBC_ERR_SET(ERR_NOT_FOUND);
        return -1;
    }
    return 0;
}

int CopyDirectoryIsCopy(const char* szSrc, const char* szCopy, int options) {
    QLIBC_CHECK_ARG(szSrc != nullptr && szSrc[0] != '\0', -1);
    QLIBC_CHECK_ARG(szCopy != nullptr && szCopy[0] != '\0', -1);
    struct stat st {};
    // A path that is missing or not a real folder gives 0.
    if (lstat(szSrc, &st) != 0 || !S_ISDIR(st.st_mode) || lstat(szCopy, &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
    return CopyMatches(szSrc, szCopy, (options & COPY_DIR_KEEP_ATTRS) != 0) ? 1 : 0;
}

int RemoveDirectoryTree(const char* szPath) {
    QLIBC_CHECK_ARG(szPath != nullptr && szPath[0] != '\0', -1);
    const std::string aside = std::string(szPath) + ".removing";
    // A left-over "<path>.removing" is cleared first, even when `szPath` is gone, so that the
    // rename has a free name.
    if (!RemoveTree(aside)) {
        QLIBC_ERR_SET(ERR_CHILD);
        return -1;
    }
    struct stat st {};
    if (lstat(szPath, &st) != 0 && errno == ENOENT) return 0;
    if (rename(szPath, aside.c_str()) != 0) {
        QLOG(LOG_ERR, "failed to rename %s to %s: %m", szPath, aside.c_str());
        QLIBC_ERR_SET(ERR_RENAME);
        return -1;
    }
    // The rename is synced before the removal, so after a crash no part of the tree remains under
    // its own name.
    QLIBCFileSync(fs::path(szPath).parent_path().c_str());
    if (!RemoveTree(aside)) {
        QLIBC_ERR_SET(ERR_CHILD);
        return -1;
    }
    return 0;
}
