// Helpers of the system services tests: the host identity the backup task
// records are built from, and results a fake-appliance child hands back.
#pragma once

#include <sched.h>
#include <unistd.h>
#include <sys/utsname.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <string>

namespace sdktest {

// "host_AABBCCDDEEFF" for `host` and the first card of this machine, or ""
// when the machine has no such card.
inline std::string HostMacName(const std::string& host) {
    std::ifstream in("/sys/class/net/eth0/address");
    std::string address;
    if (!(in >> address) || address.size() != 17) return "";
    std::string hex;
    for (const char c : address)
        if (c != ':') hex += static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return host + "_" + hex;
}

inline std::string ThisHostName() {
    struct utsname u {};
    uname(&u);
    return u.nodename;
}

// In a bench child: a host name of its own. 0 or -1.
inline int UseHostName(const char* name) {
    if (unshare(CLONE_NEWUTS) != 0) return -1;
    return sethostname(name, strlen(name));
}

// In a bench child: writes `text` to `path` (inside the root) for the parent.
inline void Report(const char* path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace sdktest
