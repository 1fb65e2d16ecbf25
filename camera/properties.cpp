// SPDX-License-Identifier: MIT
// The camera's property table (see properties.h).
#include "camera/properties.h"

#include <cstring>

#include "camera/result_codes.h"
#include "camera/wire.h"

namespace kamvio::camera {

namespace {
// Keeps the properties in a short list whose rows are fixed at construction, and converts values
// to and from their wire form. Both setters check in the same order: unknown name, read-only,
// wrong form; numbers are then checked against their range. The result code therefore names the
// first check that failed. The table takes no lock, so callers must not let a set overlap with
// other access.
constexpr uint32_t kFormNumber = 1;
constexpr uint32_t kFormText = 2;
constexpr size_t kTextArea = 32;
}  // namespace

PropertyTable::PropertyTable(uint32_t mhbs) {
  // Columns follow the members of Property: name, isText, writable, number, text, min, max. A
  // writable number needs a real range, since 0, 0 would let SetNumber accept nothing but 0.
  table_ = {
      {"mhbs", false, true, mhbs, "", 81, wire::kMaxPacket},
      {"scpn", true, false, 0, "KAMVIO VIRTUAL CAMERA", 0, 0},
      {"fwvr", true, false, 0, "1.0", 0, 0},
      {"ownr", true, true, 0, "", 0, 0},
      {"iqlt", false, true, 85, "", 1, 100},
      {"btlv", false, false, 100, "", 0, 0},
  };
}

const PropertyTable::Property* PropertyTable::Find(const std::string& name) const {
  for (const Property& p : table_) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

PropertyTable::Property* PropertyTable::Find(const std::string& name) {
  for (Property& p : table_) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

int16_t PropertyTable::Get(const std::string& name, std::vector<uint8_t>* payload) const {
  const Property* p = Find(name);
  if (p == nullptr) return code::kUnknownProperty;
  payload->insert(payload->end(), name.begin(), name.end());
  wire::AppendU32(payload, p->isText ? kFormText : kFormNumber);
  if (p->isText) {
    // The length counts the closing NUL: "1.0" is sent as length 4, an empty text as length 1.
    wire::AppendU32(payload, static_cast<uint32_t>(p->text.size() + 1));
    payload->insert(payload->end(), p->text.begin(), p->text.end());
    payload->push_back(0);
  } else {
    wire::AppendU32(payload, 4);
    wire::AppendU32(payload, p->number);
  }
  return code::kOk;
}

int16_t PropertyTable::SetNumber(const std::string& name, uint32_t value) {
  Property* p = Find(name);
  if (p == nullptr) return code::kUnknownProperty;
  if (!p->writable) return code::kReadOnlyProperty;
  if (p->isText) return code::kPropertyForm;
  if (value < p->min || value > p->max) return code::kBadParameter;
  p->number = value;
  return code::kOk;
}

int16_t PropertyTable::SetText(const std::string& name, const uint8_t* area, size_t size) {
  Property* p = Find(name);
  if (p == nullptr) return code::kUnknownProperty;
  if (!p->writable) return code::kReadOnlyProperty;
  if (!p->isText) return code::kPropertyForm;
  if (size > kTextArea) size = kTextArea;
  const void* nul = std::memchr(area, 0, size);
  // Without a NUL the whole area is the value, so a 32-byte name is kept in full. With the NUL at
  // index 3, n is 3 and the bytes after it are ignored.
  size_t n = nul == nullptr ? size : static_cast<size_t>(static_cast<const uint8_t*>(nul) - area);
  p->text.assign(reinterpret_cast<const char*>(area), n);
  return code::kOk;
}

uint32_t PropertyTable::Number(const std::string& name) const {
  const Property* p = Find(name);
  return p == nullptr || p->isText ? 0 : p->number;
}

std::string PropertyTable::Text(const std::string& name) const {
  const Property* p = Find(name);
  // A number property gives an empty string too, as its text is never set.
  return p == nullptr ? std::string() : p->text;
}

}  // namespace kamvio::camera
