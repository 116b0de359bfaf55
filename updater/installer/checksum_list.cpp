// Checking a directory of boot images against its checksum list.
#include "updater/installer/checksum_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "core/errors.h"
#include "core/shell.h"
#include "updater/driver/execute.h"
#include "core/handles.h"

namespace {

// Field limits of a file line: CRC, size, name, offset field, byte sum.
constexpr size_t kFieldMax[5] = {15, 15, 255, 15, 15};
// fgets stores at most 511 characters plus a terminator, so NextLine reports any line longer than
// 511 characters, not counting the line end, as over-long.
constexpr size_t kLineBuffer = 512;

constexpr int kSampleBytes = CHECKSUM_SAMPLE_BYTES;

// Records the code with QLIBC_ERR_SET, then returns it from the enclosing function, which must
// return int.
#define CKSUM_FAIL(code)       \
    do {                       \
        QLIBC_ERR_SET(code);   \
        return (code);         \
    } while (0)

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Only spaces and tabs separate words, and a run of them counts as one; any other character, a
// carriage return included, stays part of its word: " a\t b " gives "a" and "b".
std::vector<std::string_view> SplitWords(std::string_view text) {
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && IsBlank(text[i])) ++i;
        const size_t start = i;
        while (i < text.size() && !IsBlank(text[i])) ++i;
        if (i > start) words.push_back(text.substr(start, i - start));
    }
    return words;
}

// An optional single sign followed by a digit: "-3" and "7x" pass, while "+" and "x7" do not, so a
// total field such as "abc" makes the line malformed instead of reading as 0.
bool StartsWithNumber(std::string_view word) {
    if (!word.empty() && (word[0] == '+' || word[0] == '-')) word.remove_prefix(1);
    return !word.empty() && word[0] >= '0' && word[0] <= '9';
}

// One draw goes into the high 32 bits and a second is ORed into the low ones; SampleFileBytes
// reduces the result modulo the file size.
uint64_t RandomNumber() {
    static std::random_device device;
    return (static_cast<uint64_t>(device()) << 32) | device();
}

// Reads the next line of the list into `line` (without its line end).
// 1 a line, 0 the end of the list, -1 a read error, -2 a line longer than the
// buffer (`line` then holds as much of it as the buffer took).
int NextLine(FILE* list, std::string& line) {
    char buf[kLineBuffer];
    // A null from fgets means either the end or an error; ferror decides which.
    if (fgets(buf, sizeof buf, list) == nullptr) return ferror(list) ? -1 : 0;
    size_t n = strlen(buf);
    int result = 1;
    if (n > 0 && buf[n - 1] == '\n') {
        --n;
    } else if (n == sizeof buf - 1) {
        // Full buffer and no line end: over-long unless the list ends here.
        const int next = getc(list);
        // The peeked character is consumed. A newline there ends a line of exactly 511 characters,
        // and EOF means the last line filled the buffer; any other character means a longer line.
        if (next != EOF && next != '\n') result = -2;
    }
    line.assign(buf, n);
    return result;
}

// The first line of the tool's output matches the list's CRC and size fields.
int CheckToolOutput(const ChecksumListLine& entry) {
    QLIBCFilePtr out(fopen(CHECKSUM_TOOL_OUTPUT, "r"));
    if (!out) CKSUM_FAIL(CKSUM_ERR_OPEN);
    // Only the first two words count: a long path after them does not matter.
    std::string first;
    const int r = NextLine(out.get(), first);
    // A long first line (-2) is still judged by what the buffer took; an empty or unreadable
    // output is a mismatch.
    if ((r != 1 && r != -2) || first.empty()) CKSUM_FAIL(CKSUM_ERR_MISMATCH);
    const auto words = SplitWords(first);
    // Compared as text, not as numbers, so the list must write the CRC and size exactly as
    // printed, for example "0" and "0" for a device.
    if (words.size() < 2 || words[0] != entry.crc || words[1] != entry.size) CKSUM_FAIL(CKSUM_ERR_MISMATCH);
    return CKSUM_OK;
}

