// SzHash: the single-block string-to-string hash.
#include "core/szhash.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/errors.h"

namespace {

// Keeps the string-to-string hash in one calloc'ed block: a 20-byte header, then an array of slot
// pairs, then the strings appended upward from `next`. Place finds where a key belongs and
// StoreString appends its bytes. Whenever a new key or a longer value needs room, Grow runs first;
// it replaces the whole block and rewrites every live key and value into it in slot order. A
// growth frees the old block, so returned value pointers and slot indexes are valid only until the
// next growing call. Removing a key or overwriting a value never gives bytes back; only a growth
// compacts them away.
constexpr uint32_t kHeaderSize = sizeof(SzHash);
constexpr uint32_t kInitialSlots = 31;
constexpr uint32_t kMinCapacity = 512;
// Every offset and size is a uint32_t, so capping the block at 2 GiB keeps every offset
// representable.
constexpr uint64_t kMaxSize = 0x80000000u;  // offsets are 32-bit

static_assert(kHeaderSize == 20, "five 32-bit header fields");

// Offsets into the block; 0 is absent. A slot with neither is empty, one with
// only a value is a tombstone left by a removal.
struct Slot {
    uint32_t key;
    uint32_t value;
};

char* Base(SzHash* h) { return reinterpret_cast<char*>(h); }
const char* Base(const SzHash* h) { return reinterpret_cast<const char*>(h); }
Slot* Slots(SzHash* h) { return reinterpret_cast<Slot*>(Base(h) + kHeaderSize); }
const Slot* Slots(const SzHash* h) { return reinterpret_cast<const Slot*>(Base(h) + kHeaderSize); }
// The offset of the first string byte; with the initial 31 slots it is 20 + 31 * 8 = 268.
uint32_t StringsStart(uint32_t slots) { return kHeaderSize + slots * static_cast<uint32_t>(sizeof(Slot)); }

bool KeyIs(const SzHash* h, const Slot& s, const char* key) {
    // Tombstones and empty slots have key 0 and never match, so a removed key is not found through
    // its leftover value.
    return s.key != 0 && strcmp(Base(h) + s.key, key) == 0;
}

// The sum of the key's bytes read as little-endian 32-bit words (the last
// one zero-padded), modulo the slot count.
uint32_t HomeSlot(const char* key, uint32_t slots) {
    // For "ab" the single word is 0x61 + 0x62 * 256 = 25185, and 25185 % 31 = 13, so with 31 slots
    // probing starts at slot 13.
    uint32_t sum = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(key);
    const size_t len = strlen(key);
    for (size_t i = 0; i < len; i += 4) {
        uint32_t word = 0;
        for (size_t j = 0; j < 4 && i + j < len; ++j) word |= static_cast<uint32_t>(p[i + j]) << (8 * j);
        sum += word;
    }
    return sum % slots;
}

SzHash* NewHash(uint64_t slots, uint64_t capacity) {
    // The size check runs in 64 bits before anything narrows to 32; calloc zeroes every slot, so a
    // new block starts with all slots empty rather than tombstones.
    const uint64_t total = kHeaderSize + slots * sizeof(Slot) + capacity;
    if (total > kMaxSize) {
        QLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    auto* h = static_cast<SzHash*>(calloc(1, total));
    if (h == nullptr) {
        QLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    h->capacity = static_cast<uint32_t>(capacity);
    h->free = h->capacity;
    h->slots = static_cast<uint32_t>(slots);
    h->count = 0;
    h->next = StringsStart(h->slots);
    return h;
}

// The slot holding `key`, or -1.
int Lookup(const SzHash* h, const char* key) {
    const uint32_t home = HomeSlot(key, h->slots);
    uint32_t i = home;
    do {
        const Slot& s = Slots(h)[i];
        if (KeyIs(h, s, key)) return static_cast<int>(i);
        // A tombstone does not end the probe, because the key may have been placed past it before
        // the removal; a truly empty slot does. A full circle without a match also gives -1.
        if (s.key == 0 && s.value == 0) return -1;
        i = (i + 1) % h->slots;
    } while (i != home);
    return -1;
}

// The slot holding `key` (`*found` set), else the first keyless slot in probe
// order where a new key goes, or -1 when there is none.
int Place(const SzHash* h, const char* key, bool* found) {
    *found = false;
    const uint32_t home = HomeSlot(key, h->slots);
    const Slot* slots = Slots(h);
    if (KeyIs(h, slots[home], key)) {
        *found = true;
        return static_cast<int>(home);
    }
    // An empty home slot means the key is absent and can go right there.
    if (slots[home].key == 0 && slots[home].value == 0) return static_cast<int>(home);
    // A tombstone at home is the first candidate. Probing continues past it and past later
    // tombstones, so a key stored further on is still found and not stored twice; the first truly
    // empty slot ends the search.
    int candidate = slots[home].key == 0 ? static_cast<int>(home) : -1;
    for (uint32_t i = (home + 1) % h->slots; i != home; i = (i + 1) % h->slots) {
        if (slots[i].key != 0) {
            if (KeyIs(h, slots[i], key)) {
                *found = true;
                return static_cast<int>(i);
            }
            continue;
        }
        if (candidate < 0) candidate = static_cast<int>(i);
        if (slots[i].value == 0) break;
    }
    return candidate;
}

uint32_t StoreString(SzHash* h, const char* s, size_t len) {
    // Appends without checking room; SetValue runs Grow first, so `free` covers `len`.
    const uint32_t at = h->next;
    memcpy(Base(h) + at, s, len);
    h->next += static_cast<uint32_t>(len);
    h->free -= static_cast<uint32_t>(len);
    return at;
}

// Makes room for `need` more string bytes: more slots when fewer than a
// quarter are free of keys, more storage when it runs short; the keys are
// re-inserted in slot order into the new block.
bool Grow(SzHash** ref, uint64_t need) {
    SzHash* h = *ref;
    uint64_t slots = h->slots;
    // Tombstones count as keyless because `count` tracks keys only. Example: 31 slots holding 24
    // keys leave 7 keyless, and 4 * 7 = 28 < 31, so the new block gets 4 * 31 - 5 = 119 slots.
    if (4ull * (h->slots - h->count) < h->slots) slots = 4ull * h->slots - 5;
    if (h->free > need && slots == h->slots) return true;
    uint64_t capacity = h->capacity;
    if (h->free <= need) {
        // Storage grows by `need` plus a share for every keyless slot at the current average bytes
        // per key; with no keys the average is taken as `need`. Example: capacity 512, 8 keys, 31
        // slots, need 20 give average 64 and a new capacity of 20 + 512 + 23 * 64 = 2004.
        const uint64_t average = h->count != 0 ? h->capacity / h->count : need;
        capacity = need + h->capacity + static_cast<uint64_t>(h->slots - h->count) * average;
    }
    SzHash* bigger = NewHash(slots, capacity);
    if (bigger == nullptr) return false;
    Slot* to = Slots(bigger);
    for (uint32_t i = 0; i < h->slots; ++i) {
        const Slot& s = Slots(h)[i];
        // Only slots with keys are copied, and only up to each value's terminator, so tombstones
        // and abandoned value bytes are dropped.
        if (s.key == 0) continue;
        const char* key = Base(h) + s.key;
        const char* value = Base(h) + s.value;
        uint32_t j = HomeSlot(key, bigger->slots);
        while (to[j].key != 0) j = (j + 1) % bigger->slots;
        to[j].key = StoreString(bigger, key, strlen(key) + 1);
        to[j].value = StoreString(bigger, value, strlen(value) + 1);
        bigger->count++;
    }
    free(h);
    *ref = bigger;
    return true;
}

}  // namespace

SzHash* QLIBCSzHashAlloc(int size) {
    return NewHash(kInitialSlots, size < static_cast<int>(kMinCapacity) ? kMinCapacity : size);
}

void QLIBCSzHashFree(SzHash* hash) { free(hash); }

int QLIBCSzHashSetValue(SzHash** hash, const char* key, const char* value) {
    if (hash == nullptr || *hash == nullptr || key == nullptr || value == nullptr) return -1;
    // Copies: the arguments may live in the block that a growth frees.
    const std::string k = key;
    const std::string v = value;
    bool found = false;
    int slot = Place(*hash, k.c_str(), &found);
    if (!found) {
        const uint64_t need = k.size() + 1 + v.size() + 1;
        SzHash* before = *hash;
        // Room for both strings with their terminators: key "id" and value "7" need 3 + 2 = 5
        // bytes.
        if (!Grow(hash, need)) return -1;
        // Growth re-inserts keys at fresh positions, so the slot is recomputed; it is also retried
        // when no keyless slot was found before growing.
        if (*hash != before || slot < 0) slot = Place(*hash, k.c_str(), &found);
        if (slot < 0) {
            QLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
            return -1;
        }
        SzHash* h = *hash;
        Slot& s = Slots(h)[slot];
        s.key = StoreString(h, k.c_str(), k.size() + 1);
        s.value = StoreString(h, v.c_str(), v.size() + 1);
        h->count++;
        return slot;
    }
    char* old = Base(*hash) + Slots(*hash)[slot].value;
    // A value no longer than the old one overwrites it in place; the bytes after its new
    // terminator stay unused.
    if (v.size() <= strlen(old)) {
        memcpy(old, v.c_str(), v.size() + 1);
        return slot;
    }
    SzHash* before = *hash;
    if (!Grow(hash, v.size() + 1)) return -1;
    // Growth copied the key, so Place finds it again here.
    if (*hash != before) slot = Place(*hash, k.c_str(), &found);
    // The longer value is appended as a new string; the old bytes are abandoned until a later
    // growth drops them.
    Slots(*hash)[slot].value = StoreString(*hash, v.c_str(), v.size() + 1);
    return slot;
}

const char* QLIBCSzHashGetValue(const SzHash* hash, const char* key) {
    if (hash == nullptr || key == nullptr) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    const int slot = Lookup(hash, key);
    // The pointer leads into the block and becomes invalid at the next growth.
    return slot < 0 ? nullptr : Base(hash) + Slots(hash)[slot].value;
}

const char* QLIBCSzHashRemoveKey(SzHash* hash, const char* key) {
    if (hash == nullptr || key == nullptr) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    const int slot = Lookup(hash, key);
    if (slot < 0) return nullptr;
    Slot& s = Slots(hash)[slot];
    // Clearing only the key leaves a tombstone, so probes for keys stored past this slot keep
    // going. The value bytes stay, which keeps the returned value readable; `free` and `next` do
    // not change.
    s.key = 0;
    hash->count--;
    return Base(hash) + s.value;
}

int QLIBCSzHashEnumKey(const SzHash* hash, SzList** list) {
    if (hash == nullptr) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    int count = 0;
    for (uint32_t i = 0; i < hash->slots; ++i) {
        const Slot& s = Slots(hash)[i];
        if (s.key == 0) continue;
        // A null list only counts. A push failure returns -1 even when some keys were already
        // pushed.
        if (list != nullptr && QLIBCSzListPush(list, Base(hash) + s.key) < 0) return -1;
        ++count;
    }
    return count;
}

void QLIBCSzHashRemoveAll(SzHash* hash) {
    if (hash == nullptr) return;
    // Values are kept, so every previously used slot becomes a tombstone that later probes pass
    // over; the string area then restarts at its beginning.
    for (uint32_t i = 0; i < hash->slots; ++i) Slots(hash)[i].key = 0;
    hash->free = hash->capacity;
    hash->next = StringsStart(hash->slots);
    hash->count = 0;
}
