// SPDX-License-Identifier: MIT
// Text and JSON output (see output.h).
#include "cli/output/output.h"

#include <cstdio>

#include "cli/output/debug_log.h"
#include "cli/output/result_codes.h"

namespace kamvio::cli {
namespace {

// Process-wide and unlocked: the setters store these two and the printing functions read them
// again on each call, so anything printed before the setters run comes out as text at normal
// verbosity.
bool g_json = false;
Verbosity g_verbosity = Verbosity::kNormal;

}  // namespace

Failure CameraFailure(const std::string& subject, int code) {
  Failure f;
  f.name = ResultCodeName(code);
  // A subject "a.jpg" gives "a.jpg: " and then the description; an empty subject leaves out the
  // colon too. The exit code stays at the struct's default, kFailed.
  f.message = (subject.empty() ? "" : subject + ": ") + DescribeResultCode(code);
  f.cameraCode = code;
  return f;
}

void SetJsonOutput(bool json) { g_json = json; }
bool JsonOutput() { return g_json; }
void SetVerbosity(Verbosity v) { g_verbosity = v; }
Verbosity TextVerbosity() { return g_verbosity; }

void Detail(const std::string& text) {
  // Logged ahead of the check below, so an open debug log gets the detail even when nothing is
  // printed.
  DebugLine("detail: " + text);
  if (g_json || g_verbosity != Verbosity::kVerbose) return;
  // Pushes out earlier results first, so they keep their order when both streams end up in the
  // same place.
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", text.c_str());
}

namespace {

Failure MakeFailure(const std::string& name, const std::string& message, int exit, const std::string& fix) {
  Failure f;
  f.exit = exit;
  f.name = name;
  f.message = message;
  f.fix = fix;
  return f;
}

}  // namespace

void Throw(const std::string& name, const std::string& message, int exit, const std::string& fix) {
  throw CommandFailure(MakeFailure(name, message, exit, fix));
}

void Emit(const std::string& text, const Json& object) {
  if (g_json) {
    // Indent -1 keeps the object on one line. The replace handler swaps invalid UTF-8, say in a
    // file name, for U+FFFD where the default handler would throw.
    std::printf("%s\n", object.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
  } else {
    std::printf("%s\n", text.c_str());
  }
  std::fflush(stdout);
  DebugLine("result: " + text);
}

void EmitJson(const Json& object) {
  if (!g_json) return;
  std::printf("%s\n", object.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
  std::fflush(stdout);
}

void EmitLines(const std::vector<std::string>& lines, const Json& object) {
  if (JsonOutput()) {
    EmitJson(object);
  } else {
    for (const std::string& line : lines) Emit(line, object);
  }
}

int Report(const Failure& failure) {
  DebugLine("error " + failure.name + ": " + failure.message + (failure.fix.empty() ? "" : " / " + failure.fix));
  if (g_json) {
    Json o;
    o["type"] = "error";
    o["code"] = failure.cameraCode != 0 ? Json(failure.cameraCode) : Json(nullptr);
    o["name"] = failure.name;
    o["message"] = failure.message;
    if (!failure.fix.empty()) o["fix"] = failure.fix;
    o["exit"] = failure.exit;
    // Copied last, so a detail whose key is already set, such as "message", replaces that value.
    for (auto it = failure.details.begin(); it != failure.details.end(); ++it) o[it.key()] = it.value();
    EmitJson(o);
  } else {
    std::fflush(stdout);
    std::fprintf(stderr, "kamvio: %s\n", failure.message.c_str());
    if (!failure.fix.empty()) std::fprintf(stderr, "  %s\n", failure.fix.c_str());
  }
  return failure.exit;
}

int Fail(const std::string& name, const std::string& message, int exit, const std::string& fix) {
  return Report(MakeFailure(name, message, exit, fix));
}

}  // namespace kamvio::cli
