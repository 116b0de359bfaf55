// MResult: the per-item outcome of an operation on many items, a caller-owned
// record of 32-bit fields: item count, record size in bytes, extension-failure
// flag, then one error code per item.
#pragma once

#include <cstdint>

struct MResult {
    int32_t nItems;
    int32_t cbSize;
    int32_t blPluginFailed;
    int32_t codes[];
};

MResult* QLIBCMResultAlloc();
void QLIBCMResultFree(MResult* pMResult);
MResult* QLIBCMResultInit(MResult* pMResult, int32_t nItems, int32_t code);
int32_t* QLIBCMResultCoreErrorsGet(MResult* pMResult);
int QLIBCMResultSetCoreError(MResult* pMResult, int32_t idx, int32_t code);
int QLIBCMResultSetPluginError(MResult* pMResult);
int QLIBCMResultCoreSuccess(const MResult* pMResult);
int QLIBCMResultPluginSuccess(const MResult* pMResult);
