// SPDX-License-Identifier: MIT
// The camera properties kamvio knows: the names this kind of camera keeps,
// the form each value travels in, and whether it can be set. The camera
// marks each value as a number or text in its reply, but the library hands
// over only the value, read in the form its caller names: a text read of a
// number gives an empty string, a number read of text gives four letters as
// a number. So the form of a known name comes from this table; for another
// name the user says it (--text), and a text read that looks like a number
// is caught.
#ifndef KAMVIO_CLI_PROPERTIES_H
#define KAMVIO_CLI_PROPERTIES_H

#include <string>
#include <vector>

#include "cli/camera/camera.h"
#include "cli/output/output.h"

namespace kamvio::cli {

enum class PropertyForm { kNumber, kText };

struct KnownProperty {
  std::string name;
  PropertyForm form;
  bool writable;
  std::string meaning;
};

// Every known property, in the order prop list shows them.
const std::vector<KnownProperty>& KnownProperties();
// The known property of that name, or null.
const KnownProperty* FindKnownProperty(const std::string& name);

const char* FormName(PropertyForm form);  // "number" or "text"

// One value read from the camera, for text ("4096", "KAMVIO VIRTUAL
// CAMERA") and for JSON (a number or a string).
struct PropertyValue {
  std::string text;
  Json json;
};

// Reads `name` in `form`. Throws qxkamvio::CameraError as the interface
// does; a text read of a name outside the table whose value the camera
// keeps as a number throws CommandFailure ("wrong-form").
PropertyValue ReadProperty(const Camera& camera, const std::string& name, PropertyForm form);

}  // namespace kamvio::cli

#endif
