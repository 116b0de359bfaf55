// Base64 encoding and strict decoding through libcrypto.
#include "sdk/appliance/encoding.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/errors.h"

namespace {

// Only the standard alphabet is accepted; '=' is not part of it, so the decoder strips and counts
// padding first and every character left must pass here.
bool IsAlphabet(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Length of the one-line form of `n` bytes, without the terminator.
size_t EncodedLength(size_t n) { return (n + 2) / 3 * 4; }

// The buffer is EncodedLength(n) + 1 because EVP_EncodeBlock writes four characters per started
// group of three bytes and then a zero byte. For example, n = 4 gives 8 characters and 9 bytes.
char* EncodeOneLine(const unsigned char* data, size_t n) {
    auto* out = static_cast<char*>(malloc(EncodedLength(n) + 1));
    if (out == nullptr) {
        QLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), data, static_cast<int>(n));
    return out;
}

// Rejects a negative length, absent data with a positive length, and more than 2^28 bytes. The cap
// keeps every derived length well inside an int.
bool BadInput(const void* data, int n) { return n < 0 || (n > 0 && data == nullptr) || n > (1 << 28); }

}  // namespace

char* QORVEncodingBase64Decode(const char* szText, int* pcbOut) {
    if (szText == nullptr) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    const std::string_view text(szText);
    size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    const std::string_view body = text.substr(0, text.size() - pad);
    bool valid = !text.empty() && text.size() % 4 == 0 && text.size() <= (1U << 28);
    for (const char c : body) valid = valid && IsAlphabet(c);
    if (!valid) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    // Each group of four characters gives at most three bytes; the extra byte holds the
    // terminator.
    auto* out = static_cast<unsigned char*>(malloc(text.size() / 4 * 3 + 1));
    if (out == nullptr) {
        QLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    // EVP_DecodeBlock counts the padded positions as output bytes, so `pad` is subtracted below.
    // For example, "QQ==" returns 3 with pad 2, leaving n = 1.
    const int decoded = EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(szText),
                                        static_cast<int>(text.size()));
    if (decoded < 0 || static_cast<size_t>(decoded) < pad) {
        free(out);
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    const size_t n = static_cast<size_t>(decoded) - pad;
    out[n] = '\0';
    // Only the canonical text of these bytes counts as their Base64 form.
    char* again = EncodeOneLine(out, n);
    // Re-encoding rejects nonzero unused bits. "QR==" decodes to the same byte 0x41 as "QQ==", but
    // re-encodes as "QQ==", so it fails the comparison.
    if (again == nullptr || text != again) {
        free(again);
        free(out);
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    free(again);
    if (pcbOut != nullptr) *pcbOut = static_cast<int>(n);
    return reinterpret_cast<char*>(out);
}

char* SzBase64EncodeOneLine(const void* pData, int cbData) {
    if (BadInput(pData, cbData)) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    return EncodeOneLine(static_cast<const unsigned char*>(pData), static_cast<size_t>(cbData));
}

char* SzBase64Encode(const void* pData, int cbData) {
    if (BadInput(pData, cbData)) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    const size_t n = static_cast<size_t>(cbData);
    // No bytes go through EncodeOneLine, which writes only the terminator, giving the empty text.
    if (n == 0) return EncodeOneLine(nullptr, 0);
    // Every 48 bytes make a line of 64 characters and its "\n".
    auto* out = static_cast<unsigned char*>(malloc(EncodedLength(n) + n / 48 + 2));
    EVP_ENCODE_CTX* ctx = EVP_ENCODE_CTX_new();
    if (out == nullptr || ctx == nullptr) {
        free(out);
        EVP_ENCODE_CTX_free(ctx);
        QLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    int written = 0;
    int last = 0;
    EVP_EncodeInit(ctx);
    if (EVP_EncodeUpdate(ctx, out, &written, static_cast<const unsigned char*>(pData), cbData) != 1) {
        free(out);
        EVP_ENCODE_CTX_free(ctx);
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    // Flushes the buffered partial line together with its newline; `last` is its length.
    EVP_EncodeFinal(ctx, out + written, &last);
    EVP_ENCODE_CTX_free(ctx);
    out[written + last] = '\0';
    return reinterpret_cast<char*>(out);
}