int CheckFile(const std::string& dir, const ChecksumListLine& entry) {
    const std::string path = dir + "/" + entry.name;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) CKSUM_FAIL(CKSUM_ERR_STAT);

    std::string command;
    const std::string output = std::string(" > ") + CHECKSUM_TOOL_OUTPUT;
    // Devices and FIFOs are not read: echo writes CRC 0 and size 0 into the output file. A link
    // gets CRC 0 and its lstat size, which is the length of the path it holds.
    if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) {
        command = "/bin/echo \"0 0\"" + output;
    } else if (S_ISLNK(st.st_mode)) {
        command = "/bin/echo \"0 " + std::to_string(st.st_size) + "\"" + output;
    } else {
        // The name comes from the list, so the path is quoted for the shell.
        command = std::string(CHECKSUM_TOOL) + " -o 3 " + QLIBCShellQuote(path) + output;
    }
    if (UPDTShellStatus(command) != 0) CKSUM_FAIL(CKSUM_ERR_TOOL);

    int64_t offset = 0, size = 0;
    int32_t byteSum = 0;
    // The list's offset field decides where the sample is taken. Devices, FIFOs and empty files
    // use fixed constants and report size 0.
    if (const int r = SampleFileBytes(path.c_str(), entry.offsetField, &offset, &byteSum, &size); r != 0) {
        return r;
    }
    // The byte sum and the numeric size must both match before the tool's text is compared. A size
    // field that is not a number reads as 0.
    if (byteSum != entry.byteSum || size != static_cast<int64_t>(entry.sizeValue)) CKSUM_FAIL(CKSUM_ERR_MISMATCH);
    return CheckToolOutput(entry);
}

}  // namespace

// Digits are read up to the first non-digit, so "12ab" is 12. The value wraps in 32 unsigned bits:
// "4294967297" gives 1, and "-5" becomes 4294967291, which the cast turns back into -5.
int32_t ChecksumListNumber(std::string_view word) {
    bool negative = false;
    if (!word.empty() && (word[0] == '+' || word[0] == '-')) {
        negative = word[0] == '-';
        word.remove_prefix(1);
    }
    uint32_t value = 0;
    for (const char c : word) {
        if (c < '0' || c > '9') break;
        value = value * 10u + static_cast<uint32_t>(c - '0');
    }
    return static_cast<int32_t>(negative ? 0u - value : value);
}

ChecksumListLine ChecksumListParseLine(std::string_view line) {
    ChecksumListLine parsed;
    // An empty line is malformed, which fails the whole verification; so does any '#' line that is
    // not a valid total.
    if (line.empty()) return parsed;
    if (line[0] == '#') {
        const auto words = SplitWords(line.substr(1));
        // The keyword must be the first word after '#', followed by three words that each start
        // with a number; any further words are ignored.
        if (words.size() < 4 || words[0] != CHECKSUM_TOTAL_KEYWORD) return parsed;
        for (int i = 0; i < 3; ++i) {
            if (!StartsWithNumber(words[i + 1])) return parsed;
            parsed.totals[i] = ChecksumListNumber(words[i + 1]);
        }
        parsed.kind = ChecksumListLine::kTotal;
        return parsed;
    }
    const auto words = SplitWords(line);
    // Words after the fifth are ignored. Fewer than five words, or any field longer than its
    // kFieldMax limit (a 256-character name, for instance), makes the line malformed.
    if (words.size() < 5) return parsed;
    for (size_t i = 0; i < 5; ++i) {
        if (words[i].size() > kFieldMax[i]) return parsed;
    }
    parsed.crc = words[0];
    parsed.size = words[1];
    parsed.name = words[2];
    parsed.sizeValue = ChecksumListNumber(words[1]);
    parsed.offsetField = ChecksumListNumber(words[3]);
    parsed.byteSum = ChecksumListNumber(words[4]);
    parsed.kind = ChecksumListLine::kFile;
    return parsed;
}

