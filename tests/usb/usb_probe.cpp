// SPDX-License-Identifier: MIT
// A second program on the emulated USB camera, started by usb_test under
// umockdev's preload:
//
//   usb_probe turns PATH ROUNDS SPARE   opens PATH with KamvioInitialize and
//                                       asks the camera's status ROUNDS times;
//                                       exit 0 when every answer came
//   usb_probe hold NODE                 claims interface 0 of NODE the way
//                                       another program would, says "held",
//                                       and keeps it until stdin closes
//   usb_probe halt NODE                 halts the device's bulk IN endpoint
//                                       0x81 (SET_FEATURE ENDPOINT_HALT)
//   usb_probe errno PATH                exit 0 if KamvioInitialize opens
//                                       PATH, else the errno it left
//   usb_probe forked PATH               opens PATH, asks the status once (so
//                                       the interface stays claimed), forks a
//                                       child that keeps every descriptor and
//                                       waits for stdin to close, says "forked"
//                                       and waits the same way itself
//   usb_probe store PATH SIZE           uploads SIZE bytes of the pattern
//                                       byte i = (13 i + i / 4096) mod 256 as
//                                       DCIM\100KAMVI\TORN.BIN; exit 0 if stored
//
// SPARE descriptors are opened first: umockdev names its fake udev socket
// after a descriptor number, and two identical children starting at once
// would otherwise pick the same one.
#include <fcntl.h>
#include <sys/ioctl.h>  // before linux/usbdevice_fs.h
#include <unistd.h>
#include <linux/usbdevice_fs.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "QxKamvio.h"

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "turns") == 0) {
    for (int i = 0; i < std::atoi(argv[4]); ++i) {
      if (::open("/dev/null", O_RDONLY) < 0) return 3;
    }
    if (KamvioInitialize(argv[2]) != 1) return 1;
    const int rounds = std::atoi(argv[3]);
    for (int i = 0; i < rounds; ++i) {
      if (KamvioIsKamvioConnected() == 0) return 2;
      // flock is not fair: a pause lets the other process have its turn.
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    KamvioExit();
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "hold") == 0) {
    const int fd = ::open(argv[2], O_RDWR);
    unsigned int interface = 0;
    if (fd < 0 || ::ioctl(fd, USBDEVFS_CLAIMINTERFACE, &interface) != 0) return 1;
    std::printf("held\n");
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "halt") == 0) {
    const int fd = ::open(argv[2], O_RDWR);
    usbdevfs_ctrltransfer halt{};
    halt.bRequestType = 0x02;  // host to device, standard, endpoint
    halt.bRequest = 3;         // SET_FEATURE
    halt.wValue = 0;           // ENDPOINT_HALT
    halt.wIndex = 0x81;
    halt.timeout = 1000;
    return fd >= 0 && ::ioctl(fd, USBDEVFS_CONTROL, &halt) >= 0 ? 0 : 1;
  }
  if (argc == 3 && std::strcmp(argv[1], "errno") == 0) {
    errno = 0;
    if (KamvioInitialize(argv[2]) == 1) return 0;
    return errno;
  }
  if (argc == 3 && std::strcmp(argv[1], "forked") == 0) {
    if (KamvioInitialize(argv[2]) != 1 || KamvioIsKamvioConnected() == 0) return 1;
    const pid_t child = ::fork();
    if (child < 0) return 3;
    char c;
    if (child == 0) {
      while (::read(0, &c, 1) > 0) {
      }
      ::_exit(0);
    }
    std::printf("forked %d\n", static_cast<int>(child));
    std::fflush(stdout);
    while (::read(0, &c, 1) > 0) {
    }
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "store") == 0) {
    if (KamvioInitialize(argv[2]) != 1) return 1;
    std::vector<unsigned char> data(static_cast<size_t>(std::atol(argv[3])));
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 13 + (i >> 12));
    std::string path = "DCIM\\100KAMVI", name = "TORN.BIN";
    return KamvioStoreFile(path.data(), name.data(), data.data(), static_cast<int>(data.size()), nullptr) == 1 ? 0 : 4;
  }
  std::fprintf(stderr, "usage: usb_probe turns PATH ROUNDS SPARE | hold NODE | halt NODE | errno PATH |"
               " forked PATH | store PATH SIZE\n");
  return 2;
}
