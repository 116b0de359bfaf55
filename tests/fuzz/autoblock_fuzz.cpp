// Blocked-address files of any content: the conversion to the new record
// layout keeps every whole record's value and address, ignores trailing
// bytes, and always writes terminated, zero-padded address fields.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "sdk/appliance/autoblock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string out = AutoBlockConvertToIPv6(std::span<const unsigned char>(data, size));
    const size_t n = size / AUTOBLOCK_OLD_RECORD_SIZE;
    if (out.size() != n * AUTOBLOCK_RECORD_SIZE) abort();
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* in = data + i * AUTOBLOCK_OLD_RECORD_SIZE;
        const char* rec = out.data() + i * AUTOBLOCK_RECORD_SIZE;
        if (memcmp(rec, in, 4) != 0) abort();
        const char* field = rec + 4;
        const size_t len = strnlen(field, AUTOBLOCK_ADDR_FIELD_SIZE);
        if (len == 0 || len >= AUTOBLOCK_ADDR_FIELD_SIZE) abort();
        for (size_t j = len; j < AUTOBLOCK_ADDR_FIELD_SIZE; ++j) {
            if (field[j] != '\0') abort();
        }
        in_addr back {};
        if (inet_pton(AF_INET, field, &back) != 1 || memcmp(&back.s_addr, in + 4, 4) != 0) abort();
    }
    return 0;
}
