// The pass-code cipher and Base64: strict decoding, both old-scheme
// directions, and the new scheme with its key file in the fake appliance.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/errors.h"
#include "sdk/appliance/encoding.h"
#include "sdk/appliance/pass_crypt.h"
#include "tests/bench/bench.h"
#include "tests/sdk/sdk_fixture.h"

namespace {

// Tests the pass-code helpers: strict Base64 decoding and the two encoders, and the old scheme
// that turns text into upper-case hex and back. It also tests the new scheme, whose stored values
// start with {q2} and use a 32-byte key file made on first use. Take turns a malloc'd result into
// a std::string and frees it. The NewScheme fixture gives each test a fresh fake appliance; its
// tests run the cipher inside a_.Call, pass values out through files under /tmp, and then check
// key file modes, contents and logs.
std::string Take(char* p) {
    std::string s = p != nullptr ? p : "<null>";
    free(p);
    return s;
}

TEST(Base64, DecodesOnlyCanonicalBase64) {
    struct Case {
        const char* text;
        const char* bytes;  // nullptr: not Base64
    };
    // Only canonical text decodes: the length is a multiple of 4, padding is exactly what the last
    // group needs and only at the end, and unused bits are zero, so YR== fails. Any space,
    // newline, '-' or prefix fails, and so does an empty string. Each refusal returns nullptr with
    // ERR_BAD_PARAMETERS.
    const std::vector<Case> cases = {
        {"YQ==", "a"}, {"YWI=", "ab"}, {"YWJj", "abc"}, {"cGFzcyB3b3Jk", "pass word"},
        {"", nullptr}, {"YQ", nullptr}, {"YQ=", nullptr}, {"Y===", nullptr}, {"YR==", nullptr},
        {"YQ==YQ==", nullptr}, {" YQ==", nullptr}, {"YQ==\n", nullptr}, {"YW\nJj", nullptr},
        {"YW-j", nullptr}, {"{q2}YWJj", nullptr}, {"secret", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        int n = -1;
        char* out = QORVEncodingBase64Decode(c.text, &n);
        if (c.bytes == nullptr) {
            EXPECT_EQ(out, nullptr);
            EXPECT_EQ(QLIBCErrGet(), ERR_BAD_PARAMETERS);
            continue;
        }
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(std::string(out, static_cast<size_t>(n)), c.bytes);
        // The decoded bytes are followed by a NUL that n does not count.
        EXPECT_EQ(out[n], '\0');
        free(out);
    }
}

TEST(Base64, EncodersOneLineAndInLinesOf64) {
    const std::string bytes(100, 'x');
    const std::string one = Take(SzBase64EncodeOneLine(bytes.data(), static_cast<int>(bytes.size())));
    // 100 bytes make 34 groups of 3, the last one padded, so 136 characters. The wrapped encoder
    // splits them as 64 + 64 + 8, each line ending in a newline.
    EXPECT_EQ(one.size(), 136u);
    EXPECT_EQ(one.find('\n'), std::string::npos);
    EXPECT_EQ(Take(SzBase64Encode(bytes.data(), static_cast<int>(bytes.size()))),
              one.substr(0, 64) + "\n" + one.substr(64, 64) + "\n" + one.substr(128) + "\n");
    EXPECT_EQ(Take(SzBase64EncodeOneLine("", 0)), "");
    EXPECT_EQ(Take(SzBase64Encode("", 0)), "");
    const std::string binary("\0\xff\x01", 3);
    int n = 0;
    // Bytes 0 and 0xff round-trip, so the decoded length has to come from n rather than strlen.
    char* back = QORVEncodingBase64Decode(Take(SzBase64EncodeOneLine(binary.data(), 3)).c_str(), &n);
    EXPECT_EQ(std::string(back, static_cast<size_t>(n)), binary);
    free(back);
}

TEST(OldScheme, BothDirectionsAndWhatIsNoCipherText) {
    for (const std::string& plain : std::vector<std::string>{"", "p", "exactly16bytes!!", std::string(700, 'z')}) {
        std::vector<char> cipher(plain.size() * 2 + 64);
        const int n = QORVStrEncrypt(plain.c_str(), cipher.data(), static_cast<int>(cipher.size()));
        // The length is 32 hex characters per 16-byte block, and a whole block is added even when
        // the text fills its blocks. So "" and "p" give 32, 16 bytes give 64, and 700 bytes give
        // 44 blocks, 1408 characters, which fit the buffer of 2 × 700 + 64 = 1464.
        ASSERT_EQ(n, static_cast<int>(32 * (plain.size() / 16 + 1)));
        EXPECT_EQ(strspn(cipher.data(), "0123456789ABCDEF"), static_cast<size_t>(n));
        std::vector<char> back(plain.size() + 1);
        // Decrypting returns the text length, and the output needs one more byte for the NUL, so a
        // buffer exactly plain.size() long fails with ERR_BUFFER_TOO_SMALL.
        EXPECT_EQ(QORVStrCrypt(cipher.data(), back.data(), static_cast<int>(back.size())),
                  static_cast<int>(plain.size()));
        EXPECT_EQ(std::string(back.data()), plain);
        if (plain.empty()) continue;
        EXPECT_EQ(QORVStrCrypt(cipher.data(), back.data(), static_cast<int>(plain.size())), -1);
        EXPECT_EQ(QLIBCErrGet(), ERR_BUFFER_TOO_SMALL);
    }
    char out[64];
    // Empty text, non-hex text, 16 or 32 hex digits and a new-scheme value are each refused with
    // ERR_BAD_PARAMETERS.
    for (const char* bad : {"", "zz", "0123456789ABCDEF", "0123456789ABCDEF0123456789ABCDEF", "{q2}AAAA"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(QORVStrCrypt(bad, out, sizeof(out)), -1);
        EXPECT_EQ(QLIBCErrGet(), ERR_BAD_PARAMETERS);
    }
}

// In the appliance: encrypts `plain`, reports the stored form and decrypts it.
struct NewSchemeRun {
    std::string stored;
    std::string plain;
};

class NewScheme : public ::testing::Test {
protected:
    void SetUp() override { BENCH_REQUIRE(); }
    // Returns only the permission bits of a path inside the appliance, or 0 when stat fails.
    mode_t Mode(const char* path) const {
        struct stat st {};
        if (stat(a_.Path(path).c_str(), &st) != 0) return 0;
        return st.st_mode & 07777;
    }
    bench::FakeAppliance a_;
};

TEST_F(NewScheme, FirstUseMakesARootOnlyKeyAndValuesRoundTrip) {
    const auto o = a_.Call([] {
        std::string all;
        for (const char* plain : {"", "secret", "p|a:s\"s$x"}) {
            char stored[256];
            char back[256];
            const int n = QLIBCryptSzEncrypt(plain, stored, sizeof(stored));
            // Encrypting returns the bytes written including the NUL, and decrypting returns the
            // text length plus 1, so even "" gives 1.
            if (n != static_cast<int>(strlen(stored)) + 1) return 1;
            if (QLIBCryptSzDecrypt(stored, back, sizeof(back)) != static_cast<int>(strlen(plain)) + 1) return 2;
            if (strcmp(back, plain) != 0 || QLIBCryptSzIsEncrypted(stored) != 1) return 3;
            all += std::string(stored) + "\n";
        }
        char again[256];
        QLIBCryptSzEncrypt("secret", again, sizeof(again));
        all += again;
        // The values leave the call through a file, one per line with the last one unterminated,
        // and are split again below.
        sdktest::Report("/tmp/stored", all);
        return 0;
    });
    ASSERT_EQ(o.value, 0) << o.LogText();
    EXPECT_EQ(Mode("/usr/qorv/etc/private/passcode.key"), 0600u);
    EXPECT_EQ(Mode("/usr/qorv/etc/private"), 0700u);
    EXPECT_EQ(a_.ReadFile("/usr/qorv/etc/private/passcode.key").size(), 32u);
    const std::string all = a_.ReadFile("/tmp/stored");
    std::vector<std::string> values;
    for (size_t p = 0, e; p < all.size(); p = e + 1) {
        e = all.find('\n', p);
        if (e == std::string::npos) e = all.size();
        values.push_back(all.substr(p, e - p));
    }
    ASSERT_EQ(values.size(), 4u);
    for (const std::string& v : values) {
        // Each value starts with {q2} and holds no quote, pipe, colon, dollar, newline, backslash,
        // backtick, apostrophe or space, even for a plain text full of them.
        EXPECT_EQ(v.rfind("{q2}", 0), 0u) << v;
        EXPECT_EQ(v.find_first_of("\"|:$\n\\`' "), std::string::npos) << v;
    }
    // values[1] and values[3] both encrypt "secret", and they must differ.
    EXPECT_NE(values[1], values[3]) << "a fresh nonce per value";
    // First use makes the key without logging anything.
    EXPECT_TRUE(o.logs.empty()) << o.LogText();
}

TEST_F(NewScheme, RefusesTamperedValuesAndNeverReplacesAKey) {
    const auto o = a_.Call([] {
        char stored[256];
        char back[256];
        // Decrypting a made-up value fails with 0 and, with no key yet, must not create one.
        if (QLIBCryptSzDecrypt("{q2}AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", back, sizeof(back)) != 0) return 1;
        if (access(QLIBC_CRYPT_KEY_FILE, F_OK) == 0) return 2;  // decrypting made a key
        if (QLIBCryptSzEncrypt("secret", stored, sizeof(stored)) == 0) return 3;
        std::string tampered = stored;
        // Index 10 lies in the Base64 after the 4-character prefix, and changing one character
        // there makes decryption fail.
        tampered[10] = tampered[10] == 'A' ? 'B' : 'A';
        if (QLIBCryptSzDecrypt(tampered.c_str(), back, sizeof(back)) != 0) return 4;
        // "secret" needs 7 bytes with its NUL, so 6 is too small, and 20 bytes cannot hold its
        // stored value either.
        if (QLIBCryptSzDecrypt(stored, back, 6) != 0 || QLIBCErrGet() != ERR_BUFFER_TOO_SMALL) return 5;
        if (QLIBCryptSzEncrypt("secret", stored, 20) != 0 || QLIBCErrGet() != ERR_BUFFER_TOO_SMALL) return 6;
        // ERR_LOCK is set first to show that answering 0 for non-values leaves the error code
        // alone.
        QLIBC_ERR_SET(ERR_LOCK);
        for (const char* no : {"", "c2VjcmV0", "{q2}", "{q2}c2VjcmV0", "{q2}not base64!"})
            if (QLIBCryptSzIsEncrypted(no) != 0) return 7;
        return QLIBCErrGet() == ERR_LOCK ? 0 : 8;
    });
    EXPECT_EQ(o.value, 0) << o.LogText();

    const std::string damaged = "short key";
    // With a key file of the wrong size, encryption fails with ERR_READ, the damage is logged, and
    // the file is kept rather than replaced.
    a_.WriteFile("/usr/qorv/etc/private/passcode.key", damaged, 0600);
    const auto d = a_.Call([] {
        char stored[256];
        return QLIBCryptSzEncrypt("secret", stored, sizeof(stored)) == 0 && QLIBCErrGet() == ERR_READ ? 0 : 1;
    });
    EXPECT_EQ(d.value, 0);
    EXPECT_EQ(a_.ReadFile("/usr/qorv/etc/private/passcode.key"), damaged);
    EXPECT_TRUE(d.Logged("passcode.key is damaged")) << d.LogText();
}

TEST_F(NewScheme, RacingFirstUsesEndWithOneKey) {
    const auto o = a_.Call([] {
        constexpr int kRacers = 6;
        pid_t pids[kRacers];
        // Six forked children race to make the key, each reporting its value through its own file.
        // Each leaves with _exit, so the forked copy of the test process runs no exit handlers.
        for (int i = 0; i < kRacers; ++i) {
            pids[i] = fork();
            if (pids[i] == 0) {
                char stored[256];
                if (QLIBCryptSzEncrypt("secret", stored, sizeof(stored)) == 0) _exit(1);
                sdktest::Report(("/tmp/racer" + std::to_string(i)).c_str(), stored);
                _exit(0);
            }
        }
        int failed = 0;
        for (pid_t pid : pids) {
            int status = 0;
            waitpid(pid, &status, 0);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
        }
        return failed;
    });
    ASSERT_EQ(o.value, 0) << o.LogText();
    // Every racer's value must decrypt in the parent, which only works if all six used the same
    // key.
    const auto check = a_.Call([] {
        for (int i = 0; i < 6; ++i) {
            FILE* f = fopen(("/tmp/racer" + std::to_string(i)).c_str(), "r");
            char stored[256] = {};
            char back[64] = {};
            if (f == nullptr || fgets(stored, sizeof(stored), f) == nullptr) return 1;
            fclose(f);
            if (QLIBCryptSzDecrypt(stored, back, sizeof(back)) == 0 || strcmp(back, "secret") != 0) return 2;
        }
        return 0;
    });
    EXPECT_EQ(check.value, 0);
    // grep -qv exits 1 when the folder lists no name other than passcode.key.
    EXPECT_EQ(bench::HostShell("ls " + a_.Path("/usr/qorv/etc/private") + " | grep -qv '^passcode.key$'"), 1)
        << "no temporary key file is left";
}

// Values stored by earlier builds read back, and the old scheme is the same
// cipher text: known answers under a known key.
TEST_F(NewScheme, KnownAnswers) {
    std::string key;
    // The key is the bytes 1 to 32, written before any use so no key is generated.
    for (int i = 1; i <= 32; ++i) key += static_cast<char>(i);
    a_.MakeDir("/usr/qorv/etc/private", 0700);
    a_.WriteFile("/usr/qorv/etc/private/passcode.key", key, 0600);
    const auto o = a_.Call([] {
        char out[256];
        const char* stored = "{q2}T5dDG0MOAWqwriNoccYHAWCHxbUNRAT5vu+Aa1E4a2s5wIsgtys=";
        // The new scheme returns 11, the 10 characters of kat-secret plus 1, while the old one
        // returns 7 for kat-old with no extra byte.
        const bool newOk = QLIBCryptSzDecrypt(stored, out, sizeof out) == 11 && strcmp(out, "kat-secret") == 0;
        char hex[256];
        QORVStrEncrypt("kat-old", hex, sizeof hex);
        const bool oldOk = strcmp(hex, "BF26F322A0723187CBB2F2B7241811C3") == 0 && QORVStrCrypt("BF26F322A0723187CBB2F2B7241811C3", out, sizeof out) == 7 &&
                           strcmp(out, "kat-old") == 0;
        // Failures add up as 1 for the new scheme and 2 for the old, so 3 means both failed.
        return (newOk ? 0 : 1) + (oldOk ? 0 : 2);
    });
    EXPECT_EQ(o.value, 0) << o.LogText();
}

}  // namespace
