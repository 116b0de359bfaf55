// Checking a directory of boot images against its checksum list
// "checksum.qorv": every file the list names must have the listed size, the
// CRC that the checksum tool prints for it, and the listed sum of the bytes
// sampled at the offset that the list chose.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

inline constexpr const char* CHECKSUM_LIST_NAME = "checksum.qorv";
inline constexpr const char* CHECKSUM_TOOL = "/usr/bin/cksum";
inline constexpr const char* CHECKSUM_TOOL_OUTPUT = "/tmp/cksum.tmp";
inline constexpr const char* CHECKSUM_TOTAL_KEYWORD = "Qorvcksum";

// Sample offsets and byte sums of the entries that have no bytes to sample,
// and the number of bytes sampled from a regular file; the list builder
// (tools/make_checksum_list.cpp) writes lines by the same values.
inline constexpr int32_t CHECKSUM_BLOCK_OFFSET = 117, CHECKSUM_BLOCK_SUM = 2552;
inline constexpr int32_t CHECKSUM_CHAR_OFFSET = 130, CHECKSUM_CHAR_SUM = 1814;
inline constexpr int32_t CHECKSUM_FIFO_OFFSET = 51, CHECKSUM_FIFO_SUM = 1824;
inline constexpr int32_t CHECKSUM_EMPTY_SUM = 2767;
inline constexpr int CHECKSUM_SAMPLE_BYTES = 4;

// Results of the verification; 0 is success.
enum ChecksumListResult : int {
    CKSUM_OK = 0,
    CKSUM_ERR_OPEN = 0x0900,          // the list, the tool's output or a sampled file
    CKSUM_ERR_READ = 0x0A00,          // fewer sample bytes than asked for; the list unreadable
    CKSUM_ERR_SEEK = 0x2600,
    CKSUM_ERR_STAT = 0x2700,          // a listed file does not exist
    CKSUM_ERR_NO_DIRECTORY = 0x3100,  // directory absent or empty
    CKSUM_ERR_OFFSET = 0x3200,        // offset field below the file's size
    CKSUM_ERR_MISMATCH = 0x3800,      // malformed line, any mismatch, no total, nothing verified
    CKSUM_ERR_TOOL = 0x8100,          // the checksum tool (or echo) did not exit with 0
};

// Makes `szPath` (a fixed name in /tmp) a new empty file of root alone, in
// place of whatever lay there: a planted link or file is removed, never
// written through. In a sticky /tmp no other user can then replace it. 0, or
// -1 with errno set when it cannot be removed or made.
int ChecksumTempCreate(const char* szPath);

// Verifies `szDir` against "checksum.qorv" in it. With `blTotalRequired` the
// list must end in a matching total line. Logs nothing; 0 or a result above.
int VerifyChecksumList(const char* szDir, bool blTotalRequired);

// Samples the bytes of `szPath` as the list's offset field asks: the sample
// offset, the sum of the sampled bytes and the size used for the file.
// 0, CKSUM_ERR_OPEN, CKSUM_ERR_READ, CKSUM_ERR_SEEK, CKSUM_ERR_STAT or CKSUM_ERR_OFFSET.
int SampleFileBytes(const char* szPath, int32_t offsetField, int64_t* pOffset, int32_t* pByteSum,
                    int64_t* pSize);

// One line of a checksum list, as read (the line without its line end).
struct ChecksumListLine {
    enum Kind { kFile, kTotal, kMalformed } kind = kMalformed;
    // File line: the fields as written, and the numbers read from them.
    std::string crc, size, name;
    int32_t sizeValue = 0, offsetField = 0, byteSum = 0;
    // Total line: the sums of sizes, offset fields and byte sums.
    int32_t totals[3] = {0, 0, 0};
};

ChecksumListLine ChecksumListParseLine(std::string_view line);

// A number of the list: the leading sign and digits of `word` as a 32-bit
// signed value that wraps around; 0 when it starts with neither.
int32_t ChecksumListNumber(std::string_view word);
