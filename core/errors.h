// The process-wide error state: the code, source file and line of the last
// recorded failure, the core library's error codes, and the two helpers that
// append to and clear a plain log file.
#pragma once

#include <cstdint>

enum QLIBCErrorCode : int32_t {
    ERR_BUFFER_TOO_SMALL = 0x0100,
    ERR_OUT_OF_MEMORY = 0x0200,
    ERR_LOCK = 0x0400,
    ERR_UNLOCK = 0x0500,
    ERR_OPEN = 0x0900,
    ERR_READ = 0x0A00,
    ERR_WRITE = 0x0B00,
    ERR_LOCK_DIR = 0x0C00,
    ERR_BAD_PARAMETERS = 0x0D00,
    ERR_NOT_FOUND = 0x2000,
    ERR_SECTION_NOT_FOUND = 0x2200,
    ERR_STAT = 0x2700,
    ERR_RENAME = 0x2800,
    ERR_CHILD = 0x2A00,
    ERR_TIMEOUT = 0x2E00,
    ERR_PRINT = 0x3100,
    ERR_LINE_FORMAT = 0x4000,
    ERR_UNICODE = 0x8000,
    ERR_SIGNAL = 0x8100,
    ERR_NOT_DIRECTORY = 0xA000,
};

// Replaces the error state as a whole. `file` must be a static string.
void QLIBCErrSet(int32_t code, const char* file, int32_t line);
int32_t QLIBCErrGet();
// Absent (null) until the first failure is recorded.
const char* QLIBCErrGetFile();
int32_t QLIBCErrGetLine();
// The file name for messages: "none" while no failure has been recorded.
const char* QLIBCErrGetFileText();

// Records `code` with the base name of the calling source file and its line.
#define QLIBC_ERR_SET(code) QLIBCErrSet((code), __FILE_NAME__, __LINE__)

// The error state as messages print it: "[0x%04X %s:%d]" and its variants.
#define QLIBC_ERRSTATE_ARGS \
    static_cast<unsigned>(QLIBCErrGet()), QLIBCErrGetFileText(), QLIBCErrGetLine()

// Appends `text` (not a format) and a newline to `path`, flushed and synced.
int QLIBCErrorLogSet(const char* path, const char* text);
// Empties `path` (creating it), flushed and synced; failures are ignored.
void QLIBCErrorLogClear(const char* path);
