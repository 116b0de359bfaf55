// Host identity: host name and the first network card's hardware address.
#include "sdk/appliance/hostid.h"

#include <cstring>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/utsname.h>

#include "core/errors.h"
#include "core/handles.h"

int QORVLnxGetHostname(char* szName, size_t cbName) {
    if (szName == nullptr || cbName == 0) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    struct utsname uts {};
    if (uname(&uts) != 0 || uts.nodename[0] == '\0') {
        QLIBC_ERR_SET(ERR_NOT_FOUND);
        return -1;
    }
    // strnlen stops at the end of the node name array even when no terminator is found; with the
    // check below, a name of 6 characters needs cbName of at least 7, because one byte is kept for
    // the terminator.
    const size_t len = strnlen(uts.nodename, sizeof uts.nodename);
    if (len >= cbName) {
        QLIBC_ERR_SET(ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    memcpy(szName, uts.nodename, len);
    szName[len] = '\0';
    return 0;
}

int QORVNetGetCard1(uint8_t mac[6]) {
    if (mac == nullptr) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    const QLIBCFd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) {
        QLIBC_ERR_SET(ERR_OPEN);
        return -1;
    }
    struct ifreq req {};
    // Copying at most IFNAMSIZ - 1 bytes into the zeroed request leaves ifr_name terminated.
    strncpy(req.ifr_name, QORV_FIRST_CARD, IFNAMSIZ - 1);
    // Only an Ethernet address is accepted, since exactly six bytes of sa_data are copied out
    // below.
    if (ioctl(sock.get(), SIOCGIFHWADDR, &req) != 0 || req.ifr_hwaddr.sa_family != ARPHRD_ETHER) {
        QLIBC_ERR_SET(ERR_NOT_FOUND);
        return -1;
    }
    memcpy(mac, req.ifr_hwaddr.sa_data, 6);
    return 0;
}
