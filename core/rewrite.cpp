// The one way this system replaces a file: write next to it, sync, copy the
// owner and mode, rename over it, sync the directory.
#include "core/rewrite.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fileops.h"
#include "core/handles.h"
#include "core/log.h"

namespace {

// Large stream buffers: a rewrite passes whole files line by line.
constexpr size_t kStreamBuffer = size_t{64} * 1024;

// Notes where a rewrite failed, with errno as the failing call left it.
void Failed(QLIBCRewriteFailure& failure, QLIBCRewriteStage stage) {
    // Callers call this right after the failing call and before any close, unlink or log line, so
    // `error` holds that call's errno.
    failure.stage = stage;
    failure.error = errno;
}

// The temporary file of one rewrite; removed unless it was renamed.
struct TempFile {
    // Stays empty until mkostemp has made the file, so the destructor unlinks nothing before then.
    std::string path;
    FILE* stream = nullptr;
    // Set by CommitTemp: after the rename this path no longer exists and the target has the new
    // contents, so nothing may be unlinked.
    bool renamed = false;

    ~TempFile() {
        if (stream != nullptr) fclose(stream);
        if (!path.empty() && !renamed) unlink(path.c_str());
    }
};

bool OpenTemp(const char* target, TempFile& temp, QLIBCRewriteFailure& failure) {
    // The name ends in "XXXXXX"; mkostemp below replaces those characters in place through
    // name.data(), so `name` then holds the created file's real name.
    std::string name = QLIBCFileWorkTemplate(target);
    if (name.empty()) {
        Failed(failure, QLIBCRewriteStage::kCreateTemp);
        QLOG(LOG_ERR, "Temporary name too long for %s", target);
        QLIBC_ERR_SET(ERR_OPEN);
        return false;
    }
    // Clears temporary files that dead writers (or this process) left beside the target before a
    // new one is added.
    QLIBCFileRemoveStaleWork(target, S_IFREG);
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        Failed(failure, QLIBCRewriteStage::kCreateTemp);
        QLOG(LOG_ERR, "Failed to create temporary file for %s, errno=%m", target);
        QLIBC_ERR_SET(ERR_OPEN);
        return false;
    }
    temp.path = name;
    // From here on `temp.path` is set, so any failure return leaves the destructor to unlink the
    // created file.
    temp.stream = fdopen(fd, "w");
    if (temp.stream == nullptr) {
        Failed(failure, QLIBCRewriteStage::kOpenTemp);
        close(fd);
        QLIBC_ERR_SET(ERR_OPEN);
        return false;
    }
    setvbuf(temp.stream, nullptr, _IOFBF, kStreamBuffer);
    return true;
}

// Flush, sync, owner and group, then mode (a change of owner clears the
// set-id bits, so the mode comes last), close. Notes the first stage that
// failed.
bool FinishFile(FILE* f, uid_t uid, gid_t gid, mode_t mode, QLIBCRewriteFailure& failure) {
    const int fd = fileno(f);
    QLIBCRewriteStage stage = QLIBCRewriteStage::kNone;
    if (ferror(f) != 0) {
        stage = QLIBCRewriteStage::kWrite;
    } else if (fflush(f) != 0) {
        stage = QLIBCRewriteStage::kFlush;
    } else if (fsync(fd) != 0) {
        stage = QLIBCRewriteStage::kSync;
    } else if (fchown(fd, uid, gid) != 0) {
        stage = QLIBCRewriteStage::kOwner;
    } else if (fchmod(fd, mode & 07777) != 0) {
        stage = QLIBCRewriteStage::kMode;
    }
    if (stage != QLIBCRewriteStage::kNone) Failed(failure, stage);
    // The stream is closed in every case. A close error counts only when no earlier stage failed,
    // so the first failure is kept: fsync failing with EIO and then fclose failing still reports
    // kSync with EIO.
    if (fclose(f) != 0 && stage == QLIBCRewriteStage::kNone) {
        stage = QLIBCRewriteStage::kClose;
        Failed(failure, stage);
    }
    return stage == QLIBCRewriteStage::kNone;
}

bool FinishTemp(TempFile& temp, uid_t uid, gid_t gid, mode_t mode, QLIBCRewriteFailure& failure) {
    FILE* f = temp.stream;
    // The stream is taken out of `temp` first because FinishFile closes it whatever happens; the
    // destructor must not close it again.
    temp.stream = nullptr;
    if (FinishFile(f, uid, gid, mode, failure)) return true;
    // fclose may have changed errno since the failing stage, so the noted error is put back for
    // %m.
    errno = failure.error;
    QLOG(LOG_ERR, "Failed to write %s, errno=%m", temp.path.c_str());
    QLIBC_ERR_SET(ERR_WRITE);
    return false;
}

