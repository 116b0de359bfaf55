// The hardware driver's device: the capability request.
#include "sdk/qorvbios.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>

#include "core/handles.h"

// Ties the constant to its _IOWR encoding: read-write direction, type 'K', number 0x17 and the
// 8-byte argument size.
static_assert(QORV_BIOS_CAPABILITY_REQUEST == _IOWR('K', 0x17, QORVBIOSCAPABILITY), "request number");

int QORVBiosCapabilityRequest(QORVBIOSCAPABILITY* pArg) {
    if (pArg == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // The device is opened anew for each request.
    const QLIBCFd device(open(QORV_BIOS_DEVICE, O_RDWR | O_CLOEXEC));
    if (device.get() < 0) return -1;
    return ioctl(device.get(), QORV_BIOS_CAPABILITY_REQUEST, pArg) < 0 ? -1 : 0;
}
