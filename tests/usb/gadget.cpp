// SPDX-License-Identifier: MIT
// Drives scripts/kamvio-gadget.sh (see gadget.h).
#include "tests/usb/gadget.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

namespace gadget {
namespace {

// Runs the helper; its first output line goes to *out.
bool Run(const std::string& arguments, std::string* out = nullptr) {
  // With the variable unset nothing is run and *out is left untouched, so each caller sees a plain
  // failure.
  const char* helper = std::getenv("KAMVIO_GADGET");
  if (helper == nullptr) return false;
  const std::string command = std::string("sh '") + helper + "' " + arguments;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return false;
  char line[256] = {};
  std::string first;
  // Reads on to the end although just the first line is kept, so the helper does not write into a
  // closed pipe. A line over 255 characters arrives in pieces, and only its first piece is kept.
  while (::fgets(line, sizeof line, pipe) != nullptr) {
    if (first.empty()) first = line;
  }
  const int status = ::pclose(pipe);
  while (!first.empty() && (first.back() == '\n' || first.back() == '\r')) first.pop_back();
  if (out != nullptr) *out = first;
  // A helper that was ended by a signal fails here as well as one with a nonzero exit code.
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

}  // namespace

bool Available() { return std::getenv("KAMVIO_GADGET") != nullptr; }

std::string Start(const std::string& card, const std::vector<std::string>& options) {
  std::string arguments = "start " + Quoted(card);
  for (const std::string& o : options) arguments += " " + Quoted(o);
  std::string node;
  // The node is asked for only once the start has succeeded.
  if (!Run(arguments) || !Run("node", &node)) return "";
  return node;
}

bool Unbind() { return Run("unbind"); }

void Stop() { Run("stop"); }

}  // namespace gadget