int SampleFileBytes(const char* szPath, int32_t offsetField, int64_t* pOffset, int32_t* pByteSum, int64_t* pSize) {
    struct stat st {};
    if (szPath == nullptr || lstat(szPath, &st) != 0) CKSUM_FAIL(CKSUM_ERR_STAT);

    int64_t size = 0, offset = 0;
    int32_t sum = 0;
    if (S_ISBLK(st.st_mode)) {
        offset = CHECKSUM_BLOCK_OFFSET, sum = CHECKSUM_BLOCK_SUM;
    } else if (S_ISCHR(st.st_mode)) {
        offset = CHECKSUM_CHAR_OFFSET, sum = CHECKSUM_CHAR_SUM;
    } else if (S_ISFIFO(st.st_mode)) {
        offset = CHECKSUM_FIFO_OFFSET, sum = CHECKSUM_FIFO_SUM;
    } else if (st.st_size == 0) {
        sum = CHECKSUM_EMPTY_SUM;
    } else if (S_ISLNK(st.st_mode)) {
        size = st.st_size;
        // For a link, the field is the offset plus the link's length, and the sum is the offset
        // itself. A link of length 10 listed with 25 gives offset 15 and sum 15; listed with 8 it
        // gives -2 and CKSUM_ERR_OFFSET.
        offset = int64_t{offsetField} - size;
        if (offset < 0) CKSUM_FAIL(CKSUM_ERR_OFFSET);
        sum = static_cast<int32_t>(offset);
    } else {
        size = st.st_size;
        if (offsetField < 0) {
            // The size is above 0 here, so the modulo is defined and the offset falls inside the
            // file.
            offset = static_cast<int64_t>(RandomNumber() % static_cast<uint64_t>(size));
        } else {
            // The field is the offset plus the file's size: a 100-byte file listed with 150 is
            // sampled from offset 50.
            offset = int64_t{offsetField} - size;
            if (offset < 0) CKSUM_FAIL(CKSUM_ERR_OFFSET);
        }
        // A sample that would run past the end is moved back by 4 bytes, or else to the last 4
        // bytes, or to 0. Size 100 with offset 98 becomes 94; a 3-byte file reads bytes 0 to 2.
        if (offset + kSampleBytes > size) {
            offset = offset >= kSampleBytes ? offset - kSampleBytes : size >= kSampleBytes ? size - kSampleBytes : 0;
        }
        // Only min(size, 4) bytes are read; the unused part of the zeroed buffer adds 0 to the
        // sum.
        const size_t want = static_cast<size_t>(std::min<int64_t>(size, kSampleBytes));
        const QLIBCFd fd(open(szPath, O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0) CKSUM_FAIL(CKSUM_ERR_OPEN);
        if (lseek(fd.get(), offset, SEEK_SET) != offset) CKSUM_FAIL(CKSUM_ERR_SEEK);
        unsigned char bytes[kSampleBytes] = {};
        size_t got = 0;
        // Short reads are continued and EINTR is retried; reaching the end before `want` bytes is
        // CKSUM_ERR_READ.
        while (got < want) {
            const ssize_t n = read(fd.get(), bytes + got, want - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) CKSUM_FAIL(CKSUM_ERR_READ);
            got += static_cast<size_t>(n);
        }
        for (const unsigned char b : bytes) sum += b;
    }
    // The outputs are written only on success, and each may be null.
    if (pOffset != nullptr) *pOffset = offset;
    if (pByteSum != nullptr) *pByteSum = sum;
    if (pSize != nullptr) *pSize = size;
    return CKSUM_OK;
}

int ChecksumTempCreate(const char* szPath) {
    if (unlink(szPath) != 0 && errno != ENOENT) return -1;
    // O_EXCL with O_NOFOLLOW makes the create fail, rather than open, anything that reappears
    // under the name after the unlink.
    const int fd = open(szPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    close(fd);
    return 0;
}

int VerifyChecksumList(const char* szDir, bool blTotalRequired) {
    if (szDir == nullptr || *szDir == '\0') CKSUM_FAIL(CKSUM_ERR_NO_DIRECTORY);
    const std::string dir = szDir;
    QLIBCFilePtr list(fopen((dir + "/" + CHECKSUM_LIST_NAME).c_str(), "r"));
    if (!list) CKSUM_FAIL(CKSUM_ERR_OPEN);
    // The tool's output goes through the shell's redirection: into a file of
    // this run, never where a link planted under that name points.
    if (ChecksumTempCreate(CHECKSUM_TOOL_OUTPUT) != 0) CKSUM_FAIL(CKSUM_ERR_OPEN);

    // The running sums wrap around at 32 bits, as the builder's do.
    uint32_t sizes = 0, offsets = 0, byteSums = 0;
    // `verified` requires at least one file line, so a list holding only a total line fails even
    // when that total is 0 0 0.
    bool verified = false, totalMatched = false;
    std::string line;
    for (;;) {
        const int r = NextLine(list.get(), line);
        if (r == 0) break;
        if (r == -1) CKSUM_FAIL(CKSUM_ERR_READ);
        if (r == -2) CKSUM_FAIL(CKSUM_ERR_MISMATCH);
        const ChecksumListLine entry = ChecksumListParseLine(line);
        if (entry.kind == ChecksumListLine::kMalformed) CKSUM_FAIL(CKSUM_ERR_MISMATCH);
        if (entry.kind == ChecksumListLine::kTotal) {
            // The total fields are read as wrapping signed numbers and compared as unsigned ones,
            // so a total written as a negative number matches sums that passed 2^31.
            if (static_cast<uint32_t>(entry.totals[0]) != sizes || static_cast<uint32_t>(entry.totals[1]) != offsets ||
                static_cast<uint32_t>(entry.totals[2]) != byteSums) {
                CKSUM_FAIL(CKSUM_ERR_MISMATCH);
            }
            totalMatched = true;
            break;  // what follows a total line is not read
        }
        // The first failing file ends the run with its own code; its values are added to the sums
        // only once it checks out.
        if (const int check = CheckFile(dir, entry); check != CKSUM_OK) return check;
        sizes += static_cast<uint32_t>(entry.sizeValue);
        offsets += static_cast<uint32_t>(entry.offsetField);
        byteSums += static_cast<uint32_t>(entry.byteSum);
        verified = true;
    }
    // Without blTotalRequired the list may end with no total line, but a total line that is
    // present must still match.
    if ((blTotalRequired && !totalMatched) || !verified) CKSUM_FAIL(CKSUM_ERR_MISMATCH);
    return CKSUM_OK;
}
