// Safe replacement of a file's contents: the new bytes go to a temporary file
// next to the target, are synced to disk, receive the target's owner, group
// and mode, and are renamed over it; the directory is synced after the rename.
// A failure at any point leaves the target as it was and no temporary file.
//
// Temporary files are named "<target>.<pid>.XXXXXX", <pid> being the writing
// process. A writer killed before its rename leaves its temporary file; the
// next rewrite of the same target removes it: before writing, every regular
// file beside the target named "<target>.<pid>.XXXXXX" whose <pid> is no
// living process, or is this process, is removed (this process is never in
// the middle of another rewrite of the same target). Nothing else is
// touched: not a file of another name, not one that is no regular file, not
// one of a living writer (a writer of another name pattern included).
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "core/errors.h"

enum class QLIBCRewriteVerdict {
    kCommit,   // replace the target with what was written
    kDiscard,  // leave the target as it is (nothing to change)
    kFail,     // the fill recorded its own error; leave the target
};

// Where a rewrite failed: the stage, and errno as that stage left it.
enum class QLIBCRewriteStage {
    kNone,
    kOpenTarget,   // the target could not be opened or is a directory
    kStatTarget,   // its status could not be read
    kCreateTemp,   // the temporary file could not be made
    kOpenTemp,     // no stream could be opened on it
    kFill,         // the fill failed (it recorded its own error)
    kRead,         // the fill stopped before the end of the target
    kWrite,        // a write to the temporary file failed
    kFlush,
    kSync,
    kOwner,
    kMode,
    kClose,
    kRename,
};
struct QLIBCRewriteFailure {
    QLIBCRewriteStage stage = QLIBCRewriteStage::kNone;
    int error = 0;
};

// Reads the target from `in` and writes the new contents to `out`. Write
// errors need not be checked: the stream's error flag is.
using QLIBCRewriteFill = std::function<QLIBCRewriteVerdict(FILE* in, FILE* out)>;

// Rewrites the existing file `path` through `fill`. Result 1 when replaced,
// 0 when the fill discarded, -1 on failure with ERR_STAT, ERR_OPEN (also a
// directory, a temporary file that cannot be made), ERR_WRITE, ERR_RENAME, or
// `readError` when the fill stopped before the end of the target, or
// discarded after reading the target failed. With `failure`, a failure also
// says at which stage it happened (kNone else).
int QLIBCFileRewrite(const char* path, const QLIBCRewriteFill& fill, int32_t readError = ERR_WRITE,
                     QLIBCRewriteFailure* failure = nullptr);

// As `newMode`: 0666 less the umask, worked out only when a file is made.
inline constexpr mode_t QLIBC_MODE_FROM_UMASK = static_cast<mode_t>(-1);

// Drops every line of the existing file `path` for which `drop(line)` holds
// (the line keeps its "\n"). The number dropped; 0 with ERR_NOT_FOUND and the
// file untouched when none; -1 on failure as QLIBCFileRewrite.
int QLIBCFileDropLines(const char* path, const std::function<bool(std::string_view)>& drop,
                       int32_t readError = ERR_WRITE);

// Like QLIBCFileRewrite, but a missing `path` reads as empty (`in` is null)
// and the new file gets `newMode` and this process's real user and group,
// whether it is made at `path` or where a dangling link `path` points.
int QLIBCFileRewriteOrCreate(const char* path, mode_t newMode, const QLIBCRewriteFill& fill,
                             int32_t readError = ERR_WRITE, QLIBCRewriteFailure* failure = nullptr);

// Makes `path` hold exactly `content`. An existing file keeps its owner,
// group and mode; a new one (also one made where a dangling link points)
// gets this process's real user and group and 0666 less the umask. 0 or -1 (ERR_OPEN, ERR_WRITE, ERR_RENAME), target untouched on failure.
int QLIBCFileReplace(const char* path, std::string_view content);

// Opens an existing file for reading: absent with ERR_OPEN when it cannot be
// opened or is a directory.
FILE* QLIBCFileOpenRead(const char* path);
// Opens an existing file for reading, and with `forWriting` for writing too.
// A missing file (or a link that points nowhere) gives absent with `missing`
// set and records nothing; any other failure records ERR_OPEN (a directory
// included) or ERR_STAT.
FILE* QLIBCFileOpenExisting(const char* path, bool forWriting, bool& missing);
// 0666 less this process's umask: the mode of a file made from nothing.
mode_t QLIBCDefaultFileMode();

// Reads a file line by line with no length limit; a line keeps its "\n"
// (the last one may lack it) and may contain NUL bytes. A null stream reads
// as an empty file.
struct QLIBCLineReader {
    explicit QLIBCLineReader(FILE* in) : in_(in) {}
    ~QLIBCLineReader();
    QLIBCLineReader(const QLIBCLineReader&) = delete;
    QLIBCLineReader& operator=(const QLIBCLineReader&) = delete;

    // False at the end of the file or on a read error (see Complete()).
    bool Next(std::string_view& line);
    // True when reading stopped at the end of the file, not at an error.
    bool Complete() const { return in_ == nullptr || (feof(in_) != 0 && ferror(in_) == 0); }
    // True when the last line read ended with a newline (or nothing was read).
    bool EndedWithNewline() const { return lastNewline_; }

    // Internal state.
    FILE* in_;
    char* buf_ = nullptr;
    size_t cap_ = 0;
    bool lastNewline_ = true;
};

// Appends the rest of `in` (a null stream reads as empty) to `out`; false on
// a read error.
bool QLIBCReadAll(FILE* in, std::string& out);

// Writes `bytes` to `out`; false (ERR_WRITE recorded) when the write fails.
bool QLIBCWriteBytes(FILE* out, std::string_view bytes);
