// SzList: an indexed list of strings kept in one growable block. The block
// holds this header, an array of 32-bit entry offsets growing upward after it,
// and the entry strings stored from the end of the block downward. Offsets are
// counted from the start of the block, so the block can be copied or moved as
// a whole. Functions that may grow the list take it by reference and store the
// new block there.
#pragma once

#include <cstdint>

struct SzList {
    uint32_t size;   // bytes of the whole block
    uint32_t count;  // number of entries
    uint32_t free;   // bytes free between the offset array and the lowest string
    uint32_t order;  // QLIBC_SZLIST_UNSORTED, _SORTED or _SORTED_CASE
    uint32_t top;    // offset of the lowest stored string (size when empty)
    uint32_t empty;  // offset of the block's empty string (its last byte)
};

// Orders of a list.
inline constexpr int QLIBC_SZLIST_UNSORTED = 0;
inline constexpr int QLIBC_SZLIST_SORTED = 0x1;        // exact byte comparison
inline constexpr int QLIBC_SZLIST_SORTED_CASE = 0x10;  // UTF-8, case ignored
// QLIBCSzListOr: build the union in a new list, leaving the input list alone.
inline constexpr int QLIBC_SZLIST_OR_NEW = 0x1000;

// A new empty list of `size` bytes (at least 512), or absent.
SzList* QLIBCSzListAlloc(int size);
void QLIBCSzListFree(SzList* list);
void QLIBCSzListClear(SzList* list);
// The entry at `index` ("" for a hole), or absent when out of range.
const char* QLIBCSzListGet(const SzList* list, int index);
// Stores a copy of `str` at `index` (sorted lists choose the index); indexes
// past the end are reached through holes. Returns the index used, or -1.
int QLIBCSzListInsert(SzList** list, int index, const char* str);
int QLIBCSzListPush(SzList** list, const char* str);
int QLIBCSzListUnshift(SzList** list, const char* str);
// The removed entry stays readable until the list changes again.
const char* QLIBCSzListRemove(SzList* list, int index);
const char* QLIBCSzListPop(SzList* list);
const char* QLIBCSzListShift(SzList* list);
// Replaces the entry at `index`; returns its index afterwards, or -1.
int QLIBCSzListSet(SzList** list, int index, const char* str);
// Index of `str` (exact comparison), or -1. Refused on case-sorted lists.
int QLIBCSzListFind(const SzList* list, const char* str);
// Index of `str` ignoring case (UTF-8), or -1. Refused on exact-sorted lists.
int QLIBCSzListCaseFind(const SzList* list, const char* str);
int QLIBCSzListSort(SzList* list, int order);
// Union of `*list` and `other`; see QLIBC_SZLIST_OR_NEW.
SzList* QLIBCSzListOr(SzList** list, const SzList* other, int flags);
// A copy of the list in a block twice the size; the old block is freed.
SzList* QLIBCSzListExpand(SzList* list);
