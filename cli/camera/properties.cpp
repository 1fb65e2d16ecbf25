// SPDX-License-Identifier: MIT
// The properties kamvio knows (see properties.h).
#include "cli/camera/properties.h"

namespace kamvio::cli {

const std::vector<KnownProperty>& KnownProperties() {
  static const std::vector<KnownProperty> table = {
      {"mhbs", PropertyForm::kNumber, true, "block limit of transfers in bytes"},
      {"scpn", PropertyForm::kText, false, "product name"},
      {"fwvr", PropertyForm::kText, false, "firmware version"},
      {"ownr", PropertyForm::kText, true, "owner's name, up to 32 bytes"},
      {"iqlt", PropertyForm::kNumber, true, "JPEG quality of captures, 1 to 100"},
      {"btlv", PropertyForm::kNumber, false, "battery level in percent"},
  };
  return table;
}

const KnownProperty* FindKnownProperty(const std::string& name) {
  for (const KnownProperty& p : KnownProperties()) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

const char* FormName(PropertyForm form) { return form == PropertyForm::kText ? "text" : "number"; }

PropertyValue ReadProperty(const Camera& camera, const std::string& name, PropertyForm form) {
  if (form == PropertyForm::kNumber) {
    const uint32_t number = camera.session.Property(name);
    return {std::to_string(number), Json(number)};
  }
  const std::string text = camera.session.TextProperty(name);
  // A number below 2^24 starts with a zero byte, so read as text it is
  // empty; an empty text is too short to be read as a number.
  if (text.empty() && FindKnownProperty(name) == nullptr) {
    uint32_t number = 0;
    try {
      number = camera.session.Property(name);
    } catch (const std::exception&) {
    }
    if (number != 0) {
      Throw("wrong-form", "property " + name + " holds a number (" + std::to_string(number) + "), not text",
            kFailed, "leave out --text");
    }
  }
  return {text, Json(text)};
}

}  // namespace kamvio::cli
