// USB cameras as the kamvio tool sees them (see usb_devices.h), and why a
// "usb:" path or a /dev/bus/usb node did not open: not found (with what is
// present), permission denied (the node and the udev rule), or busy (who
// holds the node open, from /proc).
#include "cli/usb_devices.h"

#include <dirent.h>
#include <libusb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>

#include "cli/diagnosis.h"

namespace kamvio::cli {
namespace {

constexpr int kStillImageClass = 6;
// ListDevicesCommand spells this name out in its own text, so a rename has to be made there too.
constexpr const char kRule[] = "60-qxkamvio.rules";

// Frees libusb's context and device list when a look at the bus ends.
class Bus {
 public:
  // If libusb can't start, the list stays null and the count 0, so a loop over the bus does
  // nothing and the destructor skips both calls.
  Bus() {
    if (libusb_init(&context_) != 0) {
      context_ = nullptr;
      return;
    }
    count_ = libusb_get_device_list(context_, &list_);
    // A negative count is a libusb error code; as 0 it can serve as a loop bound.
    if (count_ < 0) count_ = 0;
  }
  // The list goes before the context it came from. The 1 also drops the list's reference on each
  // device, so a device pointer taken from here must not be used once the Bus is gone.
  ~Bus() {
    if (list_ != nullptr) libusb_free_device_list(list_, 1);
    if (context_ != nullptr) libusb_exit(context_);
  }
  // A copy would free the same list and context twice.
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;
  ssize_t size() const { return count_; }
  // There is no range check: i must be from 0 to size() - 1.
  libusb_device* operator[](ssize_t i) const { return list_[i]; }

