// SPDX-License-Identifier: MIT
// What the CLI prints, in one of two forms: text for people (results on
// standard output, one per line; errors on standard error as "kamvio: ...")
// or, with --json, one JSON object per line on standard output for scripts.
// Every command reports through here, so both forms always carry the same
// facts, and every failure is also written to the debug log.
#ifndef KAMVIO_CLI_OUTPUT_H
#define KAMVIO_CLI_OUTPUT_H

#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace kamvio::cli {

using Json = nlohmann::ordered_json;

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr int kUnreachable = 3;
constexpr int kInterrupted = 130;

// A failure as every command reports it.
struct Failure {
  int exit = kFailed;
  std::string name;     // stable, for scripts: "no-such-file", "disk-full", "usage", ...
  std::string message;  // what is wrong
  std::string fix;      // what to do; may be empty
  int cameraCode = 0;   // the camera's result code, 0 when it gave none
  Json details = Json::object();  // more fields for the JSON error object
};

// A failure thrown out of a command; main reports it once.
class CommandFailure : public std::exception {
 public:
  explicit CommandFailure(Failure f) : failure(std::move(f)) {}
  const char* what() const noexcept override { return failure.message.c_str(); }
  Failure failure;
};
[[noreturn]] void Throw(const std::string& name, const std::string& message, int exit = kFailed,
                        const std::string& fix = "");

// A failure carrying a camera result code: its name and meaning come from
// the result code table. `subject` (e.g. the camera path) leads the message.
Failure CameraFailure(const std::string& subject, int code);

// Output form for the whole run (the CLI has one thread that prints).
void SetJsonOutput(bool json);
bool JsonOutput();
// How much text: quiet prints results a script needs and errors only (no
// per-file lines of a batch, no progress); verbose adds the lines of what
// was skipped and details on standard error.
enum class Verbosity { kQuiet, kNormal, kVerbose };
void SetVerbosity(Verbosity v);
Verbosity TextVerbosity();
// A line of detail for people: standard error, with -v only, never in JSON.
void Detail(const std::string& text);

// A result: `text` (one line, no newline) in text mode, `object` in JSON.
// Flushed at once, so a script or an interrupted run sees every line due.
void Emit(const std::string& text, const Json& object);
// A JSON-only line (progress events, summaries that text mode words itself).
void EmitJson(const Json& object);
// A result of several text lines: the lines in text mode, `object` once in
// JSON.
void EmitLines(const std::vector<std::string>& lines, const Json& object);
// Reports a failure and returns its exit code.
int Report(const Failure& failure);
// Shorthand: a failure with a name and message.
int Fail(const std::string& name, const std::string& message, int exit = kFailed, const std::string& fix = "");

}  // namespace kamvio::cli

#endif
