// The single-block string list: layout and byte counts, holes, growth, sorted
// insertion, find, sort, union and aliasing of arguments with entries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/errors.h"
#include "core/szlist.h"

namespace {

// Owns a list; functions that may move it take &p.
struct List {
    explicit List(int size = 512) : p(QLIBCSzListAlloc(size)) {}
    ~List() { QLIBCSzListFree(p); }
    List(const List&) = delete;
    List& operator=(const List&) = delete;
    SzList* p;
};

// Reads every index below count, so holes come back as "".
std::vector<std::string> Contents(const SzList* l) {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < l->count; ++i) out.emplace_back(QLIBCSzListGet(l, static_cast<int>(i)));
    return out;
}

using Strings = std::vector<std::string>;

// The bytes between the offset array and the lowest string are exactly `free`.
void ExpectConsistent(const SzList* l) {
    // A 24-byte header and one 4-byte offset per index sit below the free gap, and top is the
    // lowest string's offset.
    EXPECT_EQ(l->free, l->top - 24 - 4 * l->count);
}

TEST(SzList, NewListLayout) {
    struct Case {
        int asked;
        uint32_t size;
    };
    // Sizes below 512 are raised to 512, while 1000 is kept exactly, not rounded to a power of
    // two.
    for (const Case& c : {Case{-5, 512}, Case{0, 512}, Case{100, 512}, Case{512, 512}, Case{1000, 1000}}) {
        List l(c.asked);
        ASSERT_NE(l.p, nullptr);
        EXPECT_EQ(l.p->size, c.size) << c.asked;
        EXPECT_EQ(l.p->count, 0u);
        EXPECT_EQ(l.p->free, c.size - 24);
        EXPECT_EQ(l.p->order, 0u);
        EXPECT_EQ(l.p->top, c.size);
        // empty names the block's last byte, which is zero.
        EXPECT_EQ(l.p->empty, c.size - 1);
        EXPECT_EQ(reinterpret_cast<const char*>(l.p)[c.size - 1], '\0');
    }
}

TEST(SzList, PushAndInsertPastTheEndLeaveHolesThatFindSkips) {
    List l;
    EXPECT_EQ(QLIBCSzListPush(&l.p, "one"), 0);
    EXPECT_EQ(QLIBCSzListPush(&l.p, "two"), 1);
    EXPECT_EQ(QLIBCSzListPush(&l.p, ""), 2);
    // 488 is 512 minus the header; the strings "one", "two" and "" cost 4, 4 and 1 bytes.
    EXPECT_EQ(l.p->free, 488u - 3 * 4 - (4 + 4 + 1));

    // Inserting at 5 with count 3 fills indices 3 and 4 with holes, and 5 is returned.
    EXPECT_EQ(QLIBCSzListInsert(&l.p, 5, "five"), 5);
    EXPECT_EQ(l.p->count, 6u);
    EXPECT_EQ(Contents(l.p), (Strings{"one", "two", "", "", "", "five"}));
    // The string plus one offset for the entry and each hole before it.
    EXPECT_EQ(l.p->free, 488u - 3 * 4 - 9 - (5 + 3 * 4));
    ExpectConsistent(l.p);

    // The stored "" is an entry; the holes after it are not.
    EXPECT_EQ(QLIBCSzListFind(l.p, ""), 2);
    // After removal the two holes move down to 2 and 3, so "five" moves from 5 to 4.
    QLIBCSzListRemove(l.p, 2);
    EXPECT_EQ(QLIBCSzListFind(l.p, ""), -1);
    EXPECT_EQ(QLIBCSzListFind(l.p, "five"), 4);
    // Setting a hole makes it an entry, even to "".
    EXPECT_EQ(QLIBCSzListSet(&l.p, 3, ""), 3);
    EXPECT_EQ(QLIBCSzListFind(l.p, ""), 3);
    ExpectConsistent(l.p);

    // A "" stored first lands on the block's last byte and is still no hole.
    List first;
    QLIBCSzListPush(&first.p, "");
    EXPECT_EQ(QLIBCSzListFind(first.p, ""), 0);
    // Sorting drops holes; count 1 shows the stored "" was kept as an entry.
    QLIBCSzListSort(first.p, QLIBC_SZLIST_SORTED);
    EXPECT_EQ(first.p->count, 1u);
}

