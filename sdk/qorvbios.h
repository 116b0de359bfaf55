// The hardware driver's device "/dev/qorvbios": the capability query, the one
// request this program makes of the driver.
//
// The request is _IOWR('K', 0x17, 8 bytes): the argument carries the query
// code in, and the driver writes its answer into the second field. An answer
// above 0 means the capability is there; what the codes mean beyond that
// belongs to the driver (3: the model can switch itself on at set times).
#pragma once

#include <cstdint>

inline constexpr const char* QORV_BIOS_DEVICE = "/dev/qorvbios";
inline constexpr unsigned long QORV_BIOS_CAPABILITY_REQUEST = 0xc0084b17;

struct QORVBIOSCAPABILITY {
    int32_t code;    // the query, set by the caller
    int32_t answer;  // the driver's answer
};
static_assert(sizeof(QORVBIOSCAPABILITY) == 8, "the driver takes two 32-bit fields");

// Opens the device for reading and writing, issues the capability request
// with `pArg` and closes the device. 0 when the driver took the request; -1
// when the argument is absent, the device cannot be opened or the driver
// refused the request (errno tells which). Logs nothing.
int QORVBiosCapabilityRequest(QORVBIOSCAPABILITY* pArg);
