// The error state and the plain log file helpers.
#include "core/errors.h"
#include "core/handles.h"

#include <cstdio>
#include <memory>
#include <unistd.h>

namespace {

struct ErrorState {
    int32_t code = 0;
    const char* file = nullptr;
    int32_t line = 0;
};

ErrorState g_error;

// Flushes and forces the stream to disk before it is closed.
bool FlushAndSync(FILE* f) {
    return fflush(f) == 0 && fsync(fileno(f)) == 0;
}

}  // namespace

void QLIBCErrSet(int32_t code, const char* file, int32_t line) {
    g_error = ErrorState{code, file, line};
}

int32_t QLIBCErrGet() { return g_error.code; }
const char* QLIBCErrGetFile() { return g_error.file; }
int32_t QLIBCErrGetLine() { return g_error.line; }
const char* QLIBCErrGetFileText() { return g_error.file ? g_error.file : "none"; }

int QLIBCErrorLogSet(const char* path, const char* text) {
    if (path == nullptr || text == nullptr) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    QLIBCFilePtr f(fopen(path, "a"));
    if (!f) {
        QLIBC_ERR_SET(ERR_OPEN);
        return -1;
    }
    if (fputs(text, f.get()) == EOF || fputc('\n', f.get()) == EOF) {
        QLIBC_ERR_SET(ERR_WRITE);
        return -1;
    }
    // A line still in the buffer is not in the log: a failed flush or sync
    // (a full disk) is a failed write, not a success.
    if (!FlushAndSync(f.get())) {
        QLIBC_ERR_SET(ERR_WRITE);
        return -1;
    }
    if (fclose(f.release()) != 0) {
        QLIBC_ERR_SET(ERR_WRITE);
        return -1;
    }
    return 0;
}

void QLIBCErrorLogClear(const char* path) {
    if (path == nullptr) return;
    QLIBCFilePtr f(fopen(path, "w"));
    if (!f) return;
    FlushAndSync(f.get());
}
