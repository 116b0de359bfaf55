// make-checksum-list: writes the checksum list "checksum.qorv" of a directory
// of boot images as the package builder does, and doubles as the appliance's
// checksum tool, so that lists and checks agree on one definition of the CRC.
//
//   make-checksum-list DIR [NAME...]   writes DIR/checksum.qorv: one line per
//                                      file (all files below DIR, sorted, by
//                                      default) and the total line
//   make-checksum-list -o 3 FILE...    prints "CRC SIZE FILE" per file
//
// The CRC is the 32-bit CRC of IEEE 802.3 (reflected polynomial 0xEDB88320,
// initial value and final mask all ones) over the file's bytes, in decimal.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "updater/installer/checksum_list.h"

namespace {

constexpr const char* kListName = CHECKSUM_LIST_NAME;
constexpr size_t kMaxName = 255;

// Eight tables, so that eight bytes are folded in per step ("slicing by 8");
// table 0 is the classic byte-at-a-time table.
using CrcTables = std::array<std::array<uint32_t, 256>, 8>;

const CrcTables& Tables() {
    static const CrcTables tables = [] {
        CrcTables t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[0][i] = c;
        }
        for (size_t k = 1; k < t.size(); ++k) {
            for (uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
        }
        return t;
    }();
    return tables;
}

uint32_t Load32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

uint32_t CrcUpdate(uint32_t crc, const unsigned char* data, size_t n) {
    const CrcTables& t = Tables();
    for (; n >= 8; data += 8, n -= 8) {
        crc ^= Load32(data);
        const uint32_t high = Load32(data + 4);
        crc = t[7][crc & 0xFF] ^ t[6][(crc >> 8) & 0xFF] ^ t[5][(crc >> 16) & 0xFF] ^ t[4][crc >> 24] ^
              t[3][high & 0xFF] ^ t[2][(high >> 8) & 0xFF] ^ t[1][(high >> 16) & 0xFF] ^ t[0][high >> 24];
    }
    for (; n > 0; ++data, --n) crc = t[0][(crc ^ *data) & 0xFF] ^ (crc >> 8);
    return crc;
}

bool ReadAll(const std::string& path, std::string& bytes) {
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
    const bool ok = !ferror(f);
    fclose(f);
    return ok;
}

uint32_t Crc(const std::string& bytes) {
    return CrcUpdate(0xFFFFFFFFu, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) ^
           0xFFFFFFFFu;
}

// The CRC and the size of a file, read in blocks.
bool CrcOfFile(const char* path, uint32_t& crc, uint64_t& size) {
    FILE* f = fopen(path, "rb");
    if (f == nullptr) return false;
    static unsigned char buf[1 << 16];
    crc = 0xFFFFFFFFu;
    size = 0;
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
        crc = CrcUpdate(crc, buf, n);
        size += n;
    }
    crc ^= 0xFFFFFFFFu;
    const bool ok = !ferror(f);
    fclose(f);
    return ok;
}

int PrintChecksums(int argc, char** argv) {
    int status = 0;
    for (int i = 0; i < argc; ++i) {
        uint32_t crc = 0;
        uint64_t size = 0;
        if (!CrcOfFile(argv[i], crc, size)) {
            fprintf(stderr, "cksum: %s: %s\n", argv[i], strerror(errno));
            status = 1;
            continue;
        }
        printf("%u %llu %s\n", crc, static_cast<unsigned long long>(size), argv[i]);
    }
    return status;
}

// Every entry below `dir` that is not a directory, as paths relative to it.
void Collect(const std::string& dir, const std::string& prefix, std::vector<std::string>& names) {
    DIR* d = opendir((dir + "/" + prefix).c_str());
    if (d == nullptr) return;
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string rel = prefix;
        if (!rel.empty()) rel += '/';
        rel += name;
        std::string full = dir;
        full += '/';
        full += rel;
        struct stat st {};
        if (lstat(full.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            Collect(dir, rel, names);
        } else if (rel != kListName) {
            names.push_back(rel);
        }
    }
    closedir(d);
}

struct Line {
    std::string crc;
    int64_t size = 0;
    int32_t offsetField = 0;
    int32_t byteSum = 0;
};