// Makes the rename itself durable. The file is already replaced, so a failure
// here is only worth a warning.
void SyncDirectoryOf(const char* path) {
    std::string dir(path);
    const size_t slash = dir.rfind('/');
    // "/etc/hosts" gives "/etc", "/hosts" gives "/", and a bare "hosts" gives ".".
    dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
    if (QLIBCFileSync(dir.c_str()) != 0) QLOG(LOG_WARNING, "Failed to sync directory %s, errno=%m", dir.c_str());
}

bool CommitTemp(TempFile& temp, const char* target, QLIBCRewriteFailure& failure) {
    // The temporary file sits in the target's directory, so this rename stays on one file system
    // and swaps the contents in one step.
    if (rename(temp.path.c_str(), target) != 0) {
        Failed(failure, QLIBCRewriteStage::kRename);
        QLOG(LOG_ERR, "Failed to rename %s to %s, errno=%m", temp.path.c_str(), target);
        QLIBC_ERR_SET(ERR_RENAME);
        return false;
    }
    // Marked before the directory sync so the destructor leaves the new file alone even if the
    // sync fails.
    temp.renamed = true;
    SyncDirectoryOf(target);
    return true;
}

// `readError` < 0: the fill need not read the old contents.
int RunRewrite(const char* path, FILE* in, const struct stat& st, const QLIBCRewriteFill& fill,
               int32_t readError, QLIBCRewriteFailure& failure) {
    TempFile temp;
    if (!OpenTemp(path, temp, failure)) return -1;
    // `in` is null when a new file is made; the fill then writes the whole contents from nothing.
    const QLIBCRewriteVerdict verdict = fill(in, temp.stream);
    if (verdict == QLIBCRewriteVerdict::kFail) {
        Failed(failure, QLIBCRewriteStage::kFill);
        return -1;
    }
    // A fill may discard before the end of the target (it saw enough), but
    // never after a read error: "nothing to change" was then decided on part
    // of the file.
    const bool readFailed = in != nullptr && readError >= 0 && ferror(in) != 0;
    if (verdict == QLIBCRewriteVerdict::kDiscard && !readFailed) return 0;
    // A commit needs the fill to have read the target to its end: a fill that returns kCommit
    // halfway through leaves feof at 0 and fails here as kRead.
    if (readFailed || (in != nullptr && readError >= 0 && feof(in) == 0)) {
        Failed(failure, QLIBCRewriteStage::kRead);
        QLOG(LOG_ERR, "Failed to read %s to its end", path);
        // `readError` is at least 0 here, since both branches of the condition require it.
        QLIBC_ERR_SET(readError);
        return -1;
    }
    // For an existing target these are its owner, group and mode; for a new file they come from
    // the `fresh` record that RewriteOrCreate builds.
    if (!FinishTemp(temp, st.st_uid, st.st_gid, st.st_mode, failure)) return -1;
    return CommitTemp(temp, path, failure) ? 1 : -1;
}

// Opens an existing target; sets `missing` instead when there is none.
QLIBCFilePtr OpenTarget(const char* path, struct stat& st, bool& missing, QLIBCRewriteFailure& failure,
                        const char* mode = "re") {
    missing = false;
    QLIBCFilePtr in(fopen(path, mode));
    // setvbuf is only allowed before the first read on the stream, so it comes right after fopen.
    if (in) setvbuf(in.get(), nullptr, _IOFBF, kStreamBuffer);
    if (!in) {
        Failed(failure, QLIBCRewriteStage::kOpenTarget);
        // A missing file, or a link that points nowhere, is left for the caller to judge: nothing
        // is logged or recorded for it.
        missing = errno == ENOENT;
        if (!missing) {
            QLOG(LOG_ERR, "Failed to open %s, errno=%m", path);
            QLIBC_ERR_SET(ERR_OPEN);
        }
        return nullptr;
    }
    if (fstat(fileno(in.get()), &st) != 0) {
        Failed(failure, QLIBCRewriteStage::kStatTarget);
        QLIBC_ERR_SET(ERR_STAT);
        return nullptr;
    }
    // fopen for reading can succeed on a directory, so it is refused here. errno is set first so
    // that `failure.error` and %m both report EISDIR.
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        Failed(failure, QLIBCRewriteStage::kOpenTarget);
        QLOG(LOG_ERR, "%s is a directory", path);
        QLIBC_ERR_SET(ERR_OPEN);
        return nullptr;
    }
    return in;
}