TEST(SzList, GrowsByDoublingWhenFull) {
    List l;
    const std::string s = "0123456789";  // 11 bytes + a 4-byte offset
    // Each push costs 15 bytes, so 32 pushes use 480 of the 488 bytes after the header, leaving 8.
    for (int i = 0; i < 32; ++i) ASSERT_EQ(QLIBCSzListPush(&l.p, s.c_str()), i);
    EXPECT_EQ(l.p->size, 512u);
    EXPECT_EQ(l.p->free, 8u);
    // "x" needs 2 bytes plus offsets for 32, 33 and 34, that is 14 bytes, more than the 8 left, so
    // the size doubles to 1024.
    ASSERT_EQ(QLIBCSzListInsert(&l.p, 34, "x"), 34);  // needs 2 + 3 offsets
    EXPECT_EQ(l.p->size, 1024u);
    EXPECT_EQ(l.p->count, 35u);
    EXPECT_EQ(l.p->free, 1024u - 24 - 35 * 4 - 32 * 11 - 2);
    EXPECT_STREQ(QLIBCSzListGet(l.p, 33), "");
    for (int i = 0; i < 32; ++i) EXPECT_EQ(QLIBCSzListGet(l.p, i), s);
    EXPECT_STREQ(QLIBCSzListGet(l.p, 34), "x");
    ExpectConsistent(l.p);
}

