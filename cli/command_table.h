// SPDX-License-Identifier: MIT
// The commands of kamvio: one row each, in one table (command_table.cpp).
// A row says everything the tool knows about a command: its name, its help,
// whether it needs the camera open, its options (bound to the command's own
// options struct), the check of its arguments made before any camera work,
// and what it runs. main.cpp builds the command line, the help, the man
// page and the bash completion from this table alone.
//
// Adding a command: write cli/commands/NAME.cpp with a function returning
// its row, and add that row to the table in command_table.cpp.
#ifndef KAMVIO_CLI_COMMAND_TABLE_H
#define KAMVIO_CLI_COMMAND_TABLE_H

#include <CLI/CLI.hpp>
#include <functional>
#include <string>
#include <vector>

#include "cli/camera/camera.h"

namespace kamvio::cli {

struct CommandRow {
  std::string name;  // "ls"; a family's member is "prop get"
  std::string help;
  bool needsCamera = true;
  // The read bound (KAMVIO_READ_TIMEOUT_MS) this command uses when neither
  // --timeout nor the environment sets one; 0 keeps the library's.
  int readBoundMs = 0;
  // Declares the command's arguments and options on its subcommand.
  std::function<void(CLI::App&)> options;
  // What the arguments ask that no camera could do; "" when nothing. Run
  // after parsing, before the camera is opened, so a typo costs no camera
  // work and gets exit code 2 even with no camera attached.
  std::function<std::string(const CLI::App&)> usage;
  // Runs with the camera open (camera is null when needsCamera is false);
  // reports through output.h and returns the exit code, or throws
  // CommandFailure.
  std::function<int(Camera*)> run;
  // Words people type for this command ("import" for "get --all"): an
  // unknown command that is one of them is answered with this row.
  std::vector<std::pair<std::string, std::string>> otherWords = {};
};

// Every command, in the order --help lists them.
const std::vector<CommandRow>& CommandTable();

// The command line of the table: a subcommand per row (a family's members
// under one subcommand of the family's name).
void AddCommands(CLI::App& app);
// The row the parsed command line chose, and its subcommand; null when none.
const CommandRow* ChosenRow(const CLI::App& app, const CLI::App** sub);

// "unknown command 'lsit' (did you mean 'ls'?)" when the first word that is
// not a global option names no command; "" otherwise.
std::string UnknownCommand(const CLI::App& app, int argc, char** argv);

// The bash completion script for `app`, from its options and the table.
std::string BashCompletion(const CLI::App& app);

}  // namespace kamvio::cli

#endif
