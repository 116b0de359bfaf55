// The pass-code cipher: the old scheme that older builds stored pass codes
// in, and the new scheme they are carried forward into.
//
// Old scheme (kept so that what old builds stored can still be read):
// AES-128-CBC of libcrypto with a key and an initial vector built into the
// program, PKCS#7 padding, the cipher bytes written as upper-case hex digits
// (lower case is read too). Its cipher text is therefore a printable text
// without a zero byte; the stores that keep it in Base64 encode that text.
// - QORVBufCrypt decrypts `cbData` bytes of cipher text into `pOut` (`cbOut`
//   bytes) and terminates it: the plain text's length, or -1 with
//   ERR_BAD_PARAMETERS (not hex, bad padding, a plain text holding a zero
//   byte: not a pass code of this scheme) or ERR_BUFFER_TOO_SMALL (the plain
//   text and its terminator do not fit).
// - QORVBufEncrypt, its encrypting counterpart with the same arguments:
//   the cipher text's length (2 × 16 × (n / 16 + 1) for n plain bytes), or -1.
// - QORVStrCrypt and QORVStrEncrypt do the same on a terminated text.
//
// New scheme: AES-256-GCM with a 12-byte random nonce per value and a 16-byte
// tag; the text "{q2}" is the version mark and is authenticated with the
// value. The stored form is "{q2}" followed by the one-line Base64 of nonce,
// cipher text and tag: printable, without '"', '|', ':', '$' or a line
// break, so it is safe in a key="value" line, in the rsync secrets file and
// in a sectioned file, and it can never be taken for old-scheme text or
// for Base64 ('{' is in neither alphabet).
// The key is 32 random bytes in QLIBC_CRYPT_KEY_FILE, a regular file of
// owner 0, group 0 and mode 0600 in a directory made with mode 0700 when
// missing. The first encryption makes it: the bytes go to a temporary file in
// the same directory that has its final owner and mode before anything is
// written, are synced, and the file is linked to its name, which never
// replaces an existing key; when two programs race, the loser drops its file
// and uses the key that won. A key file that exists but is not a regular file
// of exactly 32 bytes is never replaced: the operation fails (ERR_READ), as
// replacing it would make every stored value unreadable.
// - QLIBCryptSzEncrypt writes the stored form of `szPlain` into `szOut`
//   (`cbOut` bytes, QLIBCryptSzEncryptedSize(strlen(szPlain)) suffice): its
//   length plus one, or 0 on failure (ERR_BAD_PARAMETERS, ERR_BUFFER_TOO_SMALL,
//   ERR_OPEN / ERR_READ / ERR_WRITE for the key file).
// - QLIBCryptSzDecrypt, its decrypting counterpart: the plain text's length
//   plus one, or 0 (ERR_BAD_PARAMETERS when the text is not in the new scheme
//   or fails authentication, ERR_BUFFER_TOO_SMALL, ERR_OPEN when there is no
//   key: decrypting never makes one).
// - QLIBCryptSzIsEncrypted: 1 when `szText` has the stored form (mark and a
//   strict Base64 body long enough for nonce and tag), else 0; the error
//   state is left as it was. Converting steps leave such values as they are.
// Nothing here logs a pass code or a key, in any form.
#pragma once

inline constexpr const char* QLIBC_CRYPT_KEY_FILE = "/usr/qorv/etc/private/passcode.key";
inline constexpr const char* QLIBC_CRYPT_MARK = "{q2}";

int QORVBufCrypt(const char* pData, int cbData, char* pOut, int cbOut);
int QORVBufEncrypt(const char* pData, int cbData, char* pOut, int cbOut);
int QORVStrCrypt(const char* szText, char* szOut, int cbOut);
int QORVStrEncrypt(const char* szText, char* szOut, int cbOut);

int QLIBCryptSzEncrypt(const char* szPlain, char* szOut, int cbOut);
int QLIBCryptSzDecrypt(const char* szStored, char* szOut, int cbOut);
int QLIBCryptSzIsEncrypted(const char* szText);
// The buffer size the stored form of `cbPlain` plain bytes needs, terminator included.
int QLIBCryptSzEncryptedSize(int cbPlain);