TEST(SzList, RemovingGivesBackOnlyTheOffset) {
    List l;
    for (const char* s : {"a", "bb", "ccc"}) QLIBCSzListPush(&l.p, s);
    const uint32_t free = l.p->free;
    EXPECT_STREQ(QLIBCSzListShift(l.p), "a");
    EXPECT_STREQ(QLIBCSzListPop(l.p), "ccc");
    // Shift and Pop give back 4 bytes of offset each; the strings' bytes stay used.
    EXPECT_EQ(l.p->free, free + 8);
    EXPECT_EQ(Contents(l.p), (Strings{"bb"}));
    EXPECT_STREQ(QLIBCSzListRemove(l.p, 0), "bb");

    QLIBCErrSet(0, nullptr, 0);
    // Popping an empty list returns null and sets ERR_BAD_PARAMETERS.
    EXPECT_EQ(QLIBCSzListPop(l.p), nullptr);
    EXPECT_EQ(QLIBCErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(QLIBCSzListGet(l.p, 0), nullptr);
    EXPECT_EQ(QLIBCSzListRemove(nullptr, 0), nullptr);
    QLIBCSzListFree(nullptr);
    QLIBCSzListClear(nullptr);
}

TEST(SzList, BadArgumentsAreRefused) {
    List l;
    QLIBCSzListPush(&l.p, "a");
    SzList* none = nullptr;
    struct Case {
        const char* what;
        int result;
    };
    // The calls run in order while the array is built, and each returns -1; Set refuses index 1
    // with count 1 though Insert would accept an index past the end.
    const Case cases[] = {
        {"insert into no list", QLIBCSzListInsert(&none, 0, "x")},
        {"insert without reference", QLIBCSzListInsert(nullptr, 0, "x")},
        {"insert no string", QLIBCSzListInsert(&l.p, 0, nullptr)},
        {"insert negative index", QLIBCSzListInsert(&l.p, -1, "x")},
        {"set past the end", QLIBCSzListSet(&l.p, 1, "x")},
        {"set negative", QLIBCSzListSet(&l.p, -1, "x")},
        {"find no string", QLIBCSzListFind(l.p, nullptr)},
        {"find no list", QLIBCSzListFind(nullptr, "a")},
    };
    for (const Case& c : cases) EXPECT_EQ(c.result, -1) << c.what;
    EXPECT_EQ(Contents(l.p), (Strings{"a"}));
}

TEST(SzList, SortedInsertIgnoresTheIndexAndPutsEqualsInFront) {
    List l;
    QLIBCSzListSort(l.p, QLIBC_SZLIST_SORTED);
    // In a sorted list the index is ignored and the return is the position the string was sorted
    // into.
    EXPECT_EQ(QLIBCSzListInsert(&l.p, 7, "b"), 0);
    EXPECT_EQ(QLIBCSzListInsert(&l.p, 7, "a"), 0);
    EXPECT_EQ(QLIBCSzListPush(&l.p, "c"), 2);
    EXPECT_EQ(Contents(l.p), (Strings{"a", "b", "c"}));

    const char* firstB = QLIBCSzListGet(l.p, 1);
    // An equal string goes in front of its equals: the new "b" takes index 1 and the old one moves
    // to 2.
    EXPECT_EQ(QLIBCSzListUnshift(&l.p, "b"), 1);
    EXPECT_EQ(QLIBCSzListGet(l.p, 2), firstB);  // the old b moved behind
    EXPECT_EQ(Contents(l.p), (Strings{"a", "b", "b", "c"}));
    EXPECT_EQ(QLIBCSzListFind(l.p, "c"), 3);
    EXPECT_EQ(QLIBCSzListFind(l.p, "bb"), -1);
}

TEST(SzList, FindAndCaseFindRefuseTheOtherOrder) {
    struct Case {
        int order;
        int find;
        int caseFind;
    };
    const Case cases[] = {
        {QLIBC_SZLIST_UNSORTED, 1, 0},
        {QLIBC_SZLIST_SORTED, 0, -1},
        {QLIBC_SZLIST_SORTED_CASE, -1, 0},
    };
    for (const Case& c : cases) {
        List l;
        QLIBCSzListPush(&l.p, "Straße");
        QLIBCSzListPush(&l.p, "STRASSE");
        // For sorted orders "Straße" is removed so the single "STRASSE" trivially satisfies the
        // order before Sort sets it.
        if (c.order != 0) {
            QLIBCSzListRemove(l.p, 0);  // one entry: any order holds
            QLIBCSzListSort(l.p, c.order);
        }
        QLIBCErrSet(0, nullptr, 0);
        // The find that does not match the list's sort order returns -1 and sets
        // ERR_BAD_PARAMETERS.
        EXPECT_EQ(QLIBCSzListFind(l.p, "STRASSE"), c.find) << c.order;
        EXPECT_EQ(QLIBCSzListCaseFind(l.p, "strasse"), c.caseFind) << c.order;
        EXPECT_EQ(QLIBCErrGet(), c.order == 0 ? 0 : ERR_BAD_PARAMETERS) << c.order;
    }
}

TEST(SzList, SortRemovesHolesAndSortsOnlyWhenTheOrderChanges) {
    List l;
    for (const char* s : {"cherry", "Banana", "apple"}) QLIBCSzListPush(&l.p, s);
    QLIBCSzListInsert(&l.p, 5, "Date");
    // Byte order puts capitals first; the holes at 3 and 4 are dropped, so only four offsets stay
    // charged.
    QLIBCSzListSort(l.p, QLIBC_SZLIST_SORTED);
    EXPECT_EQ(Contents(l.p), (Strings{"Banana", "Date", "apple", "cherry"}));
    // The strings cost 7, 7, 6 and 5 bytes with terminators.
    EXPECT_EQ(l.p->free, 488u - 4 * 4 - (7 + 7 + 6 + 5));
    ExpectConsistent(l.p);

    QLIBCSzListSort(l.p, QLIBC_SZLIST_SORTED_CASE);
    // Case-insensitive sorting is stored as order 0x10.
    EXPECT_EQ(l.p->order, 0x10u);
    EXPECT_EQ(Contents(l.p), (Strings{"apple", "Banana", "cherry", "Date"}));
    EXPECT_EQ(QLIBCSzListCaseFind(l.p, "DATE"), 3);
    // Index 0 is ignored; ignoring case "BLUEBERRY" falls between "Banana" and "cherry".
    EXPECT_EQ(QLIBCSzListInsert(&l.p, 0, "BLUEBERRY"), 2);

    // Back to unsorted: the order is kept, nothing moves.
    QLIBCSzListSort(l.p, QLIBC_SZLIST_UNSORTED);
    // With the list unsorted, push appends at the end whatever the contents.
    EXPECT_EQ(QLIBCSzListPush(&l.p, "aardvark"), 5);
    // Sorting no list returns 0.
    EXPECT_EQ(QLIBCSzListSort(nullptr, 1), 0);
}

TEST(SzList, SetReusesRoomForShorterStringsAndResortsSortedLists) {
    List l;
    for (const char* s : {"alpha", "beta", "gamma"}) QLIBCSzListPush(&l.p, s);
    const uint32_t free = l.p->free;
    // "bet" fits in the 5 bytes "beta" held, so free stays the same.
    EXPECT_EQ(QLIBCSzListSet(&l.p, 1, "bet"), 1);
    EXPECT_EQ(l.p->free, free);
    // "betamax" needs 8 new bytes; the old bytes stay used.
    EXPECT_EQ(QLIBCSzListSet(&l.p, 1, "betamax"), 1);
    EXPECT_EQ(l.p->free, free - 8);
    EXPECT_EQ(Contents(l.p), (Strings{"alpha", "betamax", "gamma"}));
    ExpectConsistent(l.p);

    QLIBCSzListSort(l.p, QLIBC_SZLIST_SORTED);
    // In a sorted list Set re-sorts and returns the entry's new index.
    EXPECT_EQ(QLIBCSzListSet(&l.p, 0, "zulu"), 2);
    EXPECT_EQ(Contents(l.p), (Strings{"betamax", "gamma", "zulu"}));
}

TEST(SzList, ArgumentsThatAreEntriesSurviveGrowth) {
    List l;
    const std::string big(400, 'x');
    // The 400-character string costs 401 bytes, so after "short" only 512 - 24 - 8 - 407 = 73
    // bytes remain.
    QLIBCSzListPush(&l.p, big.c_str());
    QLIBCSzListPush(&l.p, "short");
    // Each call outgrows the block while reading its string from that block.
    ASSERT_EQ(QLIBCSzListSet(&l.p, 1, QLIBCSzListGet(l.p, 0)), 1);
    EXPECT_EQ(l.p->size, 1024u);
    // Used bytes are then 24 + 8 + 401 + 6 + 401 = 840; another 405 exceed 1024, so the list
    // doubles to 2048.
    ASSERT_EQ(QLIBCSzListPush(&l.p, QLIBCSzListGet(l.p, 0)), 2);
    EXPECT_EQ(l.p->size, 2048u);
    EXPECT_EQ(Contents(l.p), (Strings{big, big, big}));

    QLIBCSzListPush(&l.p, big.c_str());
    // With the list as its own other and mode 0, nothing is new to add and the four entries stay.
    ASSERT_NE(QLIBCSzListOr(&l.p, l.p, 0), nullptr);
    EXPECT_EQ(Contents(l.p), (Strings{big, big, big, big}));
}

struct OrCase {
    const char* name;
    int firstOrder;
    Strings first;  // "-" marks a hole
    int otherOrder;
    Strings other;
    Strings expected;
};

// Each item is inserted at its own index, so a skipped "-" becomes a hole; sorting to order 0
// leaves holes in place, while sorted orders drop them.
SzList* Build(int order, const Strings& items) {
    SzList* l = QLIBCSzListAlloc(512);
    for (size_t i = 0; i < items.size(); ++i) {
        if (items[i] != "-") QLIBCSzListInsert(&l, static_cast<int>(i), items[i].c_str());
    }
    QLIBCSzListSort(l, order);
    return l;
}

TEST(SzList, UnionInPlaceAndIntoANewList) {
    // Unsorted union drops the first list's holes but keeps its duplicates, and adds each of the
    // other's strings once if absent; sorted union collapses duplicates.
    const OrCase cases[] = {
        {"unsorted", 0, {"a", "-", "b", "a"}, 0, {"c", "-", "b", "c", "d"}, {"a", "b", "a", "c", "d"}},
        {"unsorted with a sorted other", 0, {"z", "a"}, 1, {"a", "b"}, {"z", "a", "b"}},
        {"sorted", 1, {"d", "b", "b"}, 1, {"c", "a", "d"}, {"a", "b", "c", "d"}},
        {"sorted with an unsorted other", 1, {"b"}, 0, {"c", "-", "a", "c"}, {"a", "b", "c"}},
        {"case-sorted keeps the first list's spelling", 0x10, {"Apple", "cherry"}, 0,
         {"APPLE", "banana", "Cherry"}, {"Apple", "banana", "cherry"}},
    };
    for (const OrCase& c : cases) {
        // New-list mode leaves the input alone (holes included).
        SzList* first = Build(c.firstOrder, c.first);
        SzList* other = Build(c.otherOrder, c.other);
        const Strings before = Contents(first);
        // QLIBC_SZLIST_OR_NEW builds a separate list with the first list's order and leaves the
        // first list unchanged.
        SzList* made = QLIBCSzListOr(&first, other, QLIBC_SZLIST_OR_NEW);
        ASSERT_NE(made, nullptr) << c.name;
        EXPECT_EQ(Contents(made), c.expected) << c.name;
        EXPECT_EQ(made->order, static_cast<uint32_t>(c.firstOrder)) << c.name;
        EXPECT_EQ(Contents(first), before) << c.name;

        // Mode 0 merges into first and returns it; it is passed by address because the block may
        // move.
        SzList* result = QLIBCSzListOr(&first, other, 0);
        EXPECT_EQ(result, first) << c.name;
        EXPECT_EQ(Contents(first), c.expected) << c.name;
        ExpectConsistent(first);
        QLIBCSzListFree(made);
        QLIBCSzListFree(first);
        QLIBCSzListFree(other);
    }
}

TEST(SzList, UnionOfDifferentSortOrdersIsRefused) {
    SzList* first = Build(1, {"a"});
    SzList* other = Build(0x10, {"b"});
    QLIBCErrSet(0, nullptr, 0);
    // Unsorted may join a sorted list, but sorted and case-sorted lists are refused with
    // ERR_BAD_PARAMETERS and the first list is left as it was.
    EXPECT_EQ(QLIBCSzListOr(&first, other, 0), nullptr);
    EXPECT_EQ(QLIBCErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(Contents(first), (Strings{"a"}));
    QLIBCSzListFree(first);
    QLIBCSzListFree(other);
}

TEST(SzList, ExpandKeepsHolesAndRecountsFreeBytes) {
    List l;
    QLIBCSzListPush(&l.p, "abc");
    QLIBCSzListPush(&l.p, "gone");
    QLIBCSzListInsert(&l.p, 3, "d");
    // Removing "gone" leaves {"abc", hole, "d"}.
    QLIBCSzListRemove(l.p, 1);  // its bytes are reclaimed by the copy
    SzList* bigger = QLIBCSzListExpand(l.p);
    ASSERT_NE(bigger, nullptr);
    l.p = bigger;
    EXPECT_EQ(l.p->size, 1024u);
    EXPECT_EQ(Contents(l.p), (Strings{"abc", "", "d"}));
    // Only live strings are copied: "abc" is 4 bytes and "d" 2, and the hole still costs an offset
    // but is still no entry for Find.
    EXPECT_EQ(l.p->free, 1024u - 24 - 3 * 4 - 4 - 2);
    EXPECT_EQ(QLIBCSzListFind(l.p, ""), -1);

    QLIBCSzListClear(l.p);
    EXPECT_EQ(l.p->count, 0u);
    // Clear keeps the 1024-byte size: 1000 is all but the 24-byte header.
    EXPECT_EQ(l.p->free, 1000u);
    EXPECT_EQ(l.p->top, 1024u);
}

}  // namespace
