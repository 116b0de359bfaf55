// A stand-in for the hardware driver behind /dev/qorvbios, for in-process
// calls of the bench. The machine has no such driver, so the fake answers the
// driver's capability request (0xc0084b17) made on the fake device node: a
// regular file at /dev/qorvbios in the root whose lines "<code> <answer>" say
// what the driver answers. The request reaches the fake through a seccomp
// user notification, so the product's own open, ioctl and close run as they
// are; any other file, and any other request, goes to the kernel as usual.
//
// Every request on the device is recorded in the root's /.bench/qorvbios as
// "code=<code> answer=<answer field as passed> mode=<rdwr|rdonly|wronly>".
// A device opened other than for reading and writing is refused with EBADF,
// a code without a line with EINVAL.
#pragma once

#include <string>
#include <vector>

namespace bench {

inline constexpr const char* kFakeBiosRecord = "/.bench/qorvbios";

// Writes the fake device node with the given answers ("3 1", ...).
class FakeAppliance;
void FakeBiosDevice(const FakeAppliance& appliance, const std::vector<std::string>& answers);

// In the child of FakeAppliance::Call, before the product talks to the
// device: starts the fake driver for this process. False when the kernel
// refused the filter.
bool StartFakeBiosDriver();

}  // namespace bench
