// Host identity: the host name and the hardware address of the first network
// card, which name backup destinations and task ids.
//
// Contract:
// - QORVLnxGetHostname reads the kernel's host name (uname's node name) and
//   copies it into the caller's buffer. 0, or -1 with ERR_BAD_PARAMETERS (no
//   buffer), ERR_NOT_FOUND (the host name is empty) or ERR_BUFFER_TOO_SMALL.
// - QORVNetGetCard1 gives the six bytes of the hardware address of the first
//   network card. The appliance names its cards "eth0", "eth1", ...; the
//   first card is "eth0", asked of the kernel directly (no file under /sys
//   or /proc is read, so it works in any root). 0, or -1 with
//   ERR_BAD_PARAMETERS, ERR_OPEN (no socket to ask through) or ERR_NOT_FOUND
//   (no such card, or one without a six-byte hardware address).
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr const char* QORV_FIRST_CARD = "eth0";

int QORVLnxGetHostname(char* szName, size_t cbName);
int QORVNetGetCard1(uint8_t mac[6]);