// Removes the file just made through the link `path`: a failed create
// leaves nothing where the link points.
void RemoveCreated(const char* path) {
    // realpath follows the link to the file that was just created. When it fails, nothing is
    // unlinked.
    const std::unique_ptr<char, decltype(&free)> real(realpath(path, nullptr), &free);
    if (real) unlink(real.get());
}

// A dangling link: the new file is made where the link points, in place,
// with the owner, group and mode of `fresh` like any other new file.
int CreateThroughLink(const char* path, const struct stat& fresh, const QLIBCRewriteFill& fill,
                      QLIBCRewriteFailure& failure) {
    // open follows the dangling link and creates the file where it points. A rename over `path`
    // would replace the link itself instead.
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, fresh.st_mode & 07777);
    QLIBCFilePtr out(fd < 0 ? nullptr : fdopen(fd, "w"));
    if (!out) {
        Failed(failure, fd < 0 ? QLIBCRewriteStage::kCreateTemp : QLIBCRewriteStage::kOpenTemp);
        if (fd >= 0) {
            close(fd);
            RemoveCreated(path);
        }
        QLOG(LOG_ERR, "Failed to create %s, errno=%m", path);
        QLIBC_ERR_SET(ERR_OPEN);
        return -1;
    }
    const QLIBCRewriteVerdict verdict = fill(nullptr, out.get());
    if (verdict == QLIBCRewriteVerdict::kFail) {
        Failed(failure, QLIBCRewriteStage::kFill);
        fclose(out.release());
        RemoveCreated(path);
        return -1;
    }
    if (!FinishFile(out.release(), fresh.st_uid, fresh.st_gid, fresh.st_mode, failure)) {
        RemoveCreated(path);
        errno = failure.error;
        QLOG(LOG_ERR, "Failed to write %s, errno=%m", path);
        QLIBC_ERR_SET(ERR_WRITE);
        return -1;
    }
    // A discarded fill removes the file it just wrote, so the link dangles again and the result is
    // 0.
    if (verdict == QLIBCRewriteVerdict::kCommit) return 1;
    RemoveCreated(path);
    return 0;
}

}  // namespace

QLIBCLineReader::~QLIBCLineReader() { free(buf_); }

bool QLIBCLineReader::Next(std::string_view& line) {
    if (in_ == nullptr) return false;
    const ssize_t n = getline(&buf_, &cap_, in_);
    // getline gives -1 both at the end of the file and on an error; Complete() tells the two
    // apart.
    if (n <= 0) return false;
    // The view points into `buf_`, which the next getline may reallocate, so it is valid only
    // until the next call.
    line = std::string_view(buf_, static_cast<size_t>(n));
    lastNewline_ = line.back() == '\n';
    return true;
}

