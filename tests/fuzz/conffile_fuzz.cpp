// Configuration files of any content: every reader copes, and a key set with
// a value the syntax can carry reads back as that value.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/keyvalue.h"
#include "core/lines.h"
#include "core/sections.h"

namespace {

// On a memory file system when there is one: syncs there cost nothing.
std::string ScratchPath() {
    const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    return std::string(dir) + "/conffile_fuzz." + std::to_string(getpid());
}

void WriteFile(const std::string& path, std::string_view bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) abort();
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

bool IsTrimSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A key that reads back as itself: no "=", no line break, not a comment, no
// space or quote at its ends.
bool KeyIsRepresentable(const std::string& k) {
    if (k.empty() || k.find_first_of("=\n") != std::string::npos || k[0] == '#' || k[0] == ';') return false;
    if (IsTrimSpace(k.front()) || IsTrimSpace(k.back()) || k.front() == '"' || k.back() == '"') return false;
    return true;
}

// Section keys and values go through the pair splitter: plain text only.
bool IsPlain(const std::string& s) {
    if (s.empty()) return false;
    for (const char c : s)
        if (!isalnum(static_cast<unsigned char>(c))) return false;
    return true;
}

void ExerciseReaders(const char* path, const std::string& key) {
    char buf[64];
    QLIBCFileGetKeyValue(path, key.c_str(), buf, sizeof buf, 0);
    QLIBCFileGetKeyValue(path, key.c_str(), nullptr, 0, 1);
    SzHash* hash = QLIBCSzHashAlloc(512);
    QLIBCFileGetKeys(path, nullptr, &hash, "=:");
    QLIBCFileGetPair(path, &hash);
    QLIBCFileGetSection(path, key.c_str(), &hash);
    QLIBCSzHashFree(hash);
    SzList* list = QLIBCSzListAlloc(512);
    QLIBCFileEnumSection(path, &list);
    QLIBCFileReadLines(path, &list);
    QLIBCSzListFree(list);
    QLIBCFileGetLine(path, key.c_str(), buf, sizeof buf, 0x400);
    QLIBCFileGetLine(path, key.c_str(), buf, sizeof buf, 0x3);
}

}  // namespace

// Input: key length, value length, key, value, then the file's contents.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t keyLen = data[0] % 32, valueLen = data[1] % 64;
    if (size < 2 + keyLen + valueLen) return 0;
    const char* bytes = reinterpret_cast<const char*>(data);
    const std::string key = std::string(bytes + 2, keyLen).c_str();
    const std::string value = std::string(bytes + 2 + keyLen, valueLen).c_str();
    const std::string_view content(bytes + 2 + keyLen + valueLen, size - 2 - keyLen - valueLen);

    static const struct Scratch {
        std::string path = ScratchPath();
        ~Scratch() { unlink(path.c_str()); }
    } scratch;
    const std::string& path = scratch.path;
    WriteFile(path, content);
    ExerciseReaders(path.c_str(), key);

    if (KeyIsRepresentable(key) && value.find('\n') == std::string::npos) {
        if (QLIBCFileSetKeyValue(path.c_str(), key.c_str(), value.c_str(), "%s=\"%s\"\n") != 1) abort();
        char buf[128];
        if (QLIBCFileGetKeyValue(path.c_str(), key.c_str(), buf, sizeof buf, 0) != static_cast<int>(value.size()) + 1)
            abort();
        if (value != buf) abort();
        if (QLIBCFileRemoveKey(path.c_str(), key.c_str()) != 1) abort();
        if (QLIBCFileGetKeyValue(path.c_str(), key.c_str(), buf, sizeof buf, 0) != 0) abort();
    }

    if (IsPlain(key) && IsPlain(value)) {
        WriteFile(path, content);
        SzHash* in = QLIBCSzHashAlloc(512);
        QLIBCSzHashSetValue(&in, value.c_str(), key.c_str());
        if (QLIBCFileAddSection(path.c_str(), key.c_str(), in, nullptr) == 1) {
            SzHash* out = QLIBCSzHashAlloc(512);
            if (QLIBCFileGetSection(path.c_str(), key.c_str(), &out) != 1) abort();
            const char* got = QLIBCSzHashGetValue(out, value.c_str());
            if (got == nullptr || key != got) abort();
            QLIBCSzHashFree(out);
        }
        QLIBCSzHashFree(in);
    }
    return 0;
}