bool Describe(const std::string& path, Line& line) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return false;
    line.crc = "0";
    if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) {
        line.size = 0;
        if (S_ISBLK(st.st_mode)) {
            line.offsetField = CHECKSUM_BLOCK_OFFSET, line.byteSum = CHECKSUM_BLOCK_SUM;
        } else if (S_ISCHR(st.st_mode)) {
            line.offsetField = CHECKSUM_CHAR_OFFSET, line.byteSum = CHECKSUM_CHAR_SUM;
        } else {
            line.offsetField = CHECKSUM_FIFO_OFFSET, line.byteSum = CHECKSUM_FIFO_SUM;
        }
        return true;
    }
    if (S_ISLNK(st.st_mode)) {
        char target[4096];
        const ssize_t n = readlink(path.c_str(), target, sizeof target);
        if (n < 0) return false;
        // A symbolic link's "sample" is its sample offset itself.
        const int32_t offset = static_cast<int32_t>(Crc(std::string(target, static_cast<size_t>(n))) % 4096);
        line.size = st.st_size;
        line.offsetField = static_cast<int32_t>(offset + st.st_size);
        line.byteSum = offset;
        return true;
    }
    std::string bytes;
    if (!ReadAll(path, bytes)) return false;
    line.size = static_cast<int64_t>(bytes.size());
    line.crc = std::to_string(Crc(bytes));
    if (bytes.empty()) {
        line.offsetField = 0;
        line.byteSum = CHECKSUM_EMPTY_SUM;
        return true;
    }
    // An offset where min(size, 4) bytes fit, so the checker reads it as
    // chosen, and small enough that the offset field (offset plus size) stays
    // a positive 32-bit number for a file of more than 1 GiB too.
    const size_t sample = static_cast<size_t>(CHECKSUM_SAMPLE_BYTES);
    uint64_t room = bytes.size() >= sample ? bytes.size() - (sample - 1) : 1;
    if (bytes.size() <= static_cast<size_t>(INT32_MAX)) {
        room = std::min<uint64_t>(room, static_cast<uint64_t>(INT32_MAX) - bytes.size() + 1);
    }
    const uint64_t offset = Crc(bytes) % room;
    int32_t sum = 0;
    for (size_t i = 0; i < std::min(bytes.size(), sample); ++i) {
        sum += static_cast<unsigned char>(bytes[offset + i]);
    }
    line.offsetField = static_cast<int32_t>(offset + bytes.size());
    line.byteSum = sum;
    return true;
}

int WriteList(const std::string& dir, std::vector<std::string> names) {
    if (names.empty()) {
        Collect(dir, "", names);
        std::sort(names.begin(), names.end());
    }
    std::string list;
    uint32_t sizes = 0, offsets = 0, sums = 0;
    for (const auto& name : names) {
        if (name.empty() || name.size() > kMaxName || name.find_first_of(" \t\n") != std::string::npos) {
            fprintf(stderr, "make-checksum-list: %s: name cannot be listed\n", name.c_str());
            return 1;
        }
        Line line;
        std::string path = dir;
        path += '/';
        path += name;
        if (!Describe(path, line)) {
            fprintf(stderr, "make-checksum-list: %s: %s\n", name.c_str(), strerror(errno));
            return 1;
        }
        if (line.size > INT32_MAX) {
            fprintf(stderr, "make-checksum-list: %s: too large to list\n", name.c_str());
            return 1;
        }
        list += line.crc + " " + std::to_string(line.size) + " " + name + " " +
                std::to_string(line.offsetField) + " " + std::to_string(line.byteSum) + "\n";
        sizes += static_cast<uint32_t>(line.size);
        offsets += static_cast<uint32_t>(line.offsetField);
        sums += static_cast<uint32_t>(line.byteSum);
    }
    list += std::string("# ") + CHECKSUM_TOTAL_KEYWORD + " " + std::to_string(static_cast<int32_t>(sizes)) + " " +
            std::to_string(static_cast<int32_t>(offsets)) + " " + std::to_string(static_cast<int32_t>(sums)) +
            "\n";
    const std::string path = dir + "/" + kListName;
    FILE* out = fopen(path.c_str(), "w");
    if (out == nullptr || fwrite(list.data(), 1, list.size(), out) != list.size() || fclose(out) != 0) {
        fprintf(stderr, "make-checksum-list: %s: %s\n", path.c_str(), strerror(errno));
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && strcmp(argv[1], "-o") == 0) {
        if (strcmp(argv[2], "3") != 0) {
            fprintf(stderr, "cksum: only algorithm 3 is known\n");
            return 1;
        }
        return PrintChecksums(argc - 3, argv + 3);
    }
    if (argc < 2) {
        fprintf(stderr, "usage: make-checksum-list DIR [NAME...] | make-checksum-list -o 3 FILE...\n");
        return 2;
    }
    return WriteList(argv[1], std::vector<std::string>(argv + 2, argv + argc));
}
