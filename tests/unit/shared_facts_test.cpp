// SPDX-License-Identifier: MIT
// python/qxkamvio/diagnosis.py mirrors two of the host's shared facts
// (host/posix/shared_facts.h) in Python: the runtime folder's order and the
// USB path prefixes. Each case asks both readings and wants the same answer,
// so a change to one side fails here until the other follows.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "host/posix/shared_facts.h"

namespace {

// diagnosis.py loaded on its own (not the package, which needs the built
// library), then `expression` printed.
std::string AskPython(const std::string& expression) {
  const std::string script =
      "import importlib.util as u\n"
      "s = u.spec_from_file_location('d', '" KAMVIO_DIAGNOSIS_PY "')\n"
      "d = u.module_from_spec(s)\n"
      "s.loader.exec_module(d)\n"
      "print(" + expression + ")\n";
  const std::string command = std::string(KAMVIO_PYTHON) + " -B -c \"$KAMVIO_FACTS_SCRIPT\"";
  setenv("KAMVIO_FACTS_SCRIPT", script.c_str(), 1);
  FILE* out = popen(command.c_str(), "r");
  if (out == nullptr) return "(python did not start)";
  std::string text;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, out)) > 0) text.append(buf, n);
  const int status = pclose(out);
  if (status != 0) return "(python failed: " + text + ")";
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

struct RuntimeCase {
  const char* name;
  const char* runtimeDir;  // nullptr: unset
  const char* home;        // nullptr: unset
};

class RuntimeFolder : public ::testing::TestWithParam<RuntimeCase> {};

TEST_P(RuntimeFolder, PythonChoosesTheLibrarysFolder) {
  const RuntimeCase& c = GetParam();
  const char* savedRuntime = getenv("KAMVIO_RUNTIME_DIR");
  const char* savedHome = getenv("HOME");
  const std::string keepRuntime = savedRuntime ? savedRuntime : "", keepHome = savedHome ? savedHome : "";
  if (c.runtimeDir) setenv("KAMVIO_RUNTIME_DIR", c.runtimeDir, 1); else unsetenv("KAMVIO_RUNTIME_DIR");
  if (c.home) setenv("HOME", c.home, 1); else unsetenv("HOME");
  const std::string library = kamvio::host::posix::RuntimeDirFromEnvironment();
  const std::string python = AskPython("d.runtime_directory()");
  if (savedRuntime) setenv("KAMVIO_RUNTIME_DIR", keepRuntime.c_str(), 1); else unsetenv("KAMVIO_RUNTIME_DIR");
  if (savedHome) setenv("HOME", keepHome.c_str(), 1); else unsetenv("HOME");
  EXPECT_EQ(python, library);
}

// The password database knows the user running the tests, so $HOME counts
// only for a user it does not know; it must not move the folder here.
INSTANTIATE_TEST_SUITE_P(Cases, RuntimeFolder,
                         ::testing::Values(RuntimeCase{"Explicit", "/tmp/kamvio-facts-explicit", "/tmp"},
                                           RuntimeCase{"EmptyIsUnset", "", "/tmp"},
                                           RuntimeCase{"HomeOfTheDatabase", nullptr, "/tmp"},
                                           RuntimeCase{"NoHome", nullptr, nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UsbPaths, PythonTakesThePathsTheLibraryTakesForUsb) {
  for (const char* path : {"usb:", "usb:04b0:0428", "usb:1,7", "usb:nonsense", "/dev/bus/usb/001/007",
                           "/dev/bus/usb/", "/dev/bus/usbx", "USB:", "usb", "/tmp/camera.sock", ""}) {
    const bool library = kamvio::host::usb::IsUsbPath(path);
    const std::string python = AskPython("d.diagnose_open_failure('" + std::string(path) + "').name");
    EXPECT_EQ(python == "usb-open-failed", library) << "path \"" << path << "\": python says " << python;
  }
}

}  // namespace
