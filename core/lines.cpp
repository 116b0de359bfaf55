// Line editing: pattern matching and the five editing operations, each change
// through the atomic rewrite.
#include "core/lines.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "core/log.h"
#include "core/rewrite.h"
#include "core/strings.h"
#include "core/handles.h"
#include "core/keyvalue.h"

namespace {

// fgets stores at most 1023 bytes plus the NUL here, so a longer line reaches the list as several
// pushes, each a piece of the line.
constexpr size_t kReadLinesPiece = 1024;

// The Unicode upper-case form. The buffer grows to the form's real length:
// a form longer than its source must not turn into an empty pattern that
// would match every line.
bool Upper(const char* text, std::string& out) {
    // The first try uses a buffer one byte longer than the source. A return not below the buffer
    // size is taken as the length needed, and the call is repeated with that length plus one. For
    // example, a 3-byte source gives a 4-byte buffer, and a return of 5 leads to a second call
    // with 6 bytes.
    out.assign(strlen(text) + 1, '\0');
    int n = QLIBCUnicodeUTF8StrUpper(text, out.data(), static_cast<int>(out.size()));
    if (n >= static_cast<int>(out.size())) {
        out.assign(static_cast<size_t>(n) + 1, '\0');
        n = QLIBCUnicodeUTF8StrUpper(text, out.data(), static_cast<int>(out.size()));
    }
    // A negative return, or one that still does not fit, fails; the caller then reports no match
    // rather than matching with a truncated pattern.
    if (n < 0 || n >= static_cast<int>(out.size())) return false;
    out.resize(static_cast<size_t>(n));
    return true;
}

// QLIBC_LINE_AT_START wins when both anchor flags are set. QLIBC_LINE_AT_END compares only the
// text before the first newline, so "abc\n" ends with "bc". Without either flag, the pattern may
// occur anywhere, and an empty pattern matches every line.
bool Matches(std::string_view line, std::string_view pattern, int flags) {
    if (flags & QLIBC_LINE_AT_START) return line.starts_with(pattern);
    if (flags & QLIBC_LINE_AT_END) {
        const size_t nl = line.find('\n');
        return line.substr(0, nl).ends_with(pattern);
    }
    return line.find(pattern) != std::string_view::npos;
}

// First pass: the number (from 1) of the first matching line, or the last
// with QLIBC_LINE_LAST. 0 when none matches, -1 on failure.
long FindLine(FILE* in, const char* pattern, int flags) {
    // Only counts lines; nothing is written. The caller reopens the file for the rewrite and picks
    // the same line by this number.
    QLIBCLineReader reader(in);
    std::string_view line;
    long number = 0, found = 0;
    while (reader.Next(line)) {
        ++number;
        // The line is cut at its first NUL and copied, because a string_view is not NUL-terminated
        // and the match takes a C string.
        if (QLIBCFileLineMatch(std::string(QLIBCLineText(line)).c_str(), pattern, flags) == 1) {
            found = number;
            if ((flags & QLIBC_LINE_LAST) == 0) break;
        }
    }
    // A read error makes the scan's result worthless even if a line was already found, so -1
    // replaces it.
    if (ferror(in)) {
        QLIBC_ERR_SET(ERR_READ);
        return -1;
    }
    return found;
}

std::string WithNewline(const char* text) { return std::string(text) + "\n"; }

// Appends in place, after a newline when the last line lacks one.
int AppendLine(const char* path, const char* text) {
    // O_APPEND puts the write at the end even if the file grew after fstat.
    const int fd = open(path, O_RDWR | O_APPEND | O_CLOEXEC);
    if (fd < 0) {
        QLIBC_ERR_SET(ERR_OPEN);
        return -1;
    }
    struct stat st;
    char last = '\n';
    // An empty file, or a failed fstat or pread, leaves '\n' and so adds no extra line break. A
    // file ending in "a" with text "b" gets "\nb\n".
    if (fstat(fd, &st) == 0 && st.st_size > 0 && pread(fd, &last, 1, st.st_size - 1) != 1) last = '\n';
    const std::string bytes = (last == '\n' ? "" : "\n") + WithNewline(text);
    // The write and the fsync must both succeed; a failing close also turns the result into -1.
    const bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && fsync(fd) == 0;
    if (close(fd) != 0 || !ok) {
        QLOG(LOG_ERR, "Failed to append to %s, errno=%m", path);
        QLIBC_ERR_SET(ERR_WRITE);
        return -1;
    }
    return 1;
}

}  // namespace

