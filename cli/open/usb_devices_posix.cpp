// SPDX-License-Identifier: MIT
// USB cameras as the kamvio tool sees them (see usb_devices.h), and why a
// "usb:" path or a /dev/bus/usb node did not open: not found (with what is
// present), permission denied (the node and the udev rule), or busy (who
// holds the node open, from /proc).
#include "cli/open/usb_devices.h"

#include <dirent.h>
#include <libusb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>

#include "cli/open/diagnosis.h"
#include "host/posix/shared_facts.h"

namespace kamvio::cli {
namespace {

using host::usb::ComesBefore;
using host::usb::HasStillImageInterface;
using host::usb::IsUsbPath;
using host::usb::ParsePath;
using host::usb::Target;

constexpr const char kRule[] = "60-qxkamvio.rules";

// Frees libusb's context and device list when a look at the bus ends.
class Bus {
 public:
  Bus() {
    if (libusb_init(&context_) != 0) {
      context_ = nullptr;
      return;
    }
    count_ = libusb_get_device_list(context_, &list_);
    if (count_ < 0) count_ = 0;
  }
  ~Bus() {
    if (list_ != nullptr) libusb_free_device_list(list_, 1);
    if (context_ != nullptr) libusb_exit(context_);
  }
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;
  ssize_t size() const { return count_; }
  libusb_device* operator[](ssize_t i) const { return list_[i]; }

