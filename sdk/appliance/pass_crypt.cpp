// The pass-code cipher of the appliance: the old fixed-key scheme and the new
// authenticated scheme with its per-appliance key file, through libcrypto.
#include "sdk/appliance/pass_crypt.h"

// The block cipher and its modes are used directly: the high-level interface
// (and its random generator) loads the library's whole algorithm provider on
// first use, more memory than the rest of the program. Their deprecation
// notices are silenced for this file only.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <fcntl.h>
#include <openssl/aes.h>
#include <openssl/crypto.h>
#include <openssl/modes.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/fileops.h"
#include "core/handles.h"
#include "core/log.h"
#include "sdk/appliance/encoding.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The block functions in the shape the modes call them.
void EncryptBlock(const unsigned char in[16], unsigned char out[16], const void* key) {
    // Adapts AES_encrypt to the block-function shape the libcrypto modes call, casting the opaque
    // key back to the schedule. GCM also uses this one for decryption, because its counter mode
    // only ever encrypts blocks.
    AES_encrypt(in, out, static_cast<const AES_KEY*>(key));
}
void DecryptBlock(const unsigned char in[16], unsigned char out[16], const void* key) {
    // Only the CBC decryption of the old scheme uses this.
    AES_decrypt(in, out, static_cast<const AES_KEY*>(key));
}

// An AES key schedule, wiped when it goes.
struct KeySchedule {
    AES_KEY key{};
    // Wipes the expanded round keys on every way out of the function that owns the schedule, early
    // failures included.
    ~KeySchedule() { OPENSSL_cleanse(&key, sizeof key); }
};

struct GcmFreer {
    void operator()(GCM128_CONTEXT* c) const { CRYPTO_gcm128_release(c); }
};
using GcmPtr = std::unique_ptr<GCM128_CONTEXT, GcmFreer>;

