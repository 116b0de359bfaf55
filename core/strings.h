// String helpers: trimming with quote removal, splitting into lists, joining,
// replacing, colon encoding, escaping, formatting into growing buffers, and
// the Unicode operations (UTF-8/UTF-16 conversion, full upper-casing,
// case-insensitive collation, character counting) with the root locale.
#pragma once

#include <cstddef>
#include <string>

#include "core/szlist.h"

// Trims space, tab, CR and LF at both ends, then one pair of enclosing double
// quotes. Writes to `out` (its size is at least the text's length plus one),
// or in place when `out` is absent or equal to `text`. Returns the length.
int QLIBCStrTrimSpace(char* text, char* out);
// The next non-empty token of `*pos`, cut at any character of `delims`.
char* QLIBCStrTokNext(char** pos, const char* delims);
// Pushes every non-empty token; returns their number or -1.
int QLIBCStrTok(const char* text, const char* delims, SzList** list);
// Pushes every piece, empty ones included; returns their number or -1.
int QLIBCStrSep(const char* text, const char* delims, SzList** list);
// Splits "key = value" at the first "=" and pushes the trimmed key and value.
int QLIBCStrSepPair(const char* line, SzList** list);

// Joins the present values with `sep` into `*buf` (allocated or grown with
// malloc as needed; `*size` becomes its size). Returns 0 or -1.
int QLIBStrJoin(const char* const* values, int count, const char* sep, char** buf, int* size);
// Replaces the first `old` with `repl`, into `out` or in place (then `text`
// has `size` bytes). Returns 1 replaced, 0 not found, -1 failure.
int QLIBCStrReplace(char* text, const char* old, const char* repl, char* out, int size);
// A newly allocated formatted string (free()), or absent.
char* QLIBCStrGet(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats into `buf` (malloc'ed, grown as needed; a new one when absent) and
// returns it, storing its size and the formatted length when asked. When
// formatting or growing fails, the buffer is freed and absent is returned.
char* QLIBCStrSet(size_t* size, char* buf, int* len, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// Lower-cases ASCII letters into `out` of `size` bytes, or in place.
char* QLIBCStrCaseLower(char* text, char* out, int size);
// ":" becomes ";," and ";" becomes ";;". Returns the output length or -1.
int QLIBCStrEncodeColon(const char* text, char* out, int size);
int QLIBCStrDecodeColon(const char* text, char* out, int size);
// Writes a backslash before every character. Returns 0 or -1.
int QLIBCStrEscape(const char* text, char* out, int size);
// Makes `*data` (malloc'ed or absent) hold at least `need` bytes.
int QLIBCCheckAndRealloc(void** data, size_t* alloc, size_t need);
// realloc that frees the block when resizing fails or `size` is 0.
void* QLIBCMemRealloc(void* block, size_t size);

// Upper-cases UTF-8 text into `out` of `size` bytes (left empty when the result
// does not fit). Returns the upper-case form's length in bytes, or -1.
int QLIBCUnicodeUTF8StrUpper(const char* text, char* out, int size);
// Compares two UTF-8 texts without case: -1, 0 or 1, or -2 on failure.
int QLIBCUnicodeUTF8StrCaseCmp(const char* a, const char* b);
// The number of Unicode characters of UTF-8 text, or -1.
int QLIBCUnicodeUTF8StrCountChar(const char* text);
// Upper-cases terminated UTF-16 text into `*buf` (malloc'ed, `*cap` code
// units), growing it when needed. Returns the length in code units, or -1.
int QLIBCUnicodeUTF16StrUpper(const char16_t* text, char16_t** buf, int* cap);
// The root collator's sort key of the upper-case form: keys compare (as bytes)
// exactly as QLIBCUnicodeUTF8StrCaseCmp compares the texts. 0 or -1.
int QLIBCUnicodeUTF8CaseKey(const char* text, std::string* key);
