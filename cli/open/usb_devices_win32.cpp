// SPDX-License-Identifier: MIT
// Still-image devices on Windows (see usb_devices.h): the usbscan driver
// gives each camera a device name Usbscan0, Usbscan1, ..., which the library
// opens as \\.\UsbscanN. The names come from the system's list of device
// names; vendor and product are not known here.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>

#include "cli/open/diagnosis.h"
#include "cli/open/usb_devices.h"

namespace kamvio::cli {
namespace {

std::string Ascii(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) out += c < 128 ? static_cast<char>(c) : '?';
  return out;
}

std::string ListText(const std::vector<UsbCamera>& cameras) {
  std::string text;
  for (const UsbCamera& c : cameras) text += "\n  " + Describe(c);
  return text;
}

}  // namespace

std::vector<UsbCamera> ListUsbCameras() {
  std::vector<wchar_t> names(1 << 16);
  DWORD n = 0;
  while ((n = QueryDosDeviceW(nullptr, names.data(), static_cast<DWORD>(names.size()))) == 0 &&
         GetLastError() == ERROR_INSUFFICIENT_BUFFER && names.size() < (1u << 24)) {
    names.resize(names.size() * 4);
  }
  std::vector<UsbCamera> cameras;
  for (const wchar_t* name = names.data(); n > 0 && *name != L'\0'; name += std::wcslen(name) + 1) {
    if (_wcsnicmp(name, L"Usbscan", 7) != 0) continue;
    UsbCamera camera;
    camera.node = "\\\\.\\" + Ascii(name);
    camera.canOpen = true;
    cameras.push_back(camera);
  }
  std::sort(cameras.begin(), cameras.end(), [](const UsbCamera& a, const UsbCamera& b) {
    return a.node.size() != b.node.size() ? a.node.size() < b.node.size() : a.node < b.node;
  });
  return cameras;
}

std::string UsbPathOf(const UsbCamera& camera) { return camera.node; }

std::string Describe(const UsbCamera& camera) { return camera.node + "  still-image device"; }

int ListDevicesCommand() {
  const std::vector<UsbCamera> cameras = ListUsbCameras();
  if (cameras.empty()) {
    std::fprintf(stderr, "kamvio: no USB still camera is plugged in (check the cable, that it is on and that "
                         "Windows installed it as an imaging device)\n");
    return 0;
  }
  for (const UsbCamera& c : cameras) std::printf("%s\n", Describe(c).c_str());
  return 0;
}

std::string ChooseOnlyUsbCamera(std::string* note) {
  const std::vector<UsbCamera> cameras = ListUsbCameras();
  if (cameras.empty()) {
    *note = "no USB still camera is plugged in";
    return "";
  }
  if (cameras.size() > 1) {
    *note = "several still-image devices are present; choose one with --device:" + ListText(cameras);
    return "";
  }
  *note = "using the only still-image device present: " + Describe(cameras[0]);
  return UsbPathOf(cameras[0]);
}

// The library takes no usb: paths on Windows; a device path is examined by
// DiagnoseOpenFailure itself.
std::optional<Diagnosis> DiagnoseUsbOpenFailure(const std::string&) { return std::nullopt; }

}  // namespace kamvio::cli
