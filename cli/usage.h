// Usage checks made before the camera is opened, so a typo costs no camera
// work and gets exit code 2 even with no camera attached.
#ifndef KAMVIO_CLI_USAGE_H
#define KAMVIO_CLI_USAGE_H

#include <CLI/CLI.hpp>
#include <string>

#include "cli/commands.h"

namespace kamvio::cli {

// What the arguments of `command` ("get", "prop set", ...) ask that no
// camera could do; "" when nothing.
std::string UsageProblem(const Options& opt, const std::string& command);

// "unknown command 'lsit' (did you mean 'ls'?)" when the first word that is
// not a global option names no command; "" otherwise.
std::string UnknownCommand(const CLI::App& app, int argc, char** argv);

// The closest of `names` to `typed`, or "" when none is close.
std::string ClosestName(const std::string& typed, const std::vector<std::string>& names);

}  // namespace kamvio::cli

#endif
