// Operation sequences on SzList and SzHash read from the input, checked
// against std::vector and std::map models after every operation.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/szhash.h"
#include "core/szlist.h"

namespace {

void Check(bool ok) {
    if (!ok) abort();
}

// Hands out the input one byte at a time. Once the bytes run out, reads still succeed and give 0,
// so an operation never fails because the input was short.
class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool Done() const { return pos_ >= size_; }
    uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    // A length byte, then that many bytes (any value but NUL).
    std::string Text() {
        // NUL bytes are skipped rather than counted. The string can therefore come out shorter
        // than len when the input runs out, but it never holds a NUL, which the C-string calls
        // would cut off.
        const size_t len = Byte() % 64;
        std::string s;
        while (s.size() < len && !Done()) {
            const char c = static_cast<char>(Byte());
            if (c != '\0') s.push_back(c);
        }
        return s;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

using Entry = std::optional<std::string>;

void CheckList(const SzList* l, const std::vector<Entry>& model) {
    // Besides the count, the list's free field must equal top less 24 and 4 per entry, and top
    // must stay within size. A hole in the model must read back as "".
    Check(l->count == model.size() && l->free == l->top - 24 - 4 * l->count && l->top <= l->size);
    for (size_t i = 0; i < model.size(); ++i) Check(model[i].value_or("") == QLIBCSzListGet(l, static_cast<int>(i)));
}

// Mirrors QLIBCSzListFind: it returns the first entry equal to s, passes over holes, and gives -1
// when nothing matches.
int FirstIndexOf(const std::vector<Entry>& model, const std::string& s) {
    for (size_t i = 0; i < model.size(); ++i) {
        if (model[i] && *model[i] == s) return static_cast<int>(i);
    }
    return -1;
}

void CheckHash(const SzHash* h, const std::map<std::string, std::string>& model) {
    // The entry count must stay strictly below slots, and capacity less free must equal next less
    // 20 and 8 per slot. Enumerating with a null list must return the count.
    Check(h->count == model.size() && h->count < h->slots);
    Check(h->capacity - h->free == h->next - (20 + 8 * h->slots));
    Check(QLIBCSzHashEnumKey(h, nullptr) == static_cast<int>(model.size()));
    for (const auto& [k, v] : model) {
        const char* got = QLIBCSzHashGetValue(h, k.c_str());
        Check(got != nullptr && v == got);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    // The first two bytes set the starting sizes, 0 to 1020. A zero size is allowed, so the growth
    // paths run from the first insert.
    SzList* l = QLIBCSzListAlloc(in.Byte() * 4);
    SzHash* h = QLIBCSzHashAlloc(in.Byte() * 4);
    std::vector<Entry> list;
    std::map<std::string, std::string> hash;
    while (!in.Done()) {
        const uint8_t op = in.Byte();
        const int n = static_cast<int>(list.size());
        const int at = static_cast<int>(op >> 4) - 2;  // -2 .. 13, past the end too
        // op % 10 picks the operation. Codes 6 and 7 both set a hash value, and 9 falls to the
        // default case.
        switch (op % 10) {
            case 0: {
                const std::string s = in.Text();
                const int r = QLIBCSzListInsert(&l, at, s.c_str());
                // A negative index fails with -1. An index past the end succeeds and leaves holes:
                // with n = 2 and at = 5, the model becomes [x, y, hole, hole, hole, s].
                if (at < 0) {
                    Check(r == -1);
                } else if (at < n) {
                    Check(r == at);
                    list.insert(list.begin() + at, s);
                } else {
                    Check(r == at);
                    list.resize(static_cast<size_t>(at));
                    list.emplace_back(s);
                }
                break;
            }
            case 1: {
                const char* removed = QLIBCSzListRemove(l, at);
                // Removing out of range gives nullptr. Otherwise the returned text must equal the
                // model entry, and a hole compares as "".
                if (at < 0 || at >= n) {
                    Check(removed == nullptr);
                } else {
                    Check(list[at].value_or("") == removed);
                    list.erase(list.begin() + at);
                }
                break;
            }
            case 2: {
                const std::string s = in.Text();
                const int r = QLIBCSzListSet(&l, at, s.c_str());
                if (at < 0 || at >= n) {
                    Check(r == -1);
                } else {
                    Check(r == at);
                    list[at] = s;
                }
                break;
            }
            case 3: {
                const std::string s = in.Text();
                Check(QLIBCSzListFind(l, s.c_str()) == FirstIndexOf(list, s));
                // CaseFind only runs; its result is not checked.
                QLIBCSzListCaseFind(l, s.c_str());
                break;
            }
            case 4: {
                SzList* other = QLIBCSzListAlloc(0);
                std::vector<std::string> added;
                // op >> 5 gives 0 to 7 strings to push. Because op % 10 is 4 here, the exact count
                // depends on the whole byte.
                for (int i = op >> 5; i > 0; --i) {
                    added.push_back(in.Text());
                    QLIBCSzListPush(&other, added.back().c_str());
                }
                // With flag 0x1000 the call must return a new list, which is freed at once. With
                // flag 0 it must return l itself. The model then drops its holes and appends each
                // added string that is not already present, so duplicates among the added strings
                // are appended only once.
                SzList* made = QLIBCSzListOr(&l, other, 0x1000);
                Check(made != nullptr);
                QLIBCSzListFree(made);
                Check(QLIBCSzListOr(&l, other, 0) == l);
                QLIBCSzListFree(other);
                std::erase_if(list, [](const Entry& e) { return !e; });
                for (const auto& s : added) {
                    if (FirstIndexOf(list, s) < 0) list.emplace_back(s);
                }
                break;
            }
            case 5: {
                // A sorted copy must come out in byte order, holes gone.
                SzList* sorted = QLIBCSzListOr(&l, l, 0x1000);
                Check(sorted != nullptr);
                // Only mode 0x1 is checked for byte order; mode 0x10 only runs. Inserting into the
                // sorted copy before freeing it exercises the copy's growth and leaves l
                // untouched.
                QLIBCSzListSort(sorted, op & 0x10 ? 0x10 : 0x1);
                if (!(op & 0x10)) {
                    for (uint32_t i = 1; i < sorted->count; ++i) {
                        Check(std::string(QLIBCSzListGet(sorted, i - 1)) <= QLIBCSzListGet(sorted, i));
                    }
                }
                const std::string s = in.Text();
                QLIBCSzListInsert(&sorted, 0, s.c_str());
                QLIBCSzListFree(sorted);
                break;
            }
            case 6:
            case 7: {
                const std::string key = in.Text();
                const std::string value = in.Text();
                Check(QLIBCSzHashSetValue(&h, key.c_str(), value.c_str()) >= 0);
                hash[key] = value;
                break;
            }
            case 8: {
                const std::string key = in.Text();
                const char* removed = QLIBCSzHashRemoveKey(h, key.c_str());
                const auto it = hash.find(key);
                // Removal must report a key exactly when the model has it, and it must return that
                // key's value.
                Check((removed != nullptr) == (it != hash.end()));
                if (it != hash.end()) {
                    Check(it->second == removed);
                    hash.erase(it);
                }
                break;
            }
            default:
                // On code 9, the high bit clears the whole hash. Otherwise it looks up one key,
                // whose presence must match the model.
                if (op & 0x80) {
                    QLIBCSzHashRemoveAll(h);
                    hash.clear();
                } else {
                    const std::string key = in.Text();
                    Check((QLIBCSzHashGetValue(h, key.c_str()) != nullptr) == hash.contains(key));
                }
        }
        // Both containers are checked against their models after every operation, including ones
        // whose result was not compared.
        CheckList(l, list);
        CheckHash(h, hash);
    }
    QLIBCSzListFree(l);
    QLIBCSzHashFree(h);
    return 0;
}