 private:
  libusb_context* context_ = nullptr;
  libusb_device** list_ = nullptr;
  ssize_t count_ = 0;
};

bool HasStillImageInterface(libusb_device* device) {
  libusb_config_descriptor* config = nullptr;
  if (libusb_get_active_config_descriptor(device, &config) != 0 || config == nullptr) return false;
  bool found = false;
  for (int i = 0; i < config->bNumInterfaces; ++i) {
    const libusb_interface& intf = config->interface[i];
    if (intf.num_altsetting > 0 && intf.altsetting[0].bInterfaceClass == kStillImageClass) found = true;
  }
  libusb_free_config_descriptor(config);
  return found;
}

// The kernel's name for the device in sysfs: "1-1.4" (bus, then ports).
std::string SysfsName(libusb_device* device) {
  // USB allows at most seven ports in a chain, so eight places are enough. A root hub has no port
  // numbers and gives 0, an error gives a negative number; both end as "".
  uint8_t ports[8];
  const int n = libusb_get_port_numbers(device, ports, sizeof ports);
  if (n <= 0) return "";
  std::string name = std::to_string(libusb_get_bus_number(device)) + "-";
  // On bus 1, ports 1 and 4 build "1-", "1-1", then "1-1.4".
  for (int i = 0; i < n; ++i) name += (i > 0 ? "." : "") + std::to_string(ports[i]);
  return name;
}

// A sysfs attribute without its newline; readable by everyone, unlike the
// device's own string descriptors.
std::string Attribute(const std::string& device, const char* name) {
  // When the device lacks the attribute the file doesn't open, getline reads nothing and "" is
  // returned, which callers take as unknown.
  std::ifstream in("/sys/bus/usb/devices/" + device + "/" + name);
  std::string value;
  std::getline(in, value);
  return value;
}

// Fills the record without opening the device, so it works for a camera this user may not open or
// that another program holds.
UsbCamera Describe(libusb_device* device) {
  UsbCamera c;
  libusb_device_descriptor dd{};
  libusb_get_device_descriptor(device, &dd);
  c.bus = libusb_get_bus_number(device);
  c.address = libusb_get_device_address(device);
  c.vendor = dd.idVendor;
  c.product = dd.idProduct;
  char node[48];
  // Bus 1, address 7 gives /dev/bus/usb/001/007; the zero padding is part of the node's name.
  std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", c.bus, c.address);
  c.node = node;
  // Both rights are asked for because libusb needs the node open for reading and writing to talk
  // to the device.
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

struct PathQuery {
  bool any = false;         // "usb:"
  bool byIds = false;       // usb:VVVV:PPPP[:SERIAL]
  unsigned vendor = 0, product = 0;
  std::string serial;
  bool byAddress = false;   // usb:BUS,ADDR or the node
  unsigned bus = 0, address = 0;
};

bool Number(const std::string& text, int base, unsigned limit, unsigned* value) {
  if (text.empty() || text.size() > (base == 16 ? 4u : 3u)) return false;
  char* end = nullptr;
  const unsigned long v = std::strtoul(text.c_str(), &end, base);
  if (*end != '\0' || v > limit || text[0] == '-' || text[0] == '+') return false;
  *value = static_cast<unsigned>(v);
  return true;
}

std::optional<PathQuery> ParseUsbPath(const std::string& path) {
  PathQuery q;
  const std::string node = "/dev/bus/usb/";
  if (path.compare(0, node.size(), node) == 0) {
    const std::string rest = path.substr(node.size());
    const size_t slash = rest.find('/');
    q.byAddress = slash != std::string::npos && Number(rest.substr(0, slash), 10, 255, &q.bus) &&
                  Number(rest.substr(slash + 1), 10, 255, &q.address);
    return q.byAddress ? std::optional<PathQuery>(q) : std::nullopt;
  }
  if (path.compare(0, 4, "usb:") != 0) return std::nullopt;
  const std::string rest = path.substr(4);
  if (rest.empty()) {
    q.any = true;
    return q;
  }
  const size_t comma = rest.find(',');
  if (comma != std::string::npos) {
    q.byAddress = Number(rest.substr(0, comma), 10, 255, &q.bus) && Number(rest.substr(comma + 1), 10, 255, &q.address);
    return q.byAddress ? std::optional<PathQuery>(q) : std::nullopt;
  }
  const size_t colon = rest.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const size_t second = rest.find(':', colon + 1);
  const std::string productText =
      rest.substr(colon + 1, second == std::string::npos ? std::string::npos : second - colon - 1);
  if (!Number(rest.substr(0, colon), 16, 0xFFFF, &q.vendor) || !Number(productText, 16, 0xFFFF, &q.product)) {
    return std::nullopt;
  }
  if (second != std::string::npos) q.serial = rest.substr(second + 1);
  q.byIds = true;
  return q;
}

bool Matches(const PathQuery& q, const UsbCamera& c) {
  if (q.any) return true;
  if (q.byAddress) return q.bus == c.bus && q.address == c.address;
  return q.vendor == c.vendor && q.product == c.product && (q.serial.empty() || q.serial == c.serial);
}

// Each entry begins with its own line break, so the text can follow a colon directly.
std::string ListText(const std::vector<UsbCamera>& cameras) {
  std::string text;
  for (const UsbCamera& c : cameras) text += "\n    " + Describe(c);
  return text;
}

// The programs that hold the node open, as "name (pid N)", from /proc.
std::vector<std::string> Holders(const std::string& node) {
  // A holder is recognised by device and inode number, not by the path it used to open the node.
  std::vector<std::string> found;
  struct stat target {};
  if (::stat(node.c_str(), &target) != 0) return found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  const std::string self = std::to_string(::getpid());
  while (dirent* entry = ::readdir(proc)) {
    const std::string pid = entry->d_name;
    // Only all-digit entries in /proc are processes. This tool's own process is left out, so it is
    // never named as the one in the way.
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
    const std::string fdDir = "/proc/" + pid + "/fd";
    DIR* fds = ::opendir(fdDir.c_str());
    if (fds == nullptr) continue;  // another user's process: /proc does not tell us
    bool holds = false;
    while (dirent* fd = ::readdir(fds)) {
      struct stat st {};
      // stat follows the link in fd to the open file itself. The dot test skips "." and "..", and
      // a descriptor closed in the meantime just fails stat and is passed over.
      if (fd->d_name[0] != '.' && ::stat((fdDir + "/" + fd->d_name).c_str(), &st) == 0 &&
          st.st_dev == target.st_dev && st.st_ino == target.st_ino) {
        holds = true;
        break;
      }
    }
    ::closedir(fds);
    if (!holds) continue;
    // The process may have ended since its descriptors were read; the name is then empty and "a
    // program" stands in for it.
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
  std::vector<UsbCamera> cameras;
  Bus bus;
  for (ssize_t i = 0; i < bus.size(); ++i) {
    if (HasStillImageInterface(bus[i])) cameras.push_back(Describe(bus[i]));
  }
  std::sort(cameras.begin(), cameras.end(), [](const UsbCamera& a, const UsbCamera& b) {
    return a.bus != b.bus ? a.bus < b.bus : a.address < b.address;
  });
  return cameras;
}

// A serial number containing ':' can't go into a path whose parts are split by ':', so such a
// camera is named by bus and address, like one without a serial: "usb:001,007".
std::string UsbPathOf(const UsbCamera& c) {
  char text[64];
  if (!c.serial.empty() && c.serial.find(':') == std::string::npos) {
    std::snprintf(text, sizeof text, "usb:%04x:%04x:", c.vendor, c.product);
    // The serial is added outside the fixed buffer, so a long one is not cut.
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
  // The space goes in only when a maker is known, so a lone product name has none in front.
  if (!c.productName.empty()) name += (name.empty() ? "" : " ") + c.productName;
  if (!name.empty()) text += "  " + name;
  if (!c.serial.empty()) text += ", serial " + c.serial;
  return text;
}

// Finding no camera is no failure: the exit code is 0 too, and the message goes to standard error
// so that standard output holds camera lines only.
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

// *note is set on every path, so note must not be null. An empty result means that no choice was
// made, and the note tells why.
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
  const bool usbLike = path.compare(0, 4, "usb:") == 0 || path.compare(0, 13, "/dev/bus/usb/") == 0;
  if (!usbLike) return std::nullopt;
  const std::optional<PathQuery> query = ParseUsbPath(path);
  if (!query) {
    return Diagnosis{"bad-usb-path", "\"" + path + "\" is not a USB device path",
                     "use usb:, usb:VVVV:PPPP[:SERIAL], usb:BUS,ADDR or /dev/bus/usb/BBB/DDD"};
  }
  const std::vector<UsbCamera> cameras = ListUsbCameras();
  std::vector<UsbCamera> matches;
  for (const UsbCamera& c : cameras) {
    if (Matches(*query, c)) matches.push_back(c);
  }
  if (matches.empty()) {
    if (cameras.empty()) {
      return Diagnosis{"no-such-camera", "no USB camera matches " + path + ": no USB still camera is plugged in",
                       "check the cable and that the camera is switched on"};
    }
    return Diagnosis{"no-such-camera", "no USB camera matches " + path + "; present:" + ListText(cameras),
                     "use one of these paths with --device (kamvio devices lists them)"};
  }
  if (query->any && matches.size() > 1) {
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
