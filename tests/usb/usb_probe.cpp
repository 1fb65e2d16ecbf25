// SPDX-License-Identifier: MIT
// A second program on the emulated USB camera, started by usb_test under
// umockdev's preload:
//
//   usb_probe turns PATH ROUNDS SPARE   opens PATH with KamvioInitialize and
//                                       asks the camera's status ROUNDS times;
//                                       exit 0 when every answer came. Prints
//                                       how many holds of other processes
//                                       began, at worst, between one call's
//                                       asking for the camera and its hold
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
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>  // before linux/usbdevice_fs.h
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <linux/usbdevice_fs.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "QxKamvio.h"
#include "host/posix/lock_record.h"
#include "host/posix/runtime_dir.h"

namespace {

using kamvio::host::posix::LockRecord;

// Overtakes, counted without a clock: the camera record's count of holds
// begun, read before a call asks for the camera and again at the call's
// first request (which goes out inside its hold). The holds begun between
// the two, less its own, went first.
// Atomics: the request may go out on a thread of the library's.
std::atomic<const LockRecord*> g_record{nullptr};
std::atomic<bool> g_armed{false}, g_held{false};
std::atomic<uint64_t> g_turnsInHold{0};

// The record of the camera this process holds now: the lock file in the
// runtime folder that names it as holder.
const LockRecord* OwnRecord() {
  const std::string dir = kamvio::host::posix::RuntimeDirFromEnvironment();
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return nullptr;
  const LockRecord* found = nullptr;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    // Not the lock of the time before a camera is open.
    if (found != nullptr || name.rfind("QxKamvioMutex.", 0) != 0 || name == "QxKamvioMutex.lock") continue;
    const int fd = ::open((dir + "/" + name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat st {};
    if (fd < 0) continue;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= static_cast<off_t>(sizeof(LockRecord))) {
      void* map = ::mmap(nullptr, sizeof(LockRecord), PROT_READ, MAP_SHARED, fd, 0);
      if (map != MAP_FAILED) {
        const auto* r = static_cast<const LockRecord*>(map);
        if (std::memcmp(r->magic, kamvio::host::posix::kLockMagic, sizeof r->magic) == 0 &&
            kamvio::host::posix::LoadField(r->holder) == static_cast<uint32_t>(::getpid())) {
          found = r;
        } else {
          ::munmap(map, sizeof(LockRecord));
        }
      }
    }
    ::close(fd);
  }
  ::closedir(d);
  return found;
}

}  // namespace

// Every bulk transfer of the library comes here first (this program's
// definition comes before libusb's).
extern "C" int libusb_bulk_transfer(struct libusb_device_handle* handle, unsigned char endpoint, unsigned char* data,
                                    int length, int* transferred, unsigned int timeout) {
  using Real = int (*)(libusb_device_handle*, unsigned char, unsigned char*, int, int*, unsigned int);
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "libusb_bulk_transfer"));
  if ((endpoint & 0x80) == 0 && g_armed.exchange(false)) {
    if (g_record.load() == nullptr) g_record = OwnRecord();
    if (const LockRecord* record = g_record.load()) {
      g_turnsInHold = kamvio::host::posix::LoadField(record->turns);
      g_held = true;
    }
  }
  return real(handle, endpoint, data, length, transferred, timeout);
}

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "turns") == 0) {
    for (int i = 0; i < std::atoi(argv[4]); ++i) {
      if (::open("/dev/null", O_RDONLY) < 0) return 3;
    }
    if (KamvioInitialize(argv[2]) != 1) return 1;
    const int rounds = std::atoi(argv[3]);
    uint64_t worst = 0;
    int measured = 0;
    for (int i = 0; i < rounds; ++i) {
      const LockRecord* record = g_record.load();
      const bool known = record != nullptr;
      const uint64_t before = known ? kamvio::host::posix::LoadField(record->turns) : 0;
      g_armed = true;
      g_held = false;
      if (KamvioIsKamvioConnected() == 0) return 2;
      g_armed = false;
      if (known && g_held && g_turnsInHold > before) {
        worst = std::max(worst, g_turnsInHold - before - 1);
        ++measured;
      }
      // A pause, as an application has between its calls.
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    KamvioExit();
    std::printf("%d calls, overtaken at most %llu times (%d calls measured)\n", rounds,
                static_cast<unsigned long long>(worst), measured);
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
