// Linux layer: what its files share (sysfs, UUCP locks) and the seams that
// let tests stand in for calls that need real hardware or another user.
#ifndef ULMAR_SERIAL_SERIALGATE_LINUX_H
#define ULMAR_SERIAL_SERIALGATE_LINUX_H

#include <functional>
#include <string>
#include <vector>

#include <linux/serial.h>
#include <sys/types.h>

namespace serial_linux
{
// ---- sysfs (PortInfo_linux.cpp) ----

// What is behind the character device rdev: for a USB device its
// manufacturer, product and serial number joined by ", " (USB vendor:product
// when it gives none of them), else the driver of its device; empty when
// sysfs has no device for it (a pseudo-terminal).
std::string DescribeDevice(dev_t rdev);

// True when sysfs has a device behind rdev: real hardware, or at least a
// driver's port.
bool HasDeviceBehind(dev_t rdev);

// Device numbers of the system console's terminals
// (<sysfs>/class/tty/console/active), read once for each sysfs root.
std::vector<dev_t> ConsoleDevices();

// ---- UUCP lock files (UucpLock_linux.cpp) ----

// Pid written in a lock file: ten ASCII digits padded with blanks and
// ended by a line feed, or the older four-byte binary form; 0 when the text
// is neither.
long LockFilePid(const std::string& contents);

// The lock file names for a device: under the name it is opened by and the
// name of the device that name resolves to ("LCK..ttyUSB0").
std::vector<std::string> LockFilesFor(const std::string& devicePath);

// True when a lock file for the device holds the pid of a live process
// (one we may not signal counts as alive), or is this process's own for
// this same device. Stale locks do not count, nor our own lock of another
// device that shares a name with this one.
bool LockedByLiveProcess(const std::string& devicePath);

// Writes our own lock files for the device ("%10d\n", written whole into a
// temporary file, then linked into place) and returns their paths; a stale
// lock in the way is removed first, and a name this process holds already
// for another device is shared. False (nothing left written) when a live
// process, or a hold of ours on this device, holds one; a lock directory we
// may not write in is passed over. written stands for the hold in this
// process's table until RemoveOwnLocks: it must stay where it is meanwhile.
bool WriteOwnLocks(const std::string& devicePath, std::vector<std::string>& written);
// Lets the hold go: its files, except those another hold of ours shares.
void RemoveOwnLocks(std::vector<std::string>& written);
}

namespace serial_testing
{
// Stands in for open(2) of a port; nullptr puts the system's call back.
using OpenCall = std::function<int(const char* path, int flags)>;
void SetOpenCall(OpenCall call);

// Stands in for the serial-info ioctl (TIOCGSERIAL, TIOCSSERIAL) on a port.
using SerialInfoCall = std::function<int(int fd, unsigned long request, serial_struct* info)>;
void SetSerialInfoCall(SerialInfoCall call);
}

#endif
