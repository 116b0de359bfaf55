// MResult records. The record is a C layout shared with callers, so it lives
// in malloc'd memory that QLIBCMResultInit may move when it grows.
#include "core/mresult.h"

#include <cstdlib>

#include "core/errors.h"
#include "core/log.h"

namespace {

constexpr int32_t kHeaderBytes = 12;
constexpr int32_t kNewRecordBytes = 80;

}  // namespace

MResult* QLIBCMResultAlloc() {
    auto* p = static_cast<MResult*>(calloc(1, kNewRecordBytes));
    if (p == nullptr) {
        QLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    p->cbSize = kNewRecordBytes;
    return p;
}

void QLIBCMResultFree(MResult* pMResult) { free(pMResult); }

MResult* QLIBCMResultInit(MResult* pMResult, int32_t nItems, int32_t code) {
    QLIBC_CHECK_PTR(pMResult, nullptr);
    QLIBC_CHECK_ARG(0 <= nItems, nullptr);
    // The need counts 16 header bytes where the header has 12; the grown size
    // is that need rounded down to a multiple of 8, plus 8.
    const int64_t need = 16 + 4 * static_cast<int64_t>(nItems);
    if (pMResult->cbSize < need) {
        const int64_t grown = (need & ~int64_t{7}) + 8;
        if (grown > INT32_MAX) {
            QLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
            return nullptr;
        }
        auto* p = static_cast<MResult*>(realloc(pMResult, static_cast<size_t>(grown)));
        if (p == nullptr) {
            QLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
            return nullptr;
        }
        pMResult = p;
        pMResult->cbSize = static_cast<int32_t>(grown);
    }
    pMResult->blPluginFailed = 0;
    pMResult->nItems = nItems;
    for (int32_t i = 0; i < nItems; ++i) pMResult->codes[i] = code;
    static_assert(sizeof(MResult) == kHeaderBytes);
    return pMResult;
}

int32_t* QLIBCMResultCoreErrorsGet(MResult* pMResult) {
    QLIBC_CHECK_PTR(pMResult, nullptr);
    return pMResult->nItems == 0 ? nullptr : pMResult->codes;
}

int QLIBCMResultSetCoreError(MResult* pMResult, int32_t idx, int32_t code) {
    QLIBC_CHECK_PTR(pMResult, -1);
    QLIBC_CHECK_ARG(idx < pMResult->nItems, -1);
    // A negative index is no item either; it is refused the same way.
    QLIBC_CHECK_ARG(0 <= idx, -1);
    pMResult->codes[idx] = code;
    return 0;
}

int QLIBCMResultSetPluginError(MResult* pMResult) {
    QLIBC_CHECK_PTR(pMResult, -1);
    pMResult->blPluginFailed = 1;
    return 0;
}

int QLIBCMResultCoreSuccess(const MResult* pMResult) {
    QLIBC_CHECK_PTR(pMResult, 0);
    if (pMResult->nItems <= 0) return 0;
    for (int32_t i = 0; i < pMResult->nItems; ++i) {
        if (pMResult->codes[i] != 0) return 0;
    }
    return 1;
}

int QLIBCMResultPluginSuccess(const MResult* pMResult) {
    QLIBC_CHECK_PTR(pMResult, 0);
    return pMResult->blPluginFailed == 1 ? 0 : 1;
}
