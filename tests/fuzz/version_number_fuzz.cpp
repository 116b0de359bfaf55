// Numbers of the version files: any text converts as the C library's base-10
// conversion does, held at the limits of 64 and 32 bits.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "updater/driver/version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    errno = 0;
    const long long expected = strtoll(text.c_str(), nullptr, 10);
    if (UPDTVersionToInt64(text.c_str()) != expected) abort();
    const long long clamped = expected > INT32_MAX ? INT32_MAX : expected < INT32_MIN ? INT32_MIN : expected;
    if (UPDTVersionToInt32(text.c_str()) != clamped) abort();
    return 0;
}