// Fills `out` from the kernel's random source.
bool RandomBytes(unsigned char* out, size_t n) {
    // getrandom may return fewer bytes than asked or be interrupted: EINTR retries, a short read
    // advances, and any other error or a zero return gives false.
    while (n > 0) {
        const ssize_t got = getrandom(out, n, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        out += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

struct MallocFreer {
    void operator()(char* p) const { free(p); }
};
using MallocPtr = std::unique_ptr<char, MallocFreer>;

// The old builds' key and initial vector.
constexpr std::array<unsigned char, 16> kOldKey = {0x51, 0x6f, 0x72, 0x76, 0x50, 0x61, 0x73, 0x73,
                                                   0x43, 0x6f, 0x64, 0x65, 0x4b, 0x65, 0x79, 0x31};
constexpr std::array<unsigned char, 16> kOldIv = {0x9a, 0x3c, 0x51, 0x07, 0xe2, 0x48, 0xb6, 0x1d,
                                                  0x70, 0xc4, 0x2f, 0x85, 0x13, 0xde, 0x6b, 0xa9};

// Body layout of the new scheme: a 12-byte nonce, then the cipher text, then a 16-byte tag, so a
// body under 28 bytes cannot hold a value.
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr const char* kKeyDir = "/usr/qorv/etc/private";

using Key = std::array<unsigned char, kKeySize>;

// The old cipher over `in`; false with ERR_BAD_PARAMETERS when decryption
// finds no valid padding.
bool OldCipher(bool encrypt, const Bytes& in, Bytes& out) {
    constexpr size_t kBlock = 16;
    KeySchedule schedule;
    // The CBC functions overwrite the vector buffer as they chain, so each call works on a fresh
    // copy and the constant stays unchanged.
    std::array<unsigned char, kBlock> iv = kOldIv;
    if (encrypt) {
        // PKCS#7 padding: 1 to 16 bytes, each the count.
        Bytes padded = in;
        // Padding rounds up to the next whole block and always adds at least one byte: 5 bytes
        // become 16 with pad value 11, and 16 bytes become 32 with pad value 16.
        padded.resize(in.size() / kBlock * kBlock + kBlock, static_cast<unsigned char>(kBlock - in.size() % kBlock));
        out.assign(padded.size(), 0);
        AES_set_encrypt_key(kOldKey.data(), 128, &schedule.key);
        CRYPTO_cbc128_encrypt(padded.data(), out.data(), padded.size(), &schedule.key, iv.data(), EncryptBlock);
        return true;
    }
    out.assign(in.size(), 0);
    // Cipher text must be a non-empty whole number of blocks. The last plain byte gives the pad
    // count, which must be 1 to 16 with every pad byte equal to it; for example, a last byte of 3
    // needs the last three bytes all 3, and then those three are cut.
    if (!in.empty() && in.size() % kBlock == 0) {
        AES_set_decrypt_key(kOldKey.data(), 128, &schedule.key);
        CRYPTO_cbc128_decrypt(in.data(), out.data(), in.size(), &schedule.key, iv.data(), DecryptBlock);
        const size_t pad = out.back();
        if (pad >= 1 && pad <= kBlock &&
            std::all_of(out.end() - static_cast<long>(pad), out.end(), [pad](unsigned char c) { return c == pad; })) {
            out.resize(out.size() - pad);
            return true;
        }
    }
    QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
    return false;
}

bool BadBuffer(const char* in, int cbIn, const char* out, int cbOut) {
    // cbOut needs room for at least the terminator, and cbIn is capped at 1 << 24 so the doubled
    // hex size and the padding stay within int.
    if (in == nullptr || cbIn < 0 || out == nullptr || cbOut <= 0 || cbIn > (1 << 24)) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return true;
    }
    return false;
}

// Copies `bytes` and a terminator into `out`: the length, or -1.
int CopyOut(const std::string& bytes, char* out, int cbOut) {
    // A 5-byte text needs cbOut of at least 6 and returns 5.
    if (bytes.size() + 1 > static_cast<size_t>(cbOut)) {
        QLIBC_ERR_SET(ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    memcpy(out, bytes.data(), bytes.size());
    out[bytes.size()] = '\0';
    return static_cast<int>(bytes.size());
}

bool ReadKey(int fd, Key& key) {
    struct stat st {};
    // A key file that is not regular, is not exactly 32 bytes, or reads short counts as damaged.
    // The log names only the file.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(kKeySize) ||
        read(fd, key.data(), kKeySize) != static_cast<ssize_t>(kKeySize)) {
        QLOG(LOG_ERR, "pass code key file %s is damaged", QLIBC_CRYPT_KEY_FILE);
        QLIBC_ERR_SET(ERR_READ);
        return false;
    }
    return true;
}

bool OpenKey(Key& key, bool& missing) {
    // O_NOFOLLOW refuses a symbolic link at the name. O_NONBLOCK keeps the open from waiting on a
    // FIFO placed there, which fstat then rejects as not regular.
    QLIBCFd fd(open(QLIBC_CRYPT_KEY_FILE, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    // Only ENOENT counts as missing, the one case in which LoadKey may create a key. errno is read
    // before any other call can change it.
    missing = fd.get() < 0 && errno == ENOENT;
    if (fd.get() < 0) {
        if (!missing) QLOG(LOG_ERR, "cannot open %s, errno=%d/%m", QLIBC_CRYPT_KEY_FILE, errno);
        QLIBC_ERR_SET(ERR_OPEN);
        return false;
    }
    return ReadKey(fd.get(), key);
}

bool MakeKeyDir() {
    // Creates the levels parents first. A directory that already exists is accepted, and mkdir
    // leaves its mode as it is.
    for (const auto& [dir, mode] : {std::pair{"/usr/qorv", 0755}, {"/usr/qorv/etc", 0755}, {kKeyDir, 0700}}) {
        if (mkdir(dir, static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
            QLOG(LOG_ERR, "cannot make %s, errno=%d/%m", dir, errno);
            QLIBC_ERR_SET(ERR_OPEN);
            return false;
        }
    }
    return true;
}

// Makes the key file once: a complete file of its final owner and mode is
// linked to the name, so the name never shows a partial key and a key that
// another program made first is never replaced.
bool CreateKey(Key& key) {
    if (!MakeKeyDir()) return false;
    std::string temp = std::string(QLIBC_CRYPT_KEY_FILE) + ".XXXXXX";
    // The temporary file is in the key's own directory, so link stays on one file system and can
    // give it the final name.
    QLIBCFd fd(mkstemp(temp.data()));
    if (fd.get() < 0) {
        QLOG(LOG_ERR, "cannot make a temporary key file in %s, errno=%d/%m", kKeyDir, errno);
        QLIBC_ERR_SET(ERR_OPEN);
        return false;
    }
    Key fresh{};
    // Owner and mode are set before any key byte is written, and the data is synced before the
    // link. The && chain stops at the first failure.
    const bool written = fchown(fd.get(), 0, 0) == 0 && fchmod(fd.get(), 0600) == 0 &&
                         RandomBytes(fresh.data(), kKeySize) &&
                         write(fd.get(), fresh.data(), kKeySize) == static_cast<ssize_t>(kKeySize) &&
                         fsync(fd.get()) == 0;
    const bool linked = written && link(temp.c_str(), QLIBC_CRYPT_KEY_FILE) == 0;
    // errno is saved here, before unlink can overwrite it. EEXIST means another program's key
    // already holds the name.
    const int linkErrno = errno;
    // The temporary name goes in every case. After a successful link, the key stays reachable
    // under the final name.
    unlink(temp.c_str());
    OPENSSL_cleanse(fresh.data(), fresh.size());
    if (!written || (!linked && linkErrno != EEXIST)) {
        QLOG(LOG_ERR, "cannot make %s, errno=%d", QLIBC_CRYPT_KEY_FILE, linked ? errno : linkErrno);
        QLIBC_ERR_SET(ERR_WRITE);
        return false;
    }
    QLIBCFileSync(kKeyDir);
    // Whoever linked first, the key under the name is the one to use.
    bool missing = false;
    // The key is read back from the name rather than taken from `fresh`, so a program that lost
    // the race uses the winner's key.
    return OpenKey(key, missing);
}

bool LoadKey(Key& key, bool create) {
    bool missing = false;
    if (OpenKey(key, missing)) return true;
    // Creation happens only when the file is absent. A damaged or unreadable file fails, and
    // decryption passes create=false.
    return missing && create && CreateKey(key);
}

// The cipher bytes behind a stored form of the new scheme, or false.
bool NewBody(const char* text, Bytes& body) {
    const size_t mark = strlen(QLIBC_CRYPT_MARK);
    // Besides the mark, the decoded rest must reach nonce plus tag (28 bytes).
    if (text == nullptr || strncmp(text, QLIBC_CRYPT_MARK, mark) != 0) return false;
    int n = 0;
    MallocPtr decoded(QORVEncodingBase64Decode(text + mark, &n));
    if (!decoded || static_cast<size_t>(n) < kNonceSize + kTagSize) return false;
    body.assign(decoded.get(), decoded.get() + n);
    return true;
}

}  // namespace

int QORVBufCrypt(const char* pData, int cbData, char* pOut, int cbOut) {
    if (BadBuffer(pData, cbData, pOut, cbOut)) return -1;
    const std::string hex(pData, static_cast<size_t>(cbData));
    Bytes cipher(hex.size() / 2 + 1);
    size_t n = 0;
    // The hex length must be a multiple of 32, that is, whole 16-byte blocks; 32 digits make one
    // block. The '\0' separator argument means the digit pairs have no separators between them.
    if (hex.empty() || hex.size() % 32 != 0 ||
        OPENSSL_hexstr2buf_ex(cipher.data(), cipher.size(), &n, hex.c_str(), '\0') != 1) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    cipher.resize(n);
    Bytes plain;
    if (!OldCipher(false, cipher, plain)) return -1;
    const std::string text(plain.begin(), plain.end());
    OPENSSL_cleanse(plain.data(), plain.size());
    // A zero byte would be cut off by the terminator, so such a plain text is rejected as not a
    // pass code.
    if (text.find('\0') != std::string::npos) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    return CopyOut(text, pOut, cbOut);
}

int QORVBufEncrypt(const char* pData, int cbData, char* pOut, int cbOut) {
    if (BadBuffer(pData, cbData, pOut, cbOut)) return -1;
    const Bytes plain(pData, pData + cbData);
    Bytes cipher;
    if (!OldCipher(true, plain, cipher)) return -1;
    // Two digits per byte plus room for the terminator the conversion writes; the resize below
    // drops it. 5 plain bytes give 16 cipher bytes and 32 digits.
    std::string hex(cipher.size() * 2 + 1, '\0');
    if (OPENSSL_buf2hexstr_ex(hex.data(), hex.size(), nullptr, cipher.data(), cipher.size(), '\0') != 1) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    hex.resize(cipher.size() * 2);
    return CopyOut(hex, pOut, cbOut);
}

int QORVStrCrypt(const char* szText, char* szOut, int cbOut) {
    return QORVBufCrypt(szText, szText == nullptr ? 0 : static_cast<int>(strlen(szText)), szOut, cbOut);
}

int QORVStrEncrypt(const char* szText, char* szOut, int cbOut) {
    return QORVBufEncrypt(szText, szText == nullptr ? 0 : static_cast<int>(strlen(szText)), szOut, cbOut);
}

int QLIBCryptSzEncryptedSize(int cbPlain) {
    const int raw = static_cast<int>(kNonceSize + kTagSize) + cbPlain;
    // For 10 plain bytes: raw is 38, the Base64 is (38 + 2) / 3 * 4 = 52, and with the 4-character
    // mark and the terminator the size is 57.
    return static_cast<int>(strlen(QLIBC_CRYPT_MARK)) + (raw + 2) / 3 * 4 + 1;
}

int QLIBCryptSzEncrypt(const char* szPlain, char* szOut, int cbOut) {
    if (szPlain == nullptr || szOut == nullptr || cbOut <= 0 || strlen(szPlain) > (1U << 24)) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return 0;
    }
    const int len = static_cast<int>(strlen(szPlain));
    // The size is checked before the key is loaded, so a buffer that is too small never causes the
    // key file to be created.
    if (QLIBCryptSzEncryptedSize(len) > cbOut) {
        QLIBC_ERR_SET(ERR_BUFFER_TOO_SMALL);
        return 0;
    }
    Key key{};
    if (!LoadKey(key, true)) return 0;
    Bytes body(kNonceSize + static_cast<size_t>(len) + kTagSize);
    KeySchedule schedule;
    AES_set_encrypt_key(key.data(), 256, &schedule.key);
    // The raw key is wiped once it is expanded; KeySchedule wipes the schedule.
    OPENSSL_cleanse(key.data(), key.size());
    const GcmPtr gcm(CRYPTO_gcm128_new(&schedule.key, EncryptBlock));
    const auto* mark = reinterpret_cast<const unsigned char*>(QLIBC_CRYPT_MARK);
    // A fresh random nonce leads the body. The mark is authenticated data, so a value under a
    // changed mark fails its tag. setiv and tag return nothing, hence the comma expressions. A
    // failure at any step is reported as ERR_OUT_OF_MEMORY.
    const bool ok = gcm && RandomBytes(body.data(), kNonceSize) &&
                    (CRYPTO_gcm128_setiv(gcm.get(), body.data(), kNonceSize), true) &&
                    CRYPTO_gcm128_aad(gcm.get(), mark, strlen(QLIBC_CRYPT_MARK)) == 0 &&
                    CRYPTO_gcm128_encrypt(gcm.get(), reinterpret_cast<const unsigned char*>(szPlain),
                                          body.data() + kNonceSize, static_cast<size_t>(len)) == 0 &&
                    (CRYPTO_gcm128_tag(gcm.get(), body.data() + kNonceSize + len, kTagSize), true);
    if (!ok) {
        QLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return 0;
    }
    MallocPtr encoded(SzBase64EncodeOneLine(body.data(), static_cast<int>(body.size())));
    if (!encoded) return 0;
    const std::string stored = std::string(QLIBC_CRYPT_MARK) + encoded.get();
    const int copied = CopyOut(stored, szOut, cbOut);
    // Length plus one, so 0 can mean failure; a 56-character stored form returns 57.
    return copied < 0 ? 0 : copied + 1;
}

int QLIBCryptSzDecrypt(const char* szStored, char* szOut, int cbOut) {
    Bytes body;
    if (szOut == nullptr || cbOut <= 0 || !NewBody(szStored, body)) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return 0;
    }
    Key key{};
    if (!LoadKey(key, false)) return 0;
    // NewBody guaranteed at least 28 bytes, so len is never negative. `plain` has one spare byte,
    // so its buffer exists even when len is 0.
    const int len = static_cast<int>(body.size() - kNonceSize - kTagSize);
    Bytes plain(static_cast<size_t>(len) + 1);
    KeySchedule schedule;
    AES_set_encrypt_key(key.data(), 256, &schedule.key);
    OPENSSL_cleanse(key.data(), key.size());
    const GcmPtr gcm(CRYPTO_gcm128_new(&schedule.key, EncryptBlock));
    const auto* mark = reinterpret_cast<const unsigned char*>(QLIBC_CRYPT_MARK);
    const bool ok = gcm && (CRYPTO_gcm128_setiv(gcm.get(), body.data(), kNonceSize), true) &&
                    CRYPTO_gcm128_aad(gcm.get(), mark, strlen(QLIBC_CRYPT_MARK)) == 0 &&
                    CRYPTO_gcm128_decrypt(gcm.get(), body.data() + kNonceSize, plain.data(),
                                          static_cast<size_t>(len)) == 0 &&
                    CRYPTO_gcm128_finish(gcm.get(), body.data() + kNonceSize + len, kTagSize) == 0;
    const std::string text(plain.begin(), plain.begin() + len);
    OPENSSL_cleanse(plain.data(), plain.size());
    // Nothing reaches szOut unless CRYPTO_gcm128_finish matched the tag.
    if (!ok || text.find('\0') != std::string::npos) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return 0;
    }
    const int copied = CopyOut(text, szOut, cbOut);
    return copied < 0 ? 0 : copied + 1;
}

int QLIBCryptSzIsEncrypted(const char* szText) {
    // A question, not an operation: the error state stays as it was.
    const int32_t code = QLIBCErrGet();
    const char* file = QLIBCErrGetFile();
    const int32_t line = QLIBCErrGetLine();
    Bytes body;
    const bool encrypted = NewBody(szText, body);
    QLIBCErrSet(code, file, line);
    return encrypted ? 1 : 0;
}
