// SzHash: a table from string keys to string values kept in one growable
// block: this header, the slot array (pairs of 32-bit key and value offsets,
// 0 meaning absent) and the strings, stored upward after the slots. Keys are
// placed by open addressing with linear probing; the slot order is the order
// in which keys are enumerated and written out.
#pragma once

#include <cstdint>

#include "core/szlist.h"

struct SzHash {
    uint32_t capacity;  // bytes of string storage
    uint32_t free;      // bytes of string storage still free
    uint32_t slots;     // number of slots
    uint32_t count;     // number of keys
    uint32_t next;      // offset where the next string is stored
};

// A new hash of 31 slots and `size` bytes of string storage (at least 512).
SzHash* QLIBCSzHashAlloc(int size);
void QLIBCSzHashFree(SzHash* hash);
// Returns the slot index used, or -1.
int QLIBCSzHashSetValue(SzHash** hash, const char* key, const char* value);
// The value of `key`, or absent.
const char* QLIBCSzHashGetValue(const SzHash* hash, const char* key);
// The removed value stays readable until the hash changes again.
const char* QLIBCSzHashRemoveKey(SzHash* hash, const char* key);
// The number of keys; with a list, each key is pushed onto it in slot order.
int QLIBCSzHashEnumKey(const SzHash* hash, SzList** list);
void QLIBCSzHashRemoveAll(SzHash* hash);
