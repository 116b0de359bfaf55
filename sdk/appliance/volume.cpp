// Volumes and file systems of the appliance.
#include "sdk/appliance/volume.h"

#include <sys/statfs.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/handles.h"
#include "core/rewrite.h"

namespace {

// The array's length is tied to SYSTEM_PATCH_FILE_COUNT, and its order is the order
// QORVSystemPatchFileListGet copies the names out in.
constexpr const char* kSystemPatchFiles[SYSTEM_PATCH_FILE_COUNT] = {
    "zImage", "rd.gz", "grub_cksum.qorv", "updater", "VERSION",
};

bool IsOctal(char c) { return c >= '0' && c <= '7'; }

// The mount table writes a space, tab, newline and backslash of a path as
// "\040", "\011", "\012" and "\134".
std::string DecodeMountField(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        // Only a backslash followed by exactly three octal digits inside the field is decoded, to
        // the value (d1 << 6) | (d2 << 3) | d3. Example: "\040" is 0*64 + 4*8 + 0 = 32. A lone
        // backslash, or one followed by a non-octal digit, is copied as it is.
        if (field[i] == '\\' && i + 3 < field.size() && IsOctal(field[i + 1]) && IsOctal(field[i + 2]) && IsOctal(field[i + 3])) {
            out += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

// The first four blank-separated fields of a mount table line.
bool SplitMountLine(std::string_view line, std::string_view (&fields)[4]) {
    // Blanks before each field are skipped, and a field ends at a space, tab or newline. A line
    // with fewer than four fields gives false and is skipped by ForEachMount.
    size_t pos = 0;
    for (auto& field : fields) {
        while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
        const size_t start = pos;
        while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t' && line[pos] != '\n') ++pos;
        if (pos == start) return false;
        field = line.substr(start, pos - start);
    }
    return true;
}

bool IsWritable(std::string_view type, std::string_view options) {
    // Only the first option counts, so "rw,relatime" qualifies and "ro,..." does not. An aufs
    // mount never qualifies, even when read-write.
    return options.starts_with("rw") && type != "aufs";
}

bool AllDigits(std::string_view text) {
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

int LeadingNumber(std::string_view text) {
    int n = 0;
    for (const char c : text) {
        // Stops at the first non-digit, or once n passes 99999999, so the last step n * 10 + 9
        // still fits an int. Example: "12a" gives 12, and "" gives 0.
        if (c < '0' || c > '9' || n > 99999999) break;
        n = n * 10 + (c - '0');
    }
    return n;
}

// Calls `visit`(device, directory, type, options) for every line of the
// mount table, directory decoded. False (ERR_OPEN) when it cannot be read.
template <typename Visit>
bool ForEachMount(Visit visit) {
    // The table is read in order, and only the directory is decoded; the device, type and options
    // reach `visit` raw.
    QLIBCFilePtr in(fopen(FS_MOUNT_TABLE, "re"));
    if (!in) {
        QLIBC_ERR_SET(ERR_OPEN);
        return false;
    }
    QLIBCLineReader reader(in.get());
    std::string_view line;
    while (reader.Next(line)) {
        std::string_view fields[4];
        if (SplitMountLine(line, fields)) visit(fields[0], DecodeMountField(fields[1]), fields[2], fields[3]);
    }
    // A read error returns false even though `visit` has already run for the earlier lines.
    if (!reader.Complete()) {
        QLIBC_ERR_SET(ERR_OPEN);
        return false;
    }
    return true;
}

}  // namespace

int FsPathEnum(SzList** ppList, int flags) {
    // The list must already exist; the function only pushes onto it.
    if (ppList == nullptr || *ppList == nullptr) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    // Each directory once, at the place of its first mount, judged by its last.
    std::vector<std::pair<std::string, bool>> dirs;
    const bool read = ForEachMount([&](std::string_view, std::string dir, std::string_view type,
                                       std::string_view options) {
        // Compared after decoding, so "/volume" itself and "/volumeUSB1" both pass. Example:
        // "/volume1" mounted rw and later ro gives one entry in the first mount's place, dropped
        // under FS_PATH_WRITABLE.
        if (!dir.starts_with(VOLUME_PATH_PREFIX)) return;
        const bool wanted = (flags & FS_PATH_WRITABLE) == 0 || IsWritable(type, options);
        for (auto& [known, keep] : dirs) {
            if (known == dir) {
                keep = wanted;
                return;
            }
        }
        dirs.emplace_back(std::move(dir), wanted);
    });
    if (!read) return -1;
    int pushed = 0;
    for (const auto& [dir, keep] : dirs) {
        if (!keep) continue;
        // A push failure returns -1 with the earlier names already pushed.
        if (QLIBCSzListPush(ppList, dir.c_str()) < 0) {
            QLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
            return -1;
        }
        ++pushed;
    }
    return pushed;
}

int FsMountDeviceGet(const char* szDir, char* szDev, size_t cbDev) {
    if (szDir == nullptr || szDev == nullptr || cbDev == 0) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    std::string device;
    bool found = false;
    const bool read = ForEachMount([&](std::string_view dev, const std::string& dir, std::string_view,
                                       std::string_view) {
        // Exact string match on the decoded directory; each later match overwrites `device`, so
        // the last mount wins.
        if (dir != szDir) return;
        device = DecodeMountField(dev);
        found = true;
    });
    if (!read) return -1;
    if (!found) return 0;
    // The terminator needs a byte too, so "sda1" needs cbDev of at least 5.
    if (device.size() >= cbDev) {
        QLIBC_ERR_SET(ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    memcpy(szDev, device.c_str(), device.size() + 1);
    return 1;
}

int VolumePathParse(const char* szPath, VolumePathInfo* pInfo) {
    if (szPath == nullptr || pInfo == nullptr) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    std::string_view path = szPath;
    *pInfo = VolumePathInfo{VOLUME_PATH_OTHER, 0};
    // Fields are reset first, so every 0 return leaves a defined result: OTHER and 0 for a path
    // outside the prefix.
    if (!path.starts_with(VOLUME_PATH_PREFIX)) return 0;
    std::string_view rest = path.substr(strlen(VOLUME_PATH_PREFIX));
    static constexpr std::pair<std::string_view, VolumePathType> kExternal[] = {
        {"USB", VOLUME_PATH_USB}, {"SATA", VOLUME_PATH_SATA}, {"X", VOLUME_PATH_EXPANSION}};
    // Example: "/volumeSATA3x" is SATA with number 3, and "/volumeUSB" is USB with number 0.
    for (const auto& [name, type] : kExternal) {
        if (rest.starts_with(name)) {
            *pInfo = VolumePathInfo{type, LeadingNumber(rest.substr(name.size()))};
            return 0;
        }
    }
    // "/volume12" is INTERNAL 12. "/volume1/share" and "/volume" stay OTHER, since the rest must
    // be non-empty and all digits.
    if (!rest.empty() && AllDigits(rest)) *pInfo = VolumePathInfo{VOLUME_PATH_INTERNAL, LeadingNumber(rest)};
    return 0;
}

bool VolumePathIsInternal(const char* szPath) {
    VolumePathInfo info{};
    return VolumePathParse(szPath, &info) == 0 && info.type == VOLUME_PATH_INTERNAL;
}

int FsGetFsAvailSizeEx(const char* szPath, uint64_t* pBytes) {
    if (szPath == nullptr || pBytes == nullptr) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    struct statfs fs {};
    if (statfs(szPath, &fs) != 0) {
        // errno is restored after the error is recorded, so callers still see the errno set by
        // statfs.
        const int saved = errno;
        QLIBC_ERR_SET(ERR_STAT);
        errno = saved;
        return -1;
    }
    if (__builtin_mul_overflow(static_cast<uint64_t>(fs.f_bavail), static_cast<uint64_t>(fs.f_bsize), pBytes)) {
        *pBytes = UINT64_MAX;
    }
    return 0;
}

uint64_t FsGetFsAvailSize(const char* szPath) {
    uint64_t bytes = 0;
    return FsGetFsAvailSizeEx(szPath, &bytes) == 0 ? bytes : 0;
}

int QORVSystemPatchFileListGet(char (*pSlots)[SYSTEM_PATCH_FILE_SLOT], size_t cbSlots) {
    if (pSlots == nullptr) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    // The slots must hold all names: 5 * 64 = 320 bytes.
    if (cbSlots < sizeof(kSystemPatchFiles) / sizeof(kSystemPatchFiles[0]) * SYSTEM_PATCH_FILE_SLOT) {
        QLIBC_ERR_SET(ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    for (int i = 0; i < SYSTEM_PATCH_FILE_COUNT; ++i) {
        // snprintf keeps at most 63 characters plus the terminator in each slot.
        snprintf(pSlots[i], SYSTEM_PATCH_FILE_SLOT, "%s", kSystemPatchFiles[i]);
    }
    return SYSTEM_PATCH_FILE_COUNT;
}
