/*
 * Turns plain pass codes into the old scheme's stored forms for fixtures: OldCipher encrypts with
 * QORVStrEncrypt into a buffer of twice the input length plus 64 bytes, and OldStored wraps that
 * cipher text in one-line Base64 and frees the encoder's buffer.
 */
#include "tests/bench/old_pass_codes.h"

#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "sdk/appliance/encoding.h"
#include "sdk/appliance/pass_crypt.h"

namespace bench {

std::string OldCipher(const std::string& plain) {
    std::vector<char> out(plain.size() * 2 + 64);
    if (QORVStrEncrypt(plain.c_str(), out.data(), static_cast<int>(out.size())) <= 0)
        throw std::runtime_error("old-scheme encryption failed");
    return out.data();
}

std::string OldStored(const std::string& plain) {
    const std::string cipher = OldCipher(plain);
    char* text = SzBase64EncodeOneLine(cipher.data(), static_cast<int>(cipher.size()));
    if (text == nullptr) throw std::runtime_error("Base64 encoding failed");
    std::string stored = text;
    free(text);
    return stored;
}

}  // namespace bench