 private:
  libusb_context* context_ = nullptr;
  libusb_device** list_ = nullptr;
  ssize_t count_ = 0;
};

// The kernel's name for the device in sysfs: "1-1.4" (bus, then ports).
std::string SysfsName(libusb_device* device) {
  uint8_t ports[8];
  const int n = libusb_get_port_numbers(device, ports, sizeof ports);
  if (n <= 0) return "";
  std::string name = std::to_string(libusb_get_bus_number(device)) + "-";
  for (int i = 0; i < n; ++i) name += (i > 0 ? "." : "") + std::to_string(ports[i]);
  return name;
}

// A sysfs attribute without its newline; readable by everyone, unlike the
// device's own string descriptors.
std::string Attribute(const std::string& device, const char* name) {
  std::ifstream in("/sys/bus/usb/devices/" + device + "/" + name);
  std::string value;
  std::getline(in, value);
  return value;
}

UsbCamera Describe(libusb_device* device) {
  UsbCamera c;
  libusb_device_descriptor dd{};
  libusb_get_device_descriptor(device, &dd);
  c.bus = libusb_get_bus_number(device);
  c.address = libusb_get_device_address(device);
  c.vendor = dd.idVendor;
  c.product = dd.idProduct;
  char node[48];
  std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", c.bus, c.address);
  c.node = node;
  c.canOpen = ::access(node, R_OK | W_OK) == 0;
  const std::string sysfs = SysfsName(device);
  if (!sysfs.empty()) {
    c.manufacturer = Attribute(sysfs, "manufacturer");
    c.productName = Attribute(sysfs, "product");
    c.serial = Attribute(sysfs, "serial");
  }
  return c;
}

// --- what a path names -------------------------------------------------------------

// Whether a listed camera is the one a path names: as the library matches,
// but among still cameras only and with the serial number sysfs shows everyone.
bool Matches(const Target& t, const UsbCamera& c) {
  switch (t.kind) {
    case Target::kAny: return true;
    case Target::kBusAddress: return t.bus == c.bus && t.address == c.address;
    case Target::kVendorProduct:
      return t.vendor == c.vendor && t.product == c.product && (!t.hasSerial || t.serial == c.serial);
  }
  return false;
}

std::string ListText(const std::vector<UsbCamera>& cameras) {
  std::string text;
  for (const UsbCamera& c : cameras) text += "\n    " + Describe(c);
  return text;
}

// The programs that hold the node open, as "name (pid N)", from /proc.
std::vector<std::string> Holders(const std::string& node) {
  std::vector<std::string> found;
  struct stat target {};
  if (::stat(node.c_str(), &target) != 0) return found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  const std::string self = std::to_string(::getpid());
  while (dirent* entry = ::readdir(proc)) {
    const std::string pid = entry->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
    const std::string fdDir = "/proc/" + pid + "/fd";
    DIR* fds = ::opendir(fdDir.c_str());
    if (fds == nullptr) continue;  // another user's process: /proc does not tell us
    bool holds = false;
    while (dirent* fd = ::readdir(fds)) {
      struct stat st {};
      if (fd->d_name[0] != '.' && ::stat((fdDir + "/" + fd->d_name).c_str(), &st) == 0 &&
          st.st_dev == target.st_dev && st.st_ino == target.st_ino) {
        holds = true;
        break;
      }
    }
    ::closedir(fds);
    if (!holds) continue;
    std::ifstream comm("/proc/" + pid + "/comm");
    std::string name;
    std::getline(comm, name);
    found.push_back((name.empty() ? "a program" : name) + " (pid " + pid + ")");
  }
  ::closedir(proc);
  return found;
}

}  // namespace

std::vector<UsbCamera> ListUsbCameras() {
  Bus bus;
  std::vector<libusb_device*> devices;
  for (ssize_t i = 0; i < bus.size(); ++i) {
    if (HasStillImageInterface(bus[i])) devices.push_back(bus[i]);
  }
  std::sort(devices.begin(), devices.end(), ComesBefore);
  std::vector<UsbCamera> cameras;
  for (libusb_device* device : devices) cameras.push_back(Describe(device));
  return cameras;
}

std::string UsbPathOf(const UsbCamera& c) {
  char text[64];
  if (!c.serial.empty() && c.serial.find(':') == std::string::npos) {
    std::snprintf(text, sizeof text, "usb:%04x:%04x:", c.vendor, c.product);
    return text + c.serial;
  }
  std::snprintf(text, sizeof text, "usb:%03u,%03u", c.bus, c.address);
  return text;
}

std::string Describe(const UsbCamera& c) {
  char ids[16];
  std::snprintf(ids, sizeof ids, "%04x:%04x", c.vendor, c.product);
  std::string text = UsbPathOf(c) + "  " + ids;
  std::string name = c.manufacturer;
  if (!c.productName.empty()) name += (name.empty() ? "" : " ") + c.productName;
  if (!name.empty()) text += "  " + name;
  if (!c.serial.empty()) text += ", serial " + c.serial;
  return text;
}

int ListDevicesCommand() {
  const std::vector<UsbCamera> cameras = ListUsbCameras();
  if (cameras.empty()) {
    std::fprintf(stderr, "kamvio: no USB still camera is plugged in (check the cable and that it is on)\n");
    return 0;
  }
  for (const UsbCamera& c : cameras) {
    std::printf("%s  %s\n", Describe(c).c_str(),
                c.canOpen ? "(you may open it)" : "(no permission: install the udev rule 60-qxkamvio.rules)");
  }
  return 0;
}

std::string ChooseOnlyUsbCamera(std::string* note) {
  const std::vector<UsbCamera> cameras = ListUsbCameras();
  if (cameras.empty()) {
    *note = "no USB still camera is plugged in";
    return "";
  }
  if (cameras.size() > 1) {
    *note = "several USB cameras are plugged in; choose one with --device:" + ListText(cameras);
    return "";
  }
  *note = "using the only USB camera present: " + Describe(cameras[0]);
  return UsbPathOf(cameras[0]);
}

std::optional<Diagnosis> DiagnoseUsbOpenFailure(const std::string& path) {
  if (!IsUsbPath(path.c_str())) return std::nullopt;
  Target target;
  if (!ParsePath(path.c_str(), &target)) {
    return Diagnosis{"bad-usb-path", "\"" + path + "\" is not a USB device path",
                     "use usb:, usb:VVVV:PPPP[:SERIAL], usb:BUS,ADDR or /dev/bus/usb/BBB/DDD"};
  }
  const std::vector<UsbCamera> cameras = ListUsbCameras();
  std::vector<UsbCamera> matches;
  for (const UsbCamera& c : cameras) {
    if (Matches(target, c)) matches.push_back(c);
  }
  if (matches.empty()) {
    if (cameras.empty()) {
      return Diagnosis{"no-such-camera", "no USB camera matches " + path + ": no USB still camera is plugged in",
                       "check the cable and that the camera is switched on"};
    }
    return Diagnosis{"no-such-camera", "no USB camera matches " + path + "; present:" + ListText(cameras),
                     "use one of these paths with --device (kamvio devices lists them)"};
  }
  if (target.kind == Target::kAny && matches.size() > 1) {
    return Diagnosis{"several-cameras", "several USB cameras are plugged in:" + ListText(matches),
                     "name one with --device"};
  }
  const UsbCamera& camera = matches.front();
  if (!camera.canOpen) {
    return Diagnosis{"permission-denied", "no permission to open " + camera.node + " (" + Describe(camera) + ")",
                     std::string("install the udev rule ") + kRule +
                         " (see \"Using a real camera on Linux\" in the README), then unplug and replug the camera"};
  }
  const std::vector<std::string> holders = Holders(camera.node);
  if (!holders.empty()) {
    std::string who;
    for (const std::string& h : holders) who += (who.empty() ? "" : ", ") + h;
    return Diagnosis{"camera-busy", "the camera at " + camera.node + " is in use by " + who,
                     "stop that program (a desktop photo-import service such as gvfs-gphoto2-volume-monitor: "
                     "unmount the camera in the file manager), then try again"};
  }
  return Diagnosis{"camera-busy", "the camera at " + camera.node + " could not be claimed (" + Describe(camera) + ")",
                   "another program may be using it: close photo-import tools, or unplug and replug the camera"};
}

}  // namespace kamvio::cli
