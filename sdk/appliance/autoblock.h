// Blocked addresses: the FTP service's deny entries in /etc/hosts.deny, the
// automatic-block settings, the automatic-block list and the binary
// blocked-address files that the login guard reads directly.
//
// Blocked-address files are arrays of fixed-size records without a header,
// read and written under an advisory lock (flock) on the file itself, which
// the login guard takes too:
//   old layout, 8 bytes:  a 4-byte value in the machine's byte order, then the
//                         IPv4 address, 4 bytes in network byte order;
//   new layout, 44 bytes: the same 4-byte value, then the address as text,
//                         NUL-terminated and zero-padded in a 40-byte field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/szlist.h"

inline constexpr const char* AUTOBLOCK_DENY_FILE = "/etc/qorvIPs.deny";
inline constexpr const char* AUTOBLOCK_LOGIN_FAIL_FILE = "/tmp/login_fail.list";
inline constexpr const char* CONN_SECURITY_HOSTS_DENY = "/etc/hosts.deny";

// The appliance services' code for a blocked-address file that cannot be mapped.
inline constexpr int32_t ERR_AUTOBLOCK_MMAP = 0x3D00;

inline constexpr size_t AUTOBLOCK_OLD_RECORD_SIZE = 8;
inline constexpr size_t AUTOBLOCK_ADDR_FIELD_SIZE = 40;
inline constexpr size_t AUTOBLOCK_RECORD_SIZE = 4 + AUTOBLOCK_ADDR_FIELD_SIZE;

// How many leading bytes of `bytes` are whole records of the new layout: an
// address text of hex digits, '.' and ':' in the 40-byte field, zero-padded
// to its end. Old records (a binary address after the value) never read so,
// so a list or the part of it that is new is never converted a second time.
size_t AutoBlockNewRecordsLength(std::string_view bytes);

// The whole file in the new layout for the bytes of a file in the old one:
// one record per whole 8 bytes (trailing bytes are ignored), in order.
std::string AutoBlockConvertToIPv6(std::span<const unsigned char> oldRecords);

// Opens `szPath` with the open(2) `flags` (O_CREAT makes it with mode 0644)
// and takes the flock(2) lock `lock` (LOCK_SH or LOCK_EX, usually with
// LOCK_NB), trying once a second up to 30 times. The descriptor, or -1: a
// file that cannot be opened fails at once with ERR_OPEN and errno kept; a
// lock not had in time gives ERR_LOCK.
int AutoBlockFileOpen(const char* szPath, int flags, int lock);
// Unlocks and closes a descriptor of AutoBlockFileOpen: 0, or -1 (ERR_UNLOCK).
int AutoBlockFileClose(int fd);

// Pushes every IPv4 address that the FTP service blocks onto `*ppList` (no
// duplicates), and returns how many addresses the file names (0 when
// /etc/hosts.deny does not exist), or -1 (ERR_OPEN, ERR_READ, ERR_OUT_OF_MEMORY).
// The FTP service's entries are the lines "daemons : clients [: options]"
// whose daemon list (words split by blanks or commas) holds a word ending in
// "ftpd"; its addresses are the client words that are IPv4 addresses.
int ConnSecurityDenyIPEnum(SzList** ppList);
// Removes the addresses of `pList` from the FTP service's entries of
// /etc/hosts.deny, under /tmp/lock/lock_host: an entry left without clients
// is dropped, one that keeps some is written "daemons: client client[: options]".
// Every other line stays byte for byte. The number of addresses removed (0
// when none was there, or the file does not exist), or -1.
int ConnSecurityDenyIPDelete(const SzList* pList);

// Stores "autoblock_attempts", "autoblock_attempt_min" and
// "autoblock_expriedday" (decimal, quoted) in /etc/qorvinfo.conf in one
// rewrite under lock_qorvinfo. 0 or -1.
int AutoBlockConfSet(int attempts, int minutes, int expiryDays);

// Adds the IPv4 address `szIP` to the automatic-block list /etc/qorvIPs.deny
// (made with mode 0644 when missing) under an exclusive lock, through the
// atomic rewrite, with the time of blocking (seconds since the epoch) as its
// value. The record takes the layout the list is in: the new one once the
// list holds new records only (it was converted), else the old 8-byte one
// (an empty or missing list too: the list is only filled while carrying an
// old system forward, and the conversion that follows in the same run makes
// it new). An address already listed, in either layout, is not added twice; a
// trailing partial record (a write cut short) is dropped so that the new
// record stays aligned. 0, or -1 (ERR_BAD_PARAMETERS for a text that is not
// an IPv4 address, ERR_OPEN, ERR_LOCK, the rewrite's codes).
int QORVAutoBlockIPAdd(const char* szIP);
