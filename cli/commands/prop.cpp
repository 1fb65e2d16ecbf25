// SPDX-License-Identifier: MIT
// prop get and prop set: one camera property, in the form properties.h
// knows for it, or as the user says (--text) for a name it does not know.
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

#include "cli/command_table.h"
#include "cli/camera/properties.h"

namespace kamvio::cli {
namespace {

// Reads or writes one property by its four-character name. Both commands use the same options,
// name check and choice of form. Usage does the checking before the camera is asked for anything;
// PropGet and PropSet then take name and value as valid. FormOf is called in the check as well as
// in the run, so a value is tested in the form it is later sent in.
struct PropOptions {
  std::string name;
  std::string value;
  bool text = false;
};

// Returns "" for a good name. The range 0x21 to 0x7E leaves out the space, control characters and
// bytes beyond ASCII, whether char is signed or not.
std::string CheckName(const std::string& name) {
  if (name.size() != 4) return "property names have four printable characters";
  for (char c : name) {
    if (c < 0x21 || c > 0x7E) return "property names have four printable characters";
  }
  return "";
}

// A number from 0 to 4294967295, decimal or 0x hex.
bool ParseNumber(const std::string& v, uint32_t* number) {
  char* end = nullptr;
  // strtoull sets errno on overflow but does not clear it, so an old error would otherwise refuse
  // a good number.
  errno = 0;
  unsigned long long n = std::strtoull(v.c_str(), &end, 0);
  // Empty text needs its own test, since end would then point at the terminator as after a full
  // parse. A leading minus is refused because strtoull wraps negative numbers instead of failing.
  // 4294967295 passes, 4294967296 does not, and "12x" stops at the x. On failure *number is left
  // alone.
  if (v.empty() || v[0] == '-' || *end != '\0' || errno != 0 || n > 0xFFFFFFFFull) return false;
  *number = static_cast<uint32_t>(n);
  return true;
}

// The form a value is read or sent in: the known one, else what was asked.
PropertyForm FormOf(const PropOptions& opt) {
  // A known text property is text even without --text. For other names the flag decides, so an
  // unknown name without it is a number.
  const KnownProperty* known = FindKnownProperty(opt.name);
  if (known != nullptr && known->form == PropertyForm::kText) return PropertyForm::kText;
  return opt.text ? PropertyForm::kText : PropertyForm::kNumber;
}

int PropGet(const PropOptions& opt, const Camera& camera) {
  const PropertyForm form = FormOf(opt);
  try {
    const PropertyValue value = ReadProperty(camera, opt.name, form);
    Emit(value.text, Json{{"type", "property"}, {"name", opt.name}, {"form", FormName(form)}, {"value", value.json}});
  } catch (const qxkamvio::CameraError& e) {
    return Report(FromCameraError(e, "property " + opt.name, "property-failed", "cannot read it"));
  }
  return kOk;
}

int PropSet(const PropOptions& opt, const Camera& camera) {
  Json value;
  try {
    if (FormOf(opt) == PropertyForm::kText) {
      camera.session.SetProperty(opt.name, opt.value);
      value = opt.value;
    } else {
      uint32_t number = 0;
      // Unchecked because usage has already refused a value that does not parse.
      ParseNumber(opt.value, &number);
      camera.session.SetProperty(opt.name, number);
      value = number;
    }
  } catch (const qxkamvio::CameraError& e) {
    Failure f = FromCameraError(e, "property " + opt.name, "property-failed", "the camera did not accept it");
    // What the property takes, as prop list shows it.
    const KnownProperty* known = FindKnownProperty(opt.name);
    // Only for this code and a known name is the advice replaced; other failures keep what
    // FromCameraError gave.
    if (known != nullptr && e.Code() == 0x200A) {  // a value it cannot use
      f.fix = opt.name + " is the " + known->meaning + (known->writable ? "" : " (read-only)") +
              "; kamvio prop list shows every property";
    }
    return Report(f);
  }
  // The value is shown as it was sent: 0x10 appears as the number 16.
  EmitJson(Json{{"type", "property-set"}, {"name", opt.name}, {"value", value}});
  return kOk;
}

}  // namespace

CommandRow PropGetCommand() {
  auto opt = std::make_shared<PropOptions>();
  CommandRow row;
  row.name = "prop get";
  row.help = "Print a property's value";
  row.options = [opt](CLI::App& c) {
    c.add_option("NAME", opt->name, "Four-letter property name, e.g. mhbs (kamvio prop list shows them)")
        ->required();
    c.add_flag("-t,--text", opt->text,
               "Read the value as text: for a property kamvio does not know (it knows the form of those "
               "prop list shows)");
  };
  row.usage = [opt](const CLI::App&) -> std::string {
    std::string problem = CheckName(opt->name);
    if (!problem.empty()) return problem;
    const KnownProperty* known = FindKnownProperty(opt->name);
    // Only a name known to hold a number is refused here; --text on a known text property is
    // redundant but accepted.
    if (opt->text && known != nullptr && known->form == PropertyForm::kNumber) {
      return "property " + opt->name + " holds a number, not text: leave out --text";
    }
    return "";
  };
  row.run = [opt](Camera* camera) { return PropGet(*opt, *camera); };
  return row;
}

CommandRow PropSetCommand() {
  auto opt = std::make_shared<PropOptions>();
  CommandRow row;
  row.name = "prop set";
  row.help = "Write a property";
  row.options = [opt](CLI::App& c) {
    c.add_option("NAME", opt->name, "Four-letter property name")->required();
    c.add_option("VALUE", opt->value, "Number (decimal or 0x hex), or text for a text property")->required();
    c.add_flag("-t,--text", opt->text,
               "Send VALUE as text (at most 32 bytes); needed only for a property kamvio does not know");
  };
  row.usage = [opt](const CLI::App&) -> std::string {
    std::string problem = CheckName(opt->name);
    if (!problem.empty()) return problem;
    uint32_t number = 0;
    const bool text = FormOf(*opt) == PropertyForm::kText;
    // The limit is in bytes, not characters: eleven characters of three UTF-8 bytes each make 33
    // and are refused.
    if (text && opt->value.size() > 32) return "a text value has at most 32 bytes";
    if (!text && !ParseNumber(opt->value, &number)) {
      return "'" + opt->value + "' is not a number from 0 to 4294967295 (use --text for text)";
    }
    return "";
  };
  row.run = [opt](Camera* camera) { return PropSet(*opt, *camera); };
  return row;
}

}  // namespace kamvio::cli
