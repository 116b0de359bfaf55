// The size of a directory tree.
#include "sdk/appliance/fs_size.h"

#include <filesystem>
#include <system_error>

#include "core/errors.h"
#include "core/log.h"

namespace fs = std::filesystem;

int FsGetFullDirSize(const char* szPath, uint64_t* pBytes) {
    QLIBC_CHECK_PTR(szPath, -1);
    QLIBC_CHECK_PTR(pBytes, -1);
    std::error_code ec;
    // symlink_status refuses a start that is a link, even one pointing at a directory.
    if (!fs::is_directory(fs::symlink_status(szPath, ec))) {
        QLIBC_ERR_SET(ERR_STAT);
        return -1;
    }
    uint64_t total = 0;
    // Without skip_permission_denied, an unreadable folder sets `ec` and ends the walk as a
    // failure instead of being passed over.
    fs::recursive_directory_iterator it(szPath, fs::directory_options::none, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::file_status st = it->symlink_status(ec);
        if (ec) break;
        if (fs::is_regular_file(st)) {
            // On error file_size sets `ec`. The loop then stops and the total is discarded, so a
            // bad value never reaches `*pBytes`.
            total += it->file_size(ec);
        } else if (fs::is_symlink(st)) {
            // A link counts the byte length of its target text. For example, a link to "../data"
            // adds 7.
            total += fs::read_symlink(it->path(), ec).native().size();
        }
        if (ec) break;
    }
    if (ec) {
        QLIBC_ERR_SET(ERR_READ);
        return -1;
    }
    *pBytes = total;
    return 0;
}
