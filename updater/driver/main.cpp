// updater: applies a system update to the appliance, or carries its
// configuration forward at boot, or checks a package against the disk.
#include "updater/driver/updater.h"

int main(int argc, char** argv) { return UPDTMain(argc, argv); }
