// SPDX-License-Identifier: MIT
// The camera's property table: four-letter names with a number or a text
// value. The set the camera keeps:
//
//   name    form    access      default                  meaning
//   "mhbs"  number  read/write  --mhbs (4096)            block limit of both transfer
//                                                        directions, 81 .. 1 MiB + 80
//   "scpn"  text    read-only   "KAMVIO VIRTUAL CAMERA"  product name
//   "fwvr"  text    read-only   "1.0"                    firmware version
//   "ownr"  text    read/write  ""                       owner's name, up to 32 bytes
//   "iqlt"  number  read/write  85                       JPEG quality of captures, 1 .. 100
//   "btlv"  number  read-only   100                      battery level in percent
//
// A text value is set in block form (the 32-byte area up to its first NUL), a
// number in number form; the other form is refused.
#ifndef KAMVIO_CAMERA_PROPERTIES_H
#define KAMVIO_CAMERA_PROPERTIES_H

#include <cstdint>
#include <string>
#include <vector>

namespace kamvio::camera {

class PropertyTable {
 public:
  explicit PropertyTable(uint32_t mhbs);

  // Appends the GetProperty reply payload (name echo, form, value length,
  // then the value at offset 12). Returns a result code; nothing is appended
  // on failure.
  int16_t Get(const std::string& name, std::vector<uint8_t>* payload) const;
  int16_t SetNumber(const std::string& name, uint32_t value);
  int16_t SetText(const std::string& name, const uint8_t* area, size_t size);

  uint32_t Number(const std::string& name) const;  // 0 for unknown names or text
  std::string Text(const std::string& name) const;

 private:
  struct Property {
    std::string name;
    bool isText = false;
    bool writable = false;
    uint32_t number = 0;
    std::string text;
    uint32_t min = 0, max = 0;  // number range accepted by SetProperty
  };
  const Property* Find(const std::string& name) const;
  Property* Find(const std::string& name);
  std::vector<Property> table_;
};

}  // namespace kamvio::camera

#endif
