// The single-block string hash: hash function and slot order, probing with
// tombstones, growth of slots and storage, value updates and enumeration.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/szhash.h"

namespace {

// Owns one hash block and frees it once; copies are deleted so two wrappers never free the same
// block, and calls that may move the block are given &p.
struct Hash {
    explicit Hash(int size = 512) : p(QLIBCSzHashAlloc(size)) {}
    ~Hash() { QLIBCSzHashFree(p); }
    Hash(const Hash&) = delete;
    Hash& operator=(const Hash&) = delete;
    SzHash* p;
};

// Lists the keys in the order EnumKey pushes them and checks that EnumKey reports one push per
// counted key; the list is passed by address because pushing may replace it.
std::vector<std::string> Keys(const SzHash* h) {
    SzList* l = QLIBCSzListAlloc(512);
    EXPECT_EQ(QLIBCSzHashEnumKey(h, &l), static_cast<int>(h->count));
    std::vector<std::string> out;
    for (uint32_t i = 0; i < l->count; ++i) out.emplace_back(QLIBCSzListGet(l, static_cast<int>(i)));
    QLIBCSzListFree(l);
    return out;
}

TEST(SzHash, NewHashLayout) {
    // Any requested size up to 512, negative or zero included, yields the same 512-byte layout,
    // with next sitting past 20 bytes plus 8 for each of the 31 slots.
    for (int asked : {-1, 0, 100, 512}) {
        Hash h(asked);
        ASSERT_NE(h.p, nullptr);
        EXPECT_EQ(h.p->capacity, 512u);
        EXPECT_EQ(h.p->free, 512u);
        EXPECT_EQ(h.p->slots, 31u);
        EXPECT_EQ(h.p->count, 0u);
        EXPECT_EQ(h.p->next, 20u + 31 * 8);
    }
    Hash big(4096);
    EXPECT_EQ(big.p->capacity, 4096u);
}

TEST(SzHash, KeysGoToTheSumOfTheirLittleEndianWordsModuloTheSlots) {
    struct Case {
        const char* key;
        uint32_t slot;
    };
    // Trace for "abcde": the first four bytes make the word 0x64636261, the leftover "e" adds
    // 0x65, and that sum modulo 31 is the slot; "" sums to zero.
    const Case cases[] = {
        {"a", 97 % 31},
        {"", 0},
        {"abcd", 0x64636261u % 31},
        {"abcde", (0x64636261u + 0x65u) % 31},
        {"\xff\xff\xff\xff\xff\xff\xff\xff", 0xFFFFFFFEu % 31},  // the sum wraps
        {"\x80", 0x80 % 31},                                      // bytes are unsigned
    };
    // Each case uses a fresh hash so no probing shifts the key off its home slot, which SetValue
    // returns.
    for (const Case& c : cases) {
        Hash h;
        EXPECT_EQ(QLIBCSzHashSetValue(&h.p, c.key, "v"), static_cast<int>(c.slot)) << c.key;
        EXPECT_STREQ(QLIBCSzHashGetValue(h.p, c.key), "v");
    }
}

TEST(SzHash, EnumerationFollowsSlotOrder) {
    Hash h;
    // "b" is 98 and 98 % 31 = 5; "a" is 97, giving slot 4, so insertion order differs from slot
    // order.
    EXPECT_EQ(QLIBCSzHashSetValue(&h.p, "b", "2"), 5);
    EXPECT_EQ(QLIBCSzHashSetValue(&h.p, "a", "1"), 4);
    EXPECT_EQ(QLIBCSzHashSetValue(&h.p, "abcd", "3"), static_cast<int>(0x64636261u % 31));
    EXPECT_EQ(Keys(h.p), (std::vector<std::string>{"a", "b", "abcd"}));
    // With no list, EnumKey only counts the keys.
    EXPECT_EQ(QLIBCSzHashEnumKey(h.p, nullptr), 3);

    Hash empty;
    EXPECT_EQ(QLIBCSzHashEnumKey(empty.p, nullptr), 0);
    EXPECT_EQ(QLIBCSzHashEnumKey(nullptr, nullptr), -1);
    SzList* none = nullptr;
    EXPECT_EQ(QLIBCSzHashEnumKey(h.p, &none), -1);  // a push onto no list fails
}

TEST(SzHash, ProbingPastTombstones) {
    // "a", "#" and "B" all start at slot 4.
    Hash h;
    // "#" is 35 and "B" is 66, and both are 4 modulo 31, so "#" is pushed on to slot 5.
    EXPECT_EQ(QLIBCSzHashSetValue(&h.p, "a", "1"), 4);
    EXPECT_EQ(QLIBCSzHashSetValue(&h.p, "#", "2"), 5);
    // Removal leaves a tombstone in slot 4 rather than an empty slot, so the lookup of "#" that
    // starts at 4 keeps probing to 5.
    EXPECT_STREQ(QLIBCSzHashRemoveKey(h.p, "a"), "1");
    EXPECT_EQ(h.p->count, 1u);
    EXPECT_EQ(QLIBCSzHashGetValue(h.p, "a"), nullptr);
    EXPECT_STREQ(QLIBCSzHashGetValue(h.p, "#"), "2");
    // Updating the partner finds it behind the tombstone instead of adding it twice.
    EXPECT_EQ(QLIBCSzHashSetValue(&h.p, "#", "3"), 5);
    EXPECT_EQ(h.p->count, 1u);
    // A new key takes the tombstone.
    EXPECT_EQ(QLIBCSzHashSetValue(&h.p, "B", "4"), 4);
    EXPECT_EQ(Keys(h.p), (std::vector<std::string>{"B", "#"}));
    EXPECT_EQ(QLIBCSzHashRemoveKey(h.p, "a"), nullptr);

    // Probing wraps past the last slot: "\x1e" starts at 30.
    EXPECT_EQ(QLIBCSzHashSetValue(&h.p, "\x1e", "x"), 30);
    EXPECT_EQ(QLIBCSzHashSetValue(&h.p, "=", "y"), 0);  // 61 % 31 = 30
    EXPECT_STREQ(QLIBCSzHashGetValue(h.p, "="), "y");
}

// The slot count stays 31 through 24 keys and becomes 119 exactly when the 25th key is set, while
// capacity stays at 512.
TEST(SzHash, TheTwentyFifthKeyGrowsTheSlots) {
    Hash h;
    std::map<std::string, std::string> model;
    for (int i = 0; i < 25; ++i) {
        const std::string key = "key" + std::to_string(i);
        const std::string value = "value" + std::to_string(i);
        ASSERT_GE(QLIBCSzHashSetValue(&h.p, key.c_str(), value.c_str()), 0);
        model[key] = value;
        EXPECT_EQ(h.p->slots, i < 24 ? 31u : 119u) << i;
    }
    EXPECT_EQ(h.p->count, 25u);
    EXPECT_EQ(h.p->capacity, 512u);  // room was not short
    for (const auto& [key, value] : model) EXPECT_EQ(QLIBCSzHashGetValue(h.p, key.c_str()), value);
    // The strings were repacked: the free bytes are the capacity minus their sizes.
    uint32_t used = 0;
    // Each entry stores key and value with one terminator each, hence the extra 2 bytes.
    for (const auto& [key, value] : model) used += key.size() + value.size() + 2;
    EXPECT_EQ(h.p->free, 512u - used);
    // After growth the strings sit packed right behind 20 bytes plus 8 for each of the 119 slots.
    EXPECT_EQ(h.p->next, 20u + 119 * 8 + used);
}

TEST(SzHash, StorageGrowsByTheRuleWhenShort) {
    Hash h;
    const std::string big(200, 'v');
    QLIBCSzHashSetValue(&h.p, "a", big.c_str());
    QLIBCSzHashSetValue(&h.p, "b", big.c_str());
    // "a" with 200 bytes of value costs 1 + 1 + 200 + 1 = 203 bytes, so two entries leave 512 -
    // 406 = 106 free.
    EXPECT_EQ(h.p->free, 512u - 2 * 203);
    // Short by 97 bytes: need + capacity + free slots * average entry size.
    QLIBCSzHashSetValue(&h.p, "c", big.c_str());
    EXPECT_EQ(h.p->slots, 31u);
    // "c" needs 203 bytes, 97 more than the 106 left; 29 is the slots still free before "c" is
    // added, and three keys stay within 31 slots.
    EXPECT_EQ(h.p->capacity, 203u + 512 + 29 * 256);
    EXPECT_EQ(h.p->free, h.p->capacity - 3 * 203);
    EXPECT_EQ(QLIBCSzHashGetValue(h.p, "a"), big);
    EXPECT_EQ(QLIBCSzHashGetValue(h.p, "c"), big);
}

TEST(SzHash, ShorterValuesReuseTheirBytesLongerOnesTakeNewStorage) {
    Hash h;
    QLIBCSzHashSetValue(&h.p, "k", "medium");
    const uint32_t free = h.p->free;
    // "k" is 107; "short" needs 6 bytes and fits in the 7 that "medium" held, so no storage is
    // taken.
    EXPECT_EQ(QLIBCSzHashSetValue(&h.p, "k", "short"), 107 % 31);
    EXPECT_EQ(h.p->free, free);
    // "much longer" needs 12 bytes and gets fresh storage; the 7 old bytes are not returned to
    // free.
    EXPECT_EQ(QLIBCSzHashSetValue(&h.p, "k", "much longer"), 107 % 31);
    EXPECT_EQ(h.p->free, free - 12);
    EXPECT_STREQ(QLIBCSzHashGetValue(h.p, "k"), "much longer");
    EXPECT_EQ(h.p->count, 1u);

    // A value that is another entry's value, across a growth of the block.
    const std::string big(450, 'z');
    QLIBCSzHashSetValue(&h.p, "big", big.c_str());
    // The value pointer points into the block that this call outgrows, so SetValue must read it
    // before the block moves.
    ASSERT_GE(QLIBCSzHashSetValue(&h.p, "k", QLIBCSzHashGetValue(h.p, "big")), 0);
    // The same in-block string serves as both key and value.
    ASSERT_GE(QLIBCSzHashSetValue(&h.p, QLIBCSzHashGetValue(h.p, "big"), QLIBCSzHashGetValue(h.p, "big")), 0);
    EXPECT_EQ(QLIBCSzHashGetValue(h.p, "k"), big);
    EXPECT_EQ(QLIBCSzHashGetValue(h.p, big.c_str()), big);
}

TEST(SzHash, RemoveAllEmptiesWithoutFreeing) {
    Hash h;
    for (const char* k : {"a", "b", "c"}) QLIBCSzHashSetValue(&h.p, k, k);
    SzHash* block = h.p;
    // The block is emptied in place: same address, all bytes free and next back to the initial
    // layout.
    QLIBCSzHashRemoveAll(h.p);
    EXPECT_EQ(h.p, block);
    EXPECT_EQ(h.p->count, 0u);
    EXPECT_EQ(h.p->free, h.p->capacity);
    EXPECT_EQ(h.p->next, 20u + 31 * 8);
    EXPECT_EQ(QLIBCSzHashGetValue(h.p, "a"), nullptr);
    EXPECT_EQ(Keys(h.p), std::vector<std::string>{});
    EXPECT_EQ(QLIBCSzHashSetValue(&h.p, "b", "again"), 5);
    EXPECT_STREQ(QLIBCSzHashGetValue(h.p, "b"), "again");
    QLIBCSzHashRemoveAll(nullptr);
}

TEST(SzHash, AbsentArgumentsFailWithoutAnErrorCode) {
    Hash h;
    SzHash* none = nullptr;
    QLIBCErrSet(0, nullptr, 0);
    // Each missing argument returns -1 and, unlike the list's Pop, leaves the error code at zero.
    EXPECT_EQ(QLIBCSzHashSetValue(nullptr, "k", "v"), -1);
    EXPECT_EQ(QLIBCSzHashSetValue(&none, "k", "v"), -1);
    EXPECT_EQ(QLIBCSzHashSetValue(&h.p, nullptr, "v"), -1);
    EXPECT_EQ(QLIBCSzHashSetValue(&h.p, "k", nullptr), -1);
    EXPECT_EQ(QLIBCErrGet(), 0);
    EXPECT_EQ(QLIBCSzHashGetValue(h.p, "k"), nullptr);
    EXPECT_EQ(QLIBCErrGet(), 0);  // a missing key is no error
    EXPECT_EQ(h.p->count, 0u);
    // Freeing no hash does nothing.
    QLIBCSzHashFree(nullptr);
}

}  // namespace