int QLIBCFileLineMatch(const char* szLine, const char* szPattern, int flags) {
    if (szLine == nullptr || szPattern == nullptr || flags < 0) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return 0;
    }
    // The raw line is tested before upper-casing, so a commented line never matches, with or
    // without QLIBC_LINE_NO_CASE.
    if (QLIBCLineIsComment(szLine)) return 0;
    if ((flags & QLIBC_LINE_NO_CASE) == 0) return Matches(szLine, szPattern, flags) ? 1 : 0;
    std::string line, pattern;
    // Both sides are upper-cased the same way; a failed conversion counts as no match and returns
    // 0 without setting an error here.
    if (!Upper(szLine, line) || !Upper(szPattern, pattern)) return 0;
    return Matches(line, pattern, flags) ? 1 : 0;
}

// Every match overwrites the buffer. With QLIBC_LINE_LAST the last one stays, and the size check
// below judges only that final match.
int QLIBCFileGetLine(const char* szFile, const char* szPattern, char* szBuf, int cbBuf, int flags) {
    if (szFile == nullptr || szPattern == nullptr || szBuf == nullptr || cbBuf <= 0 || flags < 0) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    QLIBCFilePtr in(QLIBCFileOpenRead(szFile));
    if (!in) return -1;
    QLIBCLineReader reader(in.get());
    std::string_view line;
    long result = 0;
    while (reader.Next(line)) {
        std::string text(QLIBCLineText(line));
        if (QLIBCFileLineMatch(text.c_str(), szPattern, flags) != 1) continue;
        memset(szBuf, 0, static_cast<size_t>(cbBuf));
        // The newline is dropped before the length is taken, so "abc\n" gives a result of 4 and
        // copies "abc" with its NUL.
        if (text.ends_with('\n')) text.pop_back();
        result = static_cast<long>(text.size()) + 1;
        // A match that does not fit is not copied and leaves the buffer zeroed; the loop goes on
        // so that the check after it reports ERR_BUFFER_TOO_SMALL.
        if (result <= cbBuf) memcpy(szBuf, text.c_str(), text.size() + 1);
        if ((flags & QLIBC_LINE_LAST) == 0) break;
    }
    if (ferror(in.get())) {
        QLIBC_ERR_SET(ERR_READ);
        return -1;
    }
    if (result > cbBuf) {
        QLIBC_ERR_SET(ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    if (result == 0) QLIBC_ERR_SET(ERR_NOT_FOUND);
    return static_cast<int>(result);
}

int QLIBCFileSetLine(const char* szFile, const char* szPattern, const char* szNewLine, int flags) {
    if (szFile == nullptr || szPattern == nullptr || flags < 0) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    // A missing file is created holding only the new line, or left empty when there is no new
    // line; neither case tries to match the pattern.
    bool missing = false;
    QLIBCFilePtr first(QLIBCFileOpenExisting(szFile, false, missing));
    if (!first) {
        if (!missing) return -1;
        return QLIBCFileReplace(szFile, szNewLine != nullptr ? WithNewline(szNewLine) : "") == 0 ? 1 : -1;
    }
    const long target = FindLine(first.get(), szPattern, flags);
    // The scan's stream is closed before the rewrite opens the file again.
    first.reset();
    if (target < 0) return -1;
    if (target == 0) {
        QLIBC_ERR_SET(ERR_NOT_FOUND);
        return 0;
    }
    // Copies each line unchanged except line `target`, which is replaced by the new text or
    // dropped. The replacement always ends in "\n", even where the old last line had none.
    const auto fill = [&](FILE* in, FILE* out) {
        QLIBCLineReader reader(in);
        std::string_view line;
        long number = 0;
        while (reader.Next(line)) {
            if (++number != target) {
                fwrite(line.data(), 1, line.size(), out);
            } else if (szNewLine != nullptr) {
                fputs(szNewLine, out);
                fputc('\n', out);
            }
        }
        return QLIBCRewriteVerdict::kCommit;
    };
    return QLIBCFileRewrite(szFile, fill, ERR_READ) < 0 ? -1 : 1;
}

int QLIBCFileAddLine(const char* szFile, const char* szPattern, const char* szNewLine, int flags) {
    if (szFile == nullptr || szNewLine == nullptr || flags < 0) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    // Opened for writing too, however the line is placed: a file its caller
    // may not write is refused alike by the append and by the rewrite.
    bool missing = false;
    QLIBCFilePtr first(QLIBCFileOpenExisting(szFile, true, missing));
    if (!first) {
        if (!missing) return -1;
        return QLIBCFileReplace(szFile, WithNewline(szNewLine)) == 0 ? 1 : -1;
    }
    // `point` is the number of the line the new text goes before. It defaults to 1, which puts the
    // new line first.
    long point = 1;
    if (szPattern == nullptr) {
        // With no pattern, QLIBC_LINE_AFTER appends in place without a rewrite.
        if (flags & QLIBC_LINE_AFTER) {
            first.reset();
            return AppendLine(szFile, szNewLine);
        }
    } else {
        const long found = FindLine(first.get(), szPattern, flags);
        if (found < 0) return -1;
        if (found == 0) {
            QLIBC_ERR_SET(ERR_NOT_FOUND);
            return 0;
        }
        point = found + ((flags & QLIBC_LINE_AFTER) ? 1 : 0);
    }
    first.reset();
    const auto fill = [&](FILE* in, FILE* out) {
        QLIBCLineReader reader(in);
        std::string_view line;
        long number = 0;
        while (reader.Next(line)) {
            if (++number == point) {
                fputs(szNewLine, out);
                fputc('\n', out);
            }
            fwrite(line.data(), 1, line.size(), out);
        }
        // A point past the last line is reached when the match was the last line and
        // QLIBC_LINE_AFTER was given, so the text goes at the end.
        if (point > number) {
            // A last line without its newline must not run into the new one.
            if (!reader.EndedWithNewline()) fputc('\n', out);
            fputs(szNewLine, out);
            fputc('\n', out);
        }
        return QLIBCRewriteVerdict::kCommit;
    };
    return QLIBCFileRewrite(szFile, fill, ERR_READ) < 0 ? -1 : 1;
}

int QLIBCFileRemoveLine(const char* szFile, const char* szText) {
    if (szFile == nullptr || szText == nullptr) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    const std::string_view text(szText);
    // Only one trailing newline is ignored and nothing is trimmed. The comparison ignores comment
    // markers, so a comment line equal to the text is removed too.
    const auto isText = [text](std::string_view line) {
        return (line.ends_with('\n') ? line.substr(0, line.size() - 1) : line) == text;
    };
    return QLIBCFileDropLines(szFile, isText);
}

int QLIBCFileReplaceSubStr(const char* szFile, const char* szOld, const char* szNew) {
    // An empty `szOld` is refused, since find would return the same position each time and the
    // loop would never advance.
    if (szFile == nullptr || szOld == nullptr || szNew == nullptr || szOld[0] == '\0') {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    const std::string_view from(szOld), to(szNew);
    int replaced = 0;
    const auto fill = [&](FILE* in, FILE* out) {
        QLIBCLineReader reader(in);
        std::string_view line;
        while (reader.Next(line)) {
            size_t pos = 0;
            // The scan resumes after each replaced occurrence and never looks at inserted text.
            // "aaa" with "aa" to "b" gives "ba" and counts 1.
            for (size_t at; (at = line.find(from, pos)) != std::string_view::npos; pos = at + from.size()) {
                fwrite(line.data() + pos, 1, at - pos, out);
                fwrite(to.data(), 1, to.size(), out);
                ++replaced;
            }
            fwrite(line.data() + pos, 1, line.size() - pos, out);
        }
        // When nothing was replaced over a fully read file, the rewrite is discarded so the file
        // keeps its content and times.
        if (replaced == 0 && reader.Complete()) {
            QLIBC_ERR_SET(ERR_NOT_FOUND);
            return QLIBCRewriteVerdict::kDiscard;
        }
        return QLIBCRewriteVerdict::kCommit;
    };
    const int r = QLIBCFileRewrite(szFile, fill, ERR_READ);
    if (r < 0) return -1;
    // A zero from the rewrite, as after the discard above, gives 0; any commit gives the count.
    return r == 0 ? 0 : replaced;
}

int QLIBCFileReadLines(const char* szFile, SzList** ppList) {
    // `*ppList` must already point to a list; the lines are pushed onto it. Pieces pushed before a
    // failure stay in the list.
    if (szFile == nullptr || ppList == nullptr || *ppList == nullptr) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    QLIBCFilePtr in(QLIBCFileOpenRead(szFile));
    if (!in) return -1;
    char piece[kReadLinesPiece];
    while (fgets(piece, sizeof piece, in.get()) != nullptr) {
        if (QLIBCSzListPush(ppList, piece) < 0) return -1;
    }
    if (ferror(in.get())) {
        QLIBC_ERR_SET(ERR_READ);
        return -1;
    }
    return 0;
}
