// SzList: the single-block list of strings.
#include "core/szlist.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/strings.h"

namespace {

// Keeps a list of strings in one malloc'ed block: offsets grow upward after the 24-byte header,
// strings grow downward from the end, and `free` counts the gap between them. StoreAt adds entries
// and Set writes replacements. When the gap is too small, both call QLIBCSzListExpand, which
// copies the live strings into a block twice as large and frees the old one, so earlier returned
// pointers die at the next growth. Removing an entry drops only its offset and leaves the string
// bytes behind until an Expand or Clear. Sorted lists keep their order through binary-search
// insertion, and Set and Or re-sort or merge to keep it.
constexpr uint32_t kHeaderSize = sizeof(SzList);
constexpr uint32_t kMinSize = 512;
// Offsets are 32-bit; a block never grows past 2 GiB.
constexpr uint64_t kMaxSize = 0x80000000u;
// A hole is stored as offset 0 (the header, never a string) and reads as the
// block's empty string; a stored "" entry is never mistaken for a hole.
constexpr uint32_t kHole = 0;

static_assert(kHeaderSize == 24, "six 32-bit header fields");

enum class Mode { Unsorted, Exact, Case };

Mode ModeOf(uint32_t order) {
    // When both sort bits are set, exact sorting wins.
    if (order & QLIBC_SZLIST_SORTED) return Mode::Exact;
    if (order & QLIBC_SZLIST_SORTED_CASE) return Mode::Case;
    return Mode::Unsorted;
}

char* Base(SzList* l) { return reinterpret_cast<char*>(l); }
const char* Base(const SzList* l) { return reinterpret_cast<const char*>(l); }
uint32_t* Offsets(SzList* l) { return reinterpret_cast<uint32_t*>(Base(l) + kHeaderSize); }
const uint32_t* Offsets(const SzList* l) {
    return reinterpret_cast<const uint32_t*>(Base(l) + kHeaderSize);
}

bool IsHole(const SzList* l, uint32_t i) { return Offsets(l)[i] == kHole; }

const char* Entry(const SzList* l, uint32_t i) {
    const uint32_t off = Offsets(l)[i];
    // A hole resolves to the block's last byte. That byte stays 0: NewBlock zeroes it, and the
    // string stored highest ends its terminator exactly there.
    return Base(l) + (off == kHole ? l->empty : off);
}

SzList* NewBlock(uint64_t size) {
    if (size > kMaxSize) {
        QLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    // With nothing stored yet, `top` is the block's end and `free` is everything after the header.
    auto* l = static_cast<SzList*>(malloc(size));
    if (l == nullptr) {
        QLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    const auto n = static_cast<uint32_t>(size);
    l->size = n;
    l->count = 0;
    l->free = n - kHeaderSize;
    l->order = QLIBC_SZLIST_UNSORTED;
    l->top = n;
    l->empty = n - 1;
    Base(l)[n - 1] = '\0';
    return l;
}

// -1, 0 or 1, or -2 when a UTF-8 comparison fails.
int Compare(Mode mode, const char* a, const char* b) {
    if (mode == Mode::Case) return QLIBCUnicodeUTF8StrCaseCmp(a, b);
    const int c = strcmp(a, b);
    // Exact results are folded to -1, 0 or 1 so that both modes report alike.
    return (c > 0) - (c < 0);
}

// Binary search over a sorted list: the index of an equal entry, or minus one
// minus the insertion point.
int Search(const SzList* l, Mode mode, const char* s) {
    int low = 0;
    int high = static_cast<int>(l->count) - 1;
    while (low <= high) {
        const int mid = low + (high - low) / 2;
        const int c = Compare(mode, s, Entry(l, mid));
        // A failed UTF-8 comparison ends the search, and the current `low` is reported as the
        // insertion point.
        if (c == -2) break;
        if (c < 0) {
            high = mid - 1;
        } else if (c > 0) {
            low = mid + 1;
        } else {
            return mid;
        }
    }
    // Example: for entries "b" and "d" and search text "c", mid 0 gives c > b so low becomes 1;
    // mid 1 gives c < d so high becomes 0. The result -2 means insertion at index 1.
    return -1 - low;
}

// Stores a copy of `s` (`len` bytes with its terminator) at `idx`, growing the
// block as needed. Indexes past the end are filled with holes.
int StoreAt(SzList** ref, uint32_t idx, const char* s, size_t len) {
    SzList* l = *ref;
    // Inside the list one new offset is needed; past the end, one for each hole plus the entry.
    // With 3 entries and idx 5 that is 3 offsets, 12 bytes, with holes at 3 and 4.
    const uint64_t need = len + (idx < l->count ? 4 : 4ull * (idx - l->count + 1));
    if (need > kMaxSize) {
        QLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return -1;
    }
    // `s` may live in this block, which growing frees.
    std::string keep;
    // The copy is made only when growth will happen, since only then is the block freed.
    if (l->free < need && s >= Base(l) && s < Base(l) + l->size) {
        keep.assign(s, len - 1);
        s = keep.c_str();
    }
    // Each Expand doubles the block and recomputes `free` from the live strings, so this repeats
    // until the gap is large enough or Expand fails at the 2 GiB limit.
    while (l->free < need) {
        SzList* bigger = QLIBCSzListExpand(l);
        if (bigger == nullptr) return -1;
        *ref = l = bigger;
    }
    // `need` already includes the string's bytes, so it fits just below the lowest string.
    l->top -= static_cast<uint32_t>(len);
    memcpy(Base(l) + l->top, s, len);
    uint32_t* off = Offsets(l);
    if (idx < l->count) {
        // Later offsets move up one place; their strings stay where they are.
        memmove(off + idx + 1, off + idx, (l->count - idx) * sizeof(uint32_t));
        l->count++;
    } else {
        for (uint32_t i = l->count; i < idx; ++i) off[i] = kHole;
        l->count = idx + 1;
    }
    off[idx] = l->top;
    l->free -= static_cast<uint32_t>(need);
    return static_cast<int>(idx);
}

void RemoveHoles(SzList* l) {
    uint32_t* off = Offsets(l);
    uint32_t kept = 0;
    for (uint32_t i = 0; i < l->count; ++i) {
        if (off[i] != kHole) off[kept++] = off[i];
    }
    // Each dropped hole returns its 4 offset bytes; holes own no string bytes.
    l->free += (l->count - kept) * 4;
    l->count = kept;
}

// Sorts the entries (holes removed). Case-insensitive order sorts by collation
// keys, which order exactly as the collator compares; texts that are not
// valid UTF-8 go last, in byte order, so the ordering stays consistent.
void SortEntries(SzList* l, Mode mode) {
    RemoveHoles(l);
    uint32_t* off = Offsets(l);
    if (mode == Mode::Exact) {
        // stable_sort keeps equal strings in their earlier relative order.
        std::stable_sort(off, off + l->count, [l](uint32_t a, uint32_t b) {
            return strcmp(Base(l) + a, Base(l) + b) < 0;
        });
        return;
    }
    struct Keyed {
        bool invalid;
        std::string key;
        uint32_t off;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(l->count);
    for (uint32_t i = 0; i < l->count; ++i) {
        Keyed k{false, {}, off[i]};
        // Text the collator rejects is keyed by its own bytes and marked invalid.
        if (QLIBCUnicodeUTF8CaseKey(Base(l) + off[i], &k.key) < 0) {
            k.invalid = true;
            k.key = Base(l) + off[i];
        }
        keyed.push_back(std::move(k));
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        // Valid texts sort before invalid ones; within each group the key bytes decide.
        if (a.invalid != b.invalid) return b.invalid;
        return a.key < b.key;
    });
    for (uint32_t i = 0; i < l->count; ++i) off[i] = keyed[i].off;
}

// Index of the first non-hole entry equal to `s` under `mode`, or -1.
int LinearFind(const SzList* l, Mode mode, const char* s) {
    for (uint32_t i = 0; i < l->count; ++i) {
        // Holes are skipped, so a search for "" never reports a hole.
        if (!IsHole(l, i) && Compare(mode, s, Entry(l, i)) == 0) return static_cast<int>(i);
    }
    return -1;
}

// Adds to `*ref` (holes already removed) every entry of `items` it lacks.
bool Unite(SzList** ref, const std::vector<std::string>& items) {
    const Mode mode = ModeOf((*ref)->order);
    if (mode == Mode::Unsorted) {
        // Duplicates among `items` are added only once, while duplicates already in the list are
        // kept. New entries are appended in the order of `items`.
        std::unordered_set<std::string> present;
        for (uint32_t i = 0; i < (*ref)->count; ++i) present.insert(Entry(*ref, i));
        for (const auto& s : items) {
            if (!present.insert(s).second) continue;
            if (StoreAt(ref, (*ref)->count, s.c_str(), s.size() + 1) < 0) return false;
        }
        return true;
    }
    // Sorted: every distinct entry once, the first list's entry winning.
    SzList* l = *ref;
    // The list is sorted, so equal entries sit next to each other, and removing the later one
    // keeps the earliest. Removal drops only the offset, so the string bytes stay until an Expand.
    for (uint32_t i = 1; i < l->count;) {
        if (Compare(mode, Entry(l, i - 1), Entry(l, i)) == 0) {
            QLIBCSzListRemove(l, static_cast<int>(i));
        } else {
            ++i;
        }
    }
    for (const auto& s : items) {
        const int r = Search(*ref, mode, s.c_str());
        // An equal entry, whether original or just added, means the item is skipped; otherwise it
        // goes to its insertion point, which keeps the order.
        if (r >= 0) continue;
        if (StoreAt(ref, static_cast<uint32_t>(-1 - r), s.c_str(), s.size() + 1) < 0) return false;
    }
    return true;
}

}  // namespace

SzList* QLIBCSzListAlloc(int size) {
    // Sizes below 512, negative ones included, are raised to 512.
    return NewBlock(size < static_cast<int>(kMinSize) ? kMinSize : static_cast<uint64_t>(size));
}

void QLIBCSzListFree(SzList* list) { free(list); }

void QLIBCSzListClear(SzList* list) {
    if (list == nullptr) return;
    // All string bytes become free again; `order` and `empty` are kept.
    list->count = 0;
    list->free = list->size - kHeaderSize;
    list->top = list->size;
}

const char* QLIBCSzListGet(const SzList* list, int index) {
    if (list == nullptr || index < 0 || static_cast<uint32_t>(index) >= list->count) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    // The pointer leads into the block and dies when the block grows.
    return Entry(list, index);
}

int QLIBCSzListInsert(SzList** list, int index, const char* str) {
    if (list == nullptr || *list == nullptr || str == nullptr || index < 0) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    const Mode mode = ModeOf((*list)->order);
    uint32_t idx = static_cast<uint32_t>(index);
    // Sorted lists ignore `index` and use the search position. A new copy of an existing equal
    // entry goes just before it, so duplicates are allowed.
    if (mode != Mode::Unsorted) {
        const int r = Search(*list, mode, str);
        idx = static_cast<uint32_t>(r >= 0 ? r : -1 - r);
    }
    return StoreAt(list, idx, str, strlen(str) + 1);
}

int QLIBCSzListPush(SzList** list, const char* str) {
    // Without a list, 0 is passed and Insert reports the bad parameter.
    const int count = list != nullptr && *list != nullptr ? static_cast<int>((*list)->count) : 0;
    return QLIBCSzListInsert(list, count, str);
}

int QLIBCSzListUnshift(SzList** list, const char* str) { return QLIBCSzListInsert(list, 0, str); }

const char* QLIBCSzListRemove(SzList* list, int index) {
    if (list == nullptr || index < 0 || static_cast<uint32_t>(index) >= list->count) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    const char* removed = Entry(list, index);
    uint32_t* off = Offsets(list);
    // Only the offset is removed; the string bytes stay in place, which keeps `removed` readable
    // until an Expand or Clear.
    memmove(off + index, off + index + 1, (list->count - index - 1) * sizeof(uint32_t));
    list->count--;
    list->free += 4;
    return removed;
}

const char* QLIBCSzListPop(SzList* list) {
    // An empty list gives index -1, which Remove rejects.
    return QLIBCSzListRemove(list, list != nullptr ? static_cast<int>(list->count) - 1 : -1);
}

const char* QLIBCSzListShift(SzList* list) { return QLIBCSzListRemove(list, 0); }

int QLIBCSzListSet(SzList** list, int index, const char* str) {
    if (list == nullptr || *list == nullptr || str == nullptr || index < 0 ||
        static_cast<uint32_t>(index) >= (*list)->count) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    SzList* l = *list;
    const std::string value = str;  // `str` may be an entry of this list
    const size_t len = value.size() + 1;
    // A hole has no string of its own to overwrite: it gets a new one.
    const bool hole = Offsets(l)[index] == kHole;
    char* old = Base(l) + Offsets(l)[index];
    // A replacement no longer than the old string overwrites it in place. A longer one, or one for
    // a hole, is written below the lowest string and the old bytes are abandoned.
    if (!hole && value.size() <= strlen(old)) {
        memcpy(old, value.c_str(), len);
    } else {
        if (len > kMaxSize) {
            QLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
            return -1;
        }
        // Only the string's bytes are needed, since the offset already exists.
        while (l->free < len) {
            SzList* bigger = QLIBCSzListExpand(l);
            if (bigger == nullptr) return -1;
            *list = l = bigger;
        }
        l->top -= static_cast<uint32_t>(len);
        memcpy(Base(l) + l->top, value.c_str(), len);
        Offsets(l)[index] = l->top;
        l->free -= static_cast<uint32_t>(len);
    }
    const Mode mode = ModeOf(l->order);
    if (mode == Mode::Unsorted) return index;
    // Kept because Search can report any entry equal to the value, or fail on invalid UTF-8; the
    // offset then locates the written entry.
    const uint32_t stored = Offsets(l)[index];
    SortEntries(l, mode);
    const int found = Search(l, mode, value.c_str());
    if (found >= 0) return found;
    for (uint32_t i = 0; i < l->count; ++i) {
        if (Offsets(l)[i] == stored) return static_cast<int>(i);
    }
    return -1;
}

int QLIBCSzListFind(const SzList* list, const char* str) {
    if (list == nullptr || str == nullptr || ModeOf(list->order) == Mode::Case) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    if (ModeOf(list->order) == Mode::Exact) {
        const int r = Search(list, Mode::Exact, str);
        // Only a non-negative search result is a match.
        return r >= 0 ? r : -1;
    }
    return LinearFind(list, Mode::Exact, str);
}

int QLIBCSzListCaseFind(const SzList* list, const char* str) {
    if (list == nullptr || str == nullptr || ModeOf(list->order) == Mode::Exact) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    if (ModeOf(list->order) == Mode::Case) {
        const int r = Search(list, Mode::Case, str);
        return r >= 0 ? r : -1;
    }
    return LinearFind(list, Mode::Case, str);
}

// A list already sorted the requested way is left as it is; an unsorted list,
// or one sorted the other way, is sorted (holes removed).
int QLIBCSzListSort(SzList* list, int order) {
    if (list == nullptr) return 0;
    const Mode want = ModeOf(static_cast<uint32_t>(order));
    // Asking for Unsorted only changes the flag and leaves entries and holes in place. Asking for
    // the current sort mode does not re-sort.
    if (want != Mode::Unsorted && want != ModeOf(list->order)) SortEntries(list, want);
    list->order = static_cast<uint32_t>(order);
    return 0;
}

SzList* QLIBCSzListOr(SzList** list, const SzList* other, int flags) {
    if (list == nullptr || *list == nullptr || other == nullptr ||
        ((*list)->order != 0 && other->order != 0 && (*list)->order != other->order)) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    // A copy of the other list's entries: it may be the very list that grows.
    std::vector<std::string> items;
    items.reserve(other->count);
    for (uint32_t i = 0; i < other->count; ++i) {
        // Holes of `other` are not part of the union.
        if (!IsHole(other, i)) items.emplace_back(Entry(other, i));
    }

    if (!(flags & QLIBC_SZLIST_OR_NEW)) {
        RemoveHoles(*list);
        return Unite(list, items) ? *list : nullptr;
    }
    SzList* first = *list;
    // The result starts at the first list's size and grows through StoreAt as needed.
    SzList* result = NewBlock(first->size);
    if (result == nullptr) return nullptr;
    for (uint32_t i = 0; i < first->count; ++i) {
        if (IsHole(first, i)) continue;
        const char* s = Entry(first, i);
        if (StoreAt(&result, result->count, s, strlen(s) + 1) < 0) {
            QLIBCSzListFree(result);
            return nullptr;
        }
    }
    // The order is set after the copy, so the entries are appended in the first list's own order.
    result->order = first->order;
    if (!Unite(&result, items)) {
        QLIBCSzListFree(result);
        return nullptr;
    }
    return result;
}

SzList* QLIBCSzListExpand(SzList* list) {
    if (list == nullptr) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    // Doubling past 2 GiB fails in NewBlock.
    SzList* bigger = NewBlock(2ull * list->size);
    if (bigger == nullptr) return nullptr;
    bigger->count = list->count;
    bigger->order = list->order;
    uint32_t* off = Offsets(bigger);
    for (uint32_t i = 0; i < list->count; ++i) {
        if (IsHole(list, i)) {
            off[i] = kHole;
            continue;
        }
        const char* s = Entry(list, i);
        const size_t len = strlen(s) + 1;
        bigger->top -= static_cast<uint32_t>(len);
        memcpy(Base(bigger) + bigger->top, s, len);
        off[i] = bigger->top;
    }
    // `free` comes from the new layout, so bytes abandoned by removals and replacements are
    // reclaimed. For example, a 512-byte list becomes 1024 bytes holding only its live strings.
    bigger->free = bigger->top - kHeaderSize - 4 * bigger->count;
    free(list);
    return bigger;
}
