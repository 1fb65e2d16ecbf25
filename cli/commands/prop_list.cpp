// SPDX-License-Identifier: MIT
// prop list: every property kamvio knows, its form, whether it can be set,
// and its current value. A name this camera does not keep is shown as
// such, not left out.
#include <algorithm>
#include <string>
#include <vector>

#include "cli/command_table.h"
#include "cli/camera/properties.h"

namespace kamvio::cli {
namespace {

constexpr int kUnknownProperty = 0x200C;

struct Row {
  const KnownProperty* property = nullptr;
  bool present = false;
  PropertyValue value;
};

std::string Padded(std::string text, size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

int PropList(const Camera& camera) {
  std::vector<Row> rows;
  for (const KnownProperty& p : KnownProperties()) {
    Row row;
    row.property = &p;
    try {
      row.value = ReadProperty(camera, p.name, p.form);
      row.present = true;
    } catch (const qxkamvio::CameraError& e) {
      // Any other failure (no answer, a refusal) would make the list lie.
      if (e.Code() != kUnknownProperty) {
        return Report(FromCameraError(e, "property " + p.name, "property-failed", "cannot read it"));
      }
    }
    rows.push_back(row);
  }
  // Text values are quoted, so an empty one shows.
  auto shown = [](const Row& r) {
    if (!r.present) return std::string("(not on this camera)");
    return r.property->form == PropertyForm::kText ? "\"" + r.value.text + "\"" : r.value.text;
  };
  size_t width = 0;
  for (const Row& r : rows) width = std::max(width, shown(r).size());
  width = std::min<size_t>(width, 36);
  for (const Row& r : rows) {
    const KnownProperty& p = *r.property;
    Json o{{"type", "property"},   {"name", p.name},
           {"form", FormName(p.form)}, {"writable", p.writable},
           {"present", r.present}, {"value", r.present ? r.value.json : Json(nullptr)},
           {"meaning", p.meaning}};
    Emit(p.name + "  " + Padded(FormName(p.form), 6) + "  " + (p.writable ? "read/write" : "read-only ") + "  " +
             Padded(shown(r), width) + "  " + p.meaning,
         o);
  }
  return kOk;
}

}  // namespace

CommandRow PropListCommand() {
  CommandRow row;
  row.name = "prop list";
  row.help = "Every property kamvio knows: name, number or text, read/write, current value, meaning";
  row.run = [](Camera* camera) { return PropList(*camera); };
  return row;
}

}  // namespace kamvio::cli
