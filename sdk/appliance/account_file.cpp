// Colon-separated account files read as fields and edited through the rewrite.
#include "sdk/appliance/account_file.h"

#include <cstdio>

#include "core/errors.h"
#include "core/handles.h"
#include "core/keyvalue.h"
#include "core/rewrite.h"

namespace {

// Only one trailing "\n" is removed; a "\r" before it stays part of the line.
std::string_view WithoutLineEnd(std::string_view line) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    return line;
}

// Blank lines and comments name no account.
bool NamesAccount(std::string_view line) {
    // A line holding only "\n" becomes empty here and names no account.
    const std::string_view text = WithoutLineEnd(QLIBCLineText(line));
    return !text.empty() && text[0] != '#';
}

}  // namespace

std::string_view QORVAccountLineName(std::string_view line) {
    line = WithoutLineEnd(QLIBCLineText(line));
    // When the line has no ':', find returns npos and substr keeps the whole line.
    return line.substr(0, line.find(':'));
}

// Unlike QORVAccountLineName, this does not apply QLIBCLineText itself; callers pass the text
// already extracted.
std::vector<std::string_view> QORVAccountLineFields(std::string_view line) {
    line = WithoutLineEnd(line);
    std::vector<std::string_view> fields;
    for (;;) {
        const size_t colon = line.find(':');
        // Each pass takes the text up to the next ':'. "root:x:0:" gives "root", "x", "0" and "",
        // and an empty line gives one empty field.
        fields.push_back(line.substr(0, colon));
        if (colon == std::string_view::npos) break;
        line.remove_prefix(colon + 1);
    }
    return fields;
}

bool QORVAccountParseId(std::string_view field, unsigned long* pId) {
    // Only digits are accepted, with no sign or blanks, and at most 10 of them; leading zeros are
    // accepted ("007" gives 7).
    if (field.empty() || field.size() > 10) return false;
    unsigned long id = 0;
    for (const char c : field) {
        if (c < '0' || c > '9') return false;
        id = id * 10 + static_cast<unsigned long>(c - '0');
    }
    if (id > 0xFFFFFFFFUL) return false;
    *pId = id;
    return true;
}

bool QORVAccountFieldOk(std::string_view text) {
    // The explicit length 4 puts the NUL character into the set; a plain C string literal would
    // end before it.
    return text.find_first_of(std::string_view(":\n\r\0", 4)) == std::string_view::npos;
}

// `*ppList` must already exist. Duplicates are skipped only among this file's names, not against
// entries already in the list, and the returned count includes those earlier entries.
int QORVAccountFileNames(const char* szFile, SzList** ppList) {
    if (szFile == nullptr || ppList == nullptr || *ppList == nullptr) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    QLIBCFilePtr in(QLIBCFileOpenRead(szFile));
    if (!in) return -1;
    std::set<std::string, std::less<>> seen;
    QLIBCLineReader reader(in.get());
    std::string_view line;
    while (reader.Next(line)) {
        if (!NamesAccount(line)) continue;
        const std::string name(QORVAccountLineName(line));
        if (!seen.insert(name).second) continue;
        if (QLIBCSzListPush(ppList, name.c_str()) < 0) return -1;
    }
    // A loop that ends before the whole file was read counts as a read failure.
    if (!reader.Complete()) {
        QLIBC_ERR_SET(ERR_READ);
        return -1;
    }
    return static_cast<int>((*ppList)->count);
}

int QORVAccountFileIds(const char* szFile, size_t field, std::set<unsigned long>& ids) {
    QLIBCFilePtr in(QLIBCFileOpenRead(szFile));
    if (!in) return -1;
    QLIBCLineReader reader(in.get());
    std::string_view line;
    while (reader.Next(line)) {
        if (!NamesAccount(line)) continue;
        const auto fields = QORVAccountLineFields(QLIBCLineText(line));
        unsigned long id = 0;
        // Lines with too few fields or a field that is not a plain number are skipped silently;
        // repeated ids merge in the set.
        if (fields.size() > field && QORVAccountParseId(fields[field], &id)) ids.insert(id);
    }
    if (!reader.Complete()) {
        QLIBC_ERR_SET(ERR_READ);
        return -1;
    }
    return 0;
}

int QORVAccountFileEdit(const char* szFile, const QORVAccountEdit& edit) {
    // The rewrite calls this with the current file and the output; its verdict decides whether the
    // output replaces the file.
    const auto fill = [&edit](FILE* in, FILE* out) {
        std::string before;
        if (!QLIBCReadAll(in, before)) {
            QLIBC_ERR_SET(ERR_READ);
            return QLIBCRewriteVerdict::kFail;
        }
        std::vector<std::string> lines;
        // Each piece keeps its "\n", so joining the pieces gives the original bytes back. An empty
        // file gives no lines.
        for (size_t at = 0; at < before.size();) {
            const size_t nl = before.find('\n', at);
            const size_t end = nl == std::string::npos ? before.size() : nl + 1;
            lines.push_back(before.substr(at, end - at));
            at = end;
        }
        if (!edit(lines)) return QLIBCRewriteVerdict::kFail;
        std::string after;
        after.reserve(before.size() + 256);
        for (const auto& l : lines) after += l;
        // An unchanged result is discarded, so the file is left alone and the call returns 0.
        if (after == before) return QLIBCRewriteVerdict::kDiscard;
        return QLIBCWriteBytes(out, after) ? QLIBCRewriteVerdict::kCommit : QLIBCRewriteVerdict::kFail;
    };
    return QLIBCFileRewrite(szFile, fill, ERR_READ);
}

void QORVAccountAppendLine(std::vector<std::string>& lines, std::string_view text) {
    // Appending after a last line without "\n" would otherwise join the two lines.
    if (!lines.empty() && !lines.back().ends_with('\n')) lines.back() += '\n';
    lines.emplace_back(text);
    lines.back() += '\n';
}
