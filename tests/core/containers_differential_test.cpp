// SzList and SzHash driven by long random operation sequences (fixed seeds)
// beside std::vector and std::map models; the whole contents and the block
// bookkeeping are compared after every operation.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/szhash.h"
#include "core/szlist.h"

namespace {

// The number of random operations each test runs, with a full comparison against the model after
// every one.
constexpr int kOperations = 20000;

class Random {
public:
    explicit Random(uint32_t seed) : rng_(seed) {}
    // Returns a value in [0, n), so n must be positive.
    int Below(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
    // Mostly short texts over a small alphabet (so they repeat), now and then
    // a long one that forces growth.
    std::string Text() {
        // One call in 20 gives a length of 100 to 399; the others give 0 to 7. Empty texts are
        // common as a result.
        const int len = Below(20) == 0 ? 100 + Below(300) : Below(8);
        std::string s;
        // Below(8) picks one of the eight characters of the literal, never its terminating null.
        for (int i = 0; i < len; ++i) s.push_back("abcAB;=:"[Below(8)]);
        return s;
    }

private:
    std::mt19937 rng_;
};

using Entry = std::optional<std::string>;  // absent: a hole

// The comparisons expect a hole to read back from the list as an empty string.
std::string Read(const Entry& e) { return e.value_or(""); }

// Checks the count, every entry in order, and the block bookkeeping. For example, top 100 with
// count 3 requires free to be 100 - 24 - 12 = 64.
void ExpectSameList(const SzList* l, const std::vector<Entry>& model, int step) {
    ASSERT_EQ(l->count, model.size()) << "step " << step;
    for (size_t i = 0; i < model.size(); ++i) {
        ASSERT_EQ(QLIBCSzListGet(l, static_cast<int>(i)), Read(model[i])) << "step " << step << " index " << i;
    }
    ASSERT_EQ(l->free, l->top - 24 - 4 * l->count) << "step " << step;
    // The used part of the block must never pass its allocated size.
    ASSERT_LE(l->top, l->size);
}

// Holes are skipped, so searching for "" never matches a hole. Returns -1 when nothing matches, as
// QLIBCSzListFind is expected to.
int FirstIndexOf(const std::vector<Entry>& model, const std::string& s) {
    for (size_t i = 0; i < model.size(); ++i) {
        if (model[i] && *model[i] == s) return static_cast<int>(i);
    }
    return -1;
}

TEST(ContainersDifferential, UnsortedListMatchesAVector) {
    Random r(20261211);
    SzList* l = QLIBCSzListAlloc(512);
    std::vector<Entry> model;
    for (int step = 0; step < kOperations; ++step) {
        const int n = static_cast<int>(model.size());
        // Operations 0–1 push, 2 unshifts, 3 inserts, 4–5 remove, 6 sets, 7 finds, 8 unions, and 9
        // pops or now and then clears.
        const int op = r.Below(10);
        switch (op) {
            case 0:
            case 1: {
                const std::string s = r.Text();
                // Push is expected to return the index of the new entry, which is the old count.
                ASSERT_EQ(QLIBCSzListPush(&l, s.c_str()), n);
                model.emplace_back(s);
                break;
            }
            case 2: {
                const std::string s = r.Text();
                ASSERT_EQ(QLIBCSzListUnshift(&l, s.c_str()), 0);
                model.insert(model.begin(), s);
                break;
            }
            case 3: {
                const std::string s = r.Text();
                // at reaches up to n+3, so inserts past the end are tried. For n=2 and at=5, the
                // model pads indices 2–4 with holes and appends the text at index 5.
                const int at = r.Below(n + 4);
                ASSERT_EQ(QLIBCSzListInsert(&l, at, s.c_str()), at);
                if (at < n) {
                    model.insert(model.begin() + at, s);
                } else {
                    model.resize(static_cast<size_t>(at));
                    model.emplace_back(s);
                }
                break;
            }
            case 4:
            case 5: {
                // at runs from -1 to n, so both out-of-range ends are tried. Each must return
                // nullptr and leave the model unchanged.
                const int at = r.Below(n + 2) - 1;
                const char* removed = QLIBCSzListRemove(l, at);
                if (at < 0 || at >= n) {
                    ASSERT_EQ(removed, nullptr);
                } else {
                    // The removed text is compared before the model entry is erased.
                    ASSERT_EQ(removed, Read(model[at]));
                    model.erase(model.begin() + at);
                }
                break;
            }
            case 6: {
                if (n == 0) break;
                const std::string s = r.Text();
                const int at = r.Below(n);
                ASSERT_EQ(QLIBCSzListSet(&l, at, s.c_str()), at);
                model[at] = s;
                break;
            }
            case 7: {
                // Half the time this searches for the text of an existing entry, which may be a
                // hole and so read as "". Otherwise it searches for a fresh random text.
                const std::string s = n > 0 && r.Below(2) ? Read(model[r.Below(n)]) : r.Text();
                ASSERT_EQ(QLIBCSzListFind(l, s.c_str()), FirstIndexOf(model, s)) << "step " << step;
                break;
            }
            case 8: {
                // Union in place with a small list: holes go, new entries follow once each.
                SzList* other = QLIBCSzListAlloc(512);
                std::vector<std::string> added;
                // Zero to three texts, so the union is sometimes taken with an empty list.
                for (int i = r.Below(4); i > 0; --i) {
                    const std::string s = r.Text();
                    QLIBCSzListPush(&other, s.c_str());
                    added.push_back(s);
                }
                ASSERT_NE(QLIBCSzListOr(&l, other, 0), nullptr);
                QLIBCSzListFree(other);
                // The model first drops every hole and then appends each added text not yet
                // present. A text added twice is therefore appended only once, because the second
                // check sees the first copy.
                std::erase_if(model, [](const Entry& e) { return !e; });
                for (const auto& s : added) {
                    if (FirstIndexOf(model, s) < 0) model.emplace_back(s);
                }
                break;
            }
            default:
                // Clearing happens in one of 50 of these operations; otherwise the last entry is
                // popped when there is one.
                if (r.Below(50) == 0) {
                    QLIBCSzListClear(l);
                    model.clear();
                } else if (n > 0) {
                    ASSERT_EQ(QLIBCSzListPop(l), Read(model.back()));
                    model.pop_back();
                }
        }
        // Stops the test at the first mismatch, reporting both the step and the operation.
        ASSERT_NO_FATAL_FAILURE(ExpectSameList(l, model, step)) << "op " << op;
    }
    QLIBCSzListFree(l);
}

TEST(ContainersDifferential, SortedListMatchesASortedVector) {
    Random r(7);
    SzList* l = QLIBCSzListAlloc(512);
    // From here on, the list chooses where entries go. The full comparison after each step
    // requires its contents to stay in the model's ascending order.
    QLIBCSzListSort(l, QLIBC_SZLIST_SORTED);
    std::vector<std::string> model;
    for (int step = 0; step < kOperations; ++step) {
        const int n = static_cast<int>(model.size());
        switch (r.Below(6)) {
            case 0:
            case 1: {
                const std::string s = r.Text();
                // The requested index is random. The test only requires that the returned index
                // holds s.
                const int at = QLIBCSzListInsert(&l, r.Below(n + 3), s.c_str());
                ASSERT_GE(at, 0);
                ASSERT_EQ(QLIBCSzListGet(l, at), s);
                // upper_bound keeps the model sorted. Among equal strings the exact position does
                // not matter, because they read the same.
                model.insert(std::upper_bound(model.begin(), model.end(), s), s);
                break;
            }
            case 2: {
                if (n == 0) break;
                const int at = r.Below(n);
                ASSERT_EQ(QLIBCSzListRemove(l, at), model[at]);
                model.erase(model.begin() + at);
                break;
            }
            case 3: {
                if (n == 0) break;
                const std::string s = r.Text();
                const int at = r.Below(n);
                // Set may move the entry to keep the order, so the index it returns is the one
                // checked.
                const int moved = QLIBCSzListSet(&l, at, s.c_str());
                ASSERT_GE(moved, 0);
                ASSERT_EQ(QLIBCSzListGet(l, moved), s);
                model[at] = s;
                std::sort(model.begin(), model.end());
                break;
            }
            default: {
                // Operations 4 and 5 search, half the time for a text known to be present.
                const std::string s = n > 0 && r.Below(2) ? model[r.Below(n)] : r.Text();
                const int found = QLIBCSzListFind(l, s.c_str());
                // With duplicates, any index that holds s is accepted.
                if (std::binary_search(model.begin(), model.end(), s)) {
                    ASSERT_GE(found, 0);
                    ASSERT_EQ(QLIBCSzListGet(l, found), s);
                } else {
                    ASSERT_EQ(found, -1);
                }
            }
        }
        // The sorted strings become entries with no holes, so the same list check applies.
        std::vector<Entry> expected(model.begin(), model.end());
        ASSERT_NO_FATAL_FAILURE(ExpectSameList(l, expected, step));
    }
    QLIBCSzListFree(l);
}

TEST(ContainersDifferential, HashMatchesAMap) {
    Random r(1234);
    SzHash* h = QLIBCSzHashAlloc(512);
    std::map<std::string, std::string> model;
    // A few hundred keys, so sets hit existing keys and removals leave tombstones.
    std::vector<std::string> keys;
    // Keys can repeat. Two empty texts at i = 3 and i = 100 both give the key "3", which only
    // makes hits on existing keys more frequent.
    for (int i = 0; i < 300; ++i) keys.push_back(r.Text().substr(0, 6) + std::to_string(i % 97));
    for (int step = 0; step < kOperations; ++step) {
        const std::string& key = keys[r.Below(static_cast<int>(keys.size()))];
        // Operations 0–2 set, 3–4 remove, 5 removes everything once in 200 such steps, and 6–7
        // read.
        switch (r.Below(8)) {
            case 0:
            case 1:
            case 2: {
                const std::string value = r.Text();
                const int slot = QLIBCSzHashSetValue(&h, key.c_str(), value.c_str());
                ASSERT_GE(slot, 0);
                // Setting may grow the table through &h, so slots is read after the call.
                ASSERT_LT(static_cast<uint32_t>(slot), h->slots);
                model[key] = value;
                break;
            }
            case 3:
            case 4: {
                const char* removed = QLIBCSzHashRemoveKey(h, key.c_str());
                const auto it = model.find(key);
                if (it == model.end()) {
                    ASSERT_EQ(removed, nullptr);
                } else {
                    ASSERT_EQ(removed, it->second);
                    model.erase(it);
                }
                break;
            }
            case 5:
                if (r.Below(200) == 0) {
                    QLIBCSzHashRemoveAll(h);
                    model.clear();
                }
                break;
            default: {
                const char* value = QLIBCSzHashGetValue(h, key.c_str());
                const auto it = model.find(key);
                if (it == model.end()) {
                    ASSERT_EQ(value, nullptr);
                } else {
                    ASSERT_EQ(value, it->second);
                }
            }
        }
        // Full contents: the enumerated keys, every value, and the bookkeeping.
        ASSERT_EQ(h->count, model.size()) << "step " << step;
        SzList* listed = QLIBCSzListAlloc(512);
        // The enumerated keys are sorted before comparison, because only the set of keys is
        // checked, not their order.
        ASSERT_EQ(QLIBCSzHashEnumKey(h, &listed), static_cast<int>(model.size()));
        std::vector<std::string> enumerated;
        for (uint32_t i = 0; i < listed->count; ++i) enumerated.emplace_back(QLIBCSzListGet(listed, i));
        QLIBCSzListFree(listed);
        std::sort(enumerated.begin(), enumerated.end());
        std::vector<std::string> expected;
        for (const auto& [k, v] : model) {
            expected.push_back(k);
            ASSERT_EQ(QLIBCSzHashGetValue(h, k.c_str()), v) << "step " << step;
        }
        ASSERT_EQ(enumerated, expected) << "step " << step;
        // Bytes in use must equal the bytes past the slot table. For example, with 16 slots, next
        // minus 148 must equal capacity minus free.
        ASSERT_EQ(h->capacity - h->free, h->next - (20 + 8 * h->slots)) << "step " << step;
        // The table is required to keep at least one slot unoccupied.
        ASSERT_LT(h->count, h->slots);
    }
    QLIBCSzHashFree(h);
}

}  // namespace
