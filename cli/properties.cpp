// Properties and capture: prop get, prop set, capture.
#include <cerrno>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "QxKamvio.h"
#include "cli/commands.h"
#include "cli/library.h"
#include "cli/output.h"

namespace kamvio::cli {

// PropGet and PropSet run this before they touch the camera. It takes exactly four bytes from 0x21
// to 0x7E, so a space, a control character or a byte of a non-ASCII letter is refused.
bool ValidPropertyName(const std::string& name) {
  if (name.size() != 4) return false;
  for (char c : name) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

int PropGet(const Options& opt) {
  if (!ValidPropertyName(opt.propName)) return Fail("usage", "property names have four characters", kUsage);
  // Read before the property call: afterwards it could already hold that call's own error.
  int before = KamvioGetLastError();
  const std::string subject = "property " + opt.propName;
  if (opt.text) {
    std::vector<char> value(4096, '\0');
    if (KamvioGetProperty(opt.propName.c_str(), 1, value.data()) == 0) {
      return Report(FailureSince(before, subject, "property-failed", "cannot read it"));
    }
    Emit(value.data(), Json{{"type", "property"}, {"name", opt.propName}, {"value", value.data()}});
  } else {
    unsigned value = 0;
    if (KamvioGetProperty(opt.propName.c_str(), 0, &value) == 0) {
      return Report(FailureSince(before, subject, "property-failed", "cannot read it"));
    }
    Emit(std::to_string(value), Json{{"type", "property"}, {"name", opt.propName}, {"value", value}});
  }
  return kOk;
}

int PropSet(const Options& opt) {
  if (!ValidPropertyName(opt.propName)) return Fail("usage", "property names have four characters", kUsage);
  int before = KamvioGetLastError();
  int ok = 0;
  Json value;
  if (opt.text) {
    // The limit counts bytes, not letters: 32 ASCII letters pass, but 17 two-byte UTF-8 letters do
    // not.
    if (opt.propValue.size() > 32) return Fail("usage", "a text value has at most 32 bytes", kUsage);
    ok = KamvioSetProperty(opt.propName.c_str(), 1, opt.propValue.data(), static_cast<int>(opt.propValue.size()));
    value = opt.propValue;
  } else {
    const std::string& v = opt.propValue;
    char* end = nullptr;
    errno = 0;
    // Base 0 lets the prefix choose: "16" and "0x10" both give 16, while "010" is octal and gives
    // 8.
    unsigned long long n = std::strtoull(v.c_str(), &end, 0);
    // An empty value leaves end on a zero byte and would pass as 0, so it needs its own test.
    // strtoull accepts a leading minus and wraps the result. errno catches what overflows 64 bits,
    // and the last test catches 4294967296.
    if (v.empty() || v[0] == '-' || *end != '\0' || errno != 0 || n > 0xFFFFFFFFull) {
      return Fail("usage", "'" + v + "' is not a number from 0 to 4294967295", kUsage, "use --text for text");
    }
    unsigned number = static_cast<unsigned>(n);
    ok = KamvioSetProperty(opt.propName.c_str(), 0, &number, 0);
    value = number;
  }
  if (ok == 0) {
    return Report(FailureSince(before, "property " + opt.propName, "property-failed", "the camera did not accept it"));
  }
  EmitJson(Json{{"type", "property-set"}, {"name", opt.propName}, {"value", value}});
  return kOk;
}

int Capture() {
  std::vector<std::string> beforeList = ListAllFiles(nullptr);
  std::set<std::string> known(beforeList.begin(), beforeList.end());
  // Read after the listing, so an error the listing left behind is not taken for the capture's.
  int before = KamvioGetLastError();
  if (KamvioTakePictureSeq() == 0) {
    return Report(FailureSince(before, "", "capture-failed", "the camera did not take a picture"));
  }
  // The new file is the one the listing did not have before.
  int shown = 0;
  // With A and B known and A, B and C listed now, C is reported. A shot that leaves two new files
  // gets two lines.
  for (const std::string& listed : ListAllFiles(nullptr)) {
    if (known.count(listed) != 0) continue;
    CameraFile f = SplitListed(listed);
    int size = 0;
    Json o{{"type", "captured"}, {"camera", DisplayPath(listed)}};
    // The picture exists even if its size cannot be read, so it is still reported, without the
    // size.
    if (FileSize(f, &size)) {
      o["size"] = size;
      Emit(DisplayPath(listed) + " (" + std::to_string(size) + " bytes)", o);
    } else {
      Emit(DisplayPath(listed), o);
    }
    ++shown;
  }
  if (shown == 0) return Fail("capture-failed", "the camera reported a picture, but no new file appeared");
  return kOk;
}

}  // namespace kamvio::cli