bool QLIBCReadAll(FILE* in, std::string& out) {
    if (in == nullptr) return true;
    struct stat st;
    size_t have = out.size();
    // One byte more than the size lets a file that is not growing end in the first pass with a
    // short read: a 100-byte file gets room 101, fread returns 100, and the loop stops. With no
    // usable size, 64 KiB chunks are read.
    size_t room = fstat(fileno(in), &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : kStreamBuffer;
    for (;;) {
        out.resize(have + room);
        const size_t n = fread(out.data() + have, 1, room, in);
        have += n;
        if (n < room) break;
        room = kStreamBuffer;  // the file grew while it was read
    }
    out.resize(have);
    return ferror(in) == 0;
}

bool QLIBCWriteBytes(FILE* out, std::string_view bytes) {
    if (fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) {
        QLIBC_ERR_SET(ERR_WRITE);
        return false;
    }
    return true;
}

int QLIBCFileRewrite(const char* path, const QLIBCRewriteFill& fill, int32_t readError,
                     QLIBCRewriteFailure* failure) {
    QLIBCRewriteFailure local;
    QLIBCRewriteFailure& f = failure != nullptr ? *failure : local;
    // Reset so that `stage` is kNone unless this call fails.
    f = {};
    if (path == nullptr || !fill) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    struct stat st;
    bool missing = false;
    QLIBCFilePtr in = OpenTarget(path, st, missing, f);
    if (!in) {
        // For a plain rewrite a missing target is a failure, so the error OpenTarget left
        // unrecorded is logged and recorded here.
        if (missing) {
            QLOG(LOG_ERR, "Failed to open %s, errno=%m", path);
            QLIBC_ERR_SET(ERR_OPEN);
        }
        return -1;
    }
    return RunRewrite(path, in.get(), st, fill, readError, f);
}

namespace {

int RewriteOrCreate(const char* path, mode_t newMode, const QLIBCRewriteFill& fill, int32_t readError,
                    QLIBCRewriteFailure& failure) {
    failure = {};
    if (path == nullptr || !fill) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    struct stat st;
    bool missing = false;
    QLIBCFilePtr in = OpenTarget(path, st, missing, failure);
    if (in) return RunRewrite(path, in.get(), st, fill, readError, failure);
    if (!missing) return -1;
    // OpenTarget noted kOpenTarget for the missing file, and that is no failure when the file is
    // created.
    failure = {};
    if (newMode == QLIBC_MODE_FROM_UMASK) newMode = QLIBCDefaultFileMode();
    struct stat fresh {};
    fresh.st_uid = getuid();
    fresh.st_gid = getgid();
    fresh.st_mode = newMode;
    struct stat link;
    // fopen reports ENOENT both for an absent path and for a dangling link; lstat separates the
    // two cases.
    if (lstat(path, &link) == 0 && S_ISLNK(link.st_mode)) return CreateThroughLink(path, fresh, fill, failure);
    return RunRewrite(path, nullptr, fresh, fill, readError, failure);
}

}  // namespace

int QLIBCFileRewriteOrCreate(const char* path, mode_t newMode, const QLIBCRewriteFill& fill, int32_t readError,
                             QLIBCRewriteFailure* failure) {
    QLIBCRewriteFailure local;
    return RewriteOrCreate(path, newMode, fill, readError, failure != nullptr ? *failure : local);
}

FILE* QLIBCFileOpenRead(const char* path) {
    bool missing = false;
    FILE* in = QLIBCFileOpenExisting(path, false, missing);
    if (in == nullptr && missing) QLIBC_ERR_SET(ERR_OPEN);
    return in;
}

FILE* QLIBCFileOpenExisting(const char* path, bool forWriting, bool& missing) {
    missing = false;
    if (path == nullptr) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    struct stat st;
    QLIBCRewriteFailure failure;
    return OpenTarget(path, st, missing, failure, forWriting ? "r+e" : "re").release();
}

mode_t QLIBCDefaultFileMode() {
    // umask can only be read by setting it, so the old mask is put back at once. For example, a
    // mask of 022 gives 0644.
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

int QLIBCFileReplace(const char* path, std::string_view content) {
    const auto fill = [content](FILE*, FILE* out) {
        return QLIBCWriteBytes(out, content) ? QLIBCRewriteVerdict::kCommit : QLIBCRewriteVerdict::kFail;
    };
    QLIBCRewriteFailure failure;
    // -1 skips the end-of-file check, because this fill never reads the old contents. Results 1
    // and 0 both become 0.
    return RewriteOrCreate(path, QLIBC_MODE_FROM_UMASK, fill, -1, failure) < 0 ? -1 : 0;
}

int QLIBCFileDropLines(const char* path, const std::function<bool(std::string_view)>& drop,
                       int32_t readError) {
    int dropped = 0;
    const auto fill = [&](FILE* in, FILE* out) {
        QLIBCLineReader reader(in);
        std::string_view line;
        while (reader.Next(line)) {
            if (drop(line)) {
                ++dropped;
            } else {
                // Write errors are not checked here: FinishFile sees them through the stream's
                // error flag and fails at kWrite.
                fwrite(line.data(), 1, line.size(), out);
            }
        }
        // The file is discarded only when the whole file was read. After a read error, kCommit is
        // returned, and RunRewrite turns that into a kRead failure that records `readError`.
        if (dropped == 0 && reader.Complete()) {
            QLIBC_ERR_SET(ERR_NOT_FOUND);
            return QLIBCRewriteVerdict::kDiscard;
        }
        return QLIBCRewriteVerdict::kCommit;
    };
    const int r = QLIBCFileRewrite(path, fill, readError);
    if (r < 0) return -1;
    // 0 means the fill discarded: no line matched and ERR_NOT_FOUND is recorded.
    return r == 0 ? 0 : dropped;
}
