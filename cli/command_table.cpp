// SPDX-License-Identifier: MIT
// The command table, and what is made from it: the command line, the
// suggestions for mistyped commands and the bash completion.
#include "cli/command_table.h"

#include "cli/output/suggest.h"

#include <algorithm>
#include <map>
#include <set>

namespace kamvio::cli {

// Each command's file defines its row.
CommandRow StatusCommand();
CommandRow LsCommand();
CommandRow InfoCommand();
CommandRow GetCommand();
CommandRow ThumbCommand();
CommandRow PutCommand();
CommandRow RmCommand();
CommandRow CaptureCommand();
CommandRow WatchCommand();
CommandRow PropGetCommand();
CommandRow PropListCommand();
CommandRow PropSetCommand();
CommandRow CountsCommand();
CommandRow DevicesCommand();
CommandRow SheetCommand();
#ifdef KAMVIO_CLI_MOUNT
CommandRow MountCommand();
#endif

// The table is a function-local static, built on the first call and kept until the program ends.
// Building it once matters: a row's options, usage and run functions can share one options struct,
// as those of capture and get do, so parsing and running must go through the same row. ChosenRow
// hands out pointers into it.
const std::vector<CommandRow>& CommandTable() {
  static const std::vector<CommandRow> table = {
      StatusCommand(),  LsCommand(),      InfoCommand(),    GetCommand(),
      ThumbCommand(),   PutCommand(),     RmCommand(),      CaptureCommand(),
      PropGetCommand(), PropSetCommand(), PropListCommand(), CountsCommand(), DevicesCommand(),
      WatchCommand(),   SheetCommand(),
#ifdef KAMVIO_CLI_MOUNT
      MountCommand(),
#endif
  };
  return table;
}

namespace {

// The help of a family of commands ("prop get", "prop set").
const std::map<std::string, std::string> kFamilies = {
    {"prop", "Read or write camera properties"},
};

// Splits at each single space: "prop get" gives "prop" and "get", and an empty name gives no
// words. Two spaces in a row would yield an empty word between them, so row names keep to one.
std::vector<std::string> Words(const std::string& name) {
  std::vector<std::string> words;
  size_t start = 0;
  while (start < name.size()) {
    size_t end = name.find(' ', start);
    if (end == std::string::npos) end = name.size();
    words.push_back(name.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

// A flag expects zero items and so fails the first test. A positional argument has a value but no
// option name in front of it, so it is ruled out as well.
bool TakesValue(const CLI::Option* opt) { return opt->get_items_expected_min() > 0 && !opt->get_positional(); }

// Options a user completes: not help, not hidden ones.
bool Offered(const CLI::App& app, const CLI::Option* opt) {
  // CLI11 hides an option from the help when its group is empty, and the completion follows the
  // same rule.
  return opt != app.get_help_ptr() && opt != app.get_help_all_ptr() && !opt->get_group().empty();
}

std::string OptionWords(const CLI::App& app) {
  std::string out;
  for (const CLI::Option* opt : app.get_options()) {
    if (opt->get_positional() || !Offered(app, opt)) continue;
    // CLI11 returns the names without their dashes, so they are put back here: short name d and
    // long name download become "-d --download".
    for (const std::string& s : opt->get_snames()) out += (out.empty() ? "-" : " -") + s;
    for (const std::string& l : opt->get_lnames()) out += (out.empty() ? "--" : " --") + l;
  }
  return out;
}

// The options of `app` and of every subcommand under it.
void AllOptions(const CLI::App& app, std::vector<const CLI::Option*>* out) {
  for (const CLI::Option* opt : app.get_options()) out->push_back(opt);
  // The filter that accepts everything is needed: without a filter, get_subcommands gives just the
  // subcommands that were parsed. A parent's options come before those of its subcommands, an
  // order BashCompletion depends on when a name occurs twice.
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) AllOptions(*sub, out);
}

// Joins the names as alternatives of a bash case pattern, for example "-o | --output", so the
// result can go straight before a ")" in the script.
std::string Names(const CLI::Option* opt) {
  std::string out;
  for (const std::string& s : opt->get_snames()) out += (out.empty() ? "-" : " | -") + s;
  for (const std::string& l : opt->get_lnames()) out += (out.empty() ? "--" : " | --") + l;
  return out;
}

// A command's own completion: its options, and local paths where a
// positional argument is one.
std::string CaseFor(const CLI::App& sub) {
  bool localPath = false;
  for (const CLI::Option* opt : sub.get_options()) {
    // rfind with position 0 is a prefix test: CLI11 may append a check's description to the type
    // name, so comparing for equality would miss such arguments.
    if (opt->get_positional() && (opt->get_type_name().rfind("PATH", 0) == 0 || opt->get_type_name().rfind("DIR", 0) == 0)) localPath = true;
  }
  const std::string words = "$(compgen -W \"" + OptionWords(sub) + "\" -- \"$cur\")";
  if (localPath) return "[[ $cur == -* ]] && COMPREPLY=(" + words + ") || _filedir";
  return "COMPREPLY=(" + words + ")";
}

}  // namespace

void AddCommands(CLI::App& app) {
  std::map<std::string, CLI::App*> families;
  for (const CommandRow& row : CommandTable()) {
    const std::vector<std::string> words = Words(row.name);
    CLI::App* parent = &app;
    // Names have one word or two. A longer name would miss this branch and land directly under the
    // app by its last word.
    if (words.size() == 2) {
      auto it = families.find(words[0]);
      if (it == families.end()) {
        // The first member of a family creates the family's subcommand and later members reuse it.
        // The at() call throws when the word has no entry in kFamilies, so a new family needs its
        // help line there first.
        CLI::App* family = app.add_subcommand(words[0], kFamilies.at(words[0]));
        // Exactly one member must follow, so "kamvio prop" alone is a parse error.
        family->require_subcommand(1, 1);
        it = families.emplace(words[0], family).first;
      }
      parent = it->second;
    }
    CLI::App* sub = parent->add_subcommand(words.back(), row.help);
    // A row without arguments, such as devices, leaves this function empty, and calling an empty
    // std::function throws.
    if (row.options) row.options(*sub);
  }
}

// Needs an app that AddCommands has filled, because get_subcommand throws for a name it does not
// know. When no row matches, *chosen is left untouched.
const CommandRow* ChosenRow(const CLI::App& app, const CLI::App** chosen) {
  for (const CommandRow& row : CommandTable()) {
    const CLI::App* sub = &app;
    for (const std::string& word : Words(row.name)) {
      sub = sub != nullptr ? sub->get_subcommand(word) : nullptr;
      // Each word on the way must have been parsed. For "kamvio prop set", the row "prop get"
      // passes at "prop" but becomes null at "get", and null then carries through to the end of
      // the loop.
      if (sub != nullptr && !sub->parsed()) sub = nullptr;
    }
    if (sub != nullptr) {
      *chosen = sub;
      return &row;
    }
  }
  return nullptr;
}

// Works on the raw argv and not on parse results, so it can answer for a command line that CLI11
// rejects. Just the first word that is no option is judged, against top-level names, so a mistyped
// family member gets "" here.
std::string UnknownCommand(const CLI::App& app, int argc, char** argv) {
  std::vector<std::string> names;
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    names.push_back(sub->get_name());
  }
  std::set<std::string> withValue;
  for (const CLI::Option* opt : app.get_options()) {
    if (!TakesValue(opt)) continue;
    for (const std::string& s : opt->get_snames()) withValue.insert("-" + s);
    for (const std::string& l : opt->get_lnames()) withValue.insert("--" + l);
  }
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--") return "";
    if (!arg.empty() && arg[0] == '-') {
      // Skips the option's separate value, which would otherwise be taken for the command. The
      // form "--name=value" is not in the set and needs no skip, since its value is in the same
      // word.
      if (withValue.count(arg) != 0) ++i;
      continue;
    }
    if (std::find(names.begin(), names.end(), arg) != names.end()) return "";
    // Words people use for a command: "import" is "get --all".
    for (const CommandRow& row : CommandTable()) {
      // With get's row, "import" is answered with "unknown command 'import' (to import, use
      // 'kamvio get --all -o DIR')". This comes before the spelling guess, so a known synonym wins
      // over a similar name.
      for (const auto& [word, meant] : row.otherWords) {
        if (word == arg) return "unknown command '" + arg + "' (to " + arg + ", use 'kamvio " + meant + "')";
      }
    }
    std::string close = ClosestName(arg, names);
    return "unknown command '" + arg + "'" + (close.empty() ? "" : " (did you mean '" + close + "'?)");
  }
  return "";
}

std::string BashCompletion(const CLI::App& app) {
  std::vector<const CLI::Option*> all;
  AllOptions(app, &all);
  std::set<std::string> files, folders, values, seen;
  for (const CLI::Option* opt : all) {
    // An option name that several commands use is completed as its first
    // use says (-o of thumb and get: a local path either way).
    if (!TakesValue(opt) || !seen.insert(Names(opt)).second) continue;
    const std::string type = opt->get_type_name();  // "DIR", or with a check's words after it
    (type.rfind("PATH", 0) == 0 ? files : type.rfind("DIR", 0) == 0 ? folders : values).insert(Names(opt));
  }
  std::string commands;
  std::string globalsWithValue;
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    commands += (commands.empty() ? "" : " ") + sub->get_name();
  }
  for (const CLI::Option* opt : app.get_options()) {
    if (TakesValue(opt)) globalsWithValue += (globalsWithValue.empty() ? "" : " | ") + Names(opt);
  }
  auto join = [](const std::set<std::string>& s) {
    std::string out;
    for (const std::string& x : s) out += (out.empty() ? "" : " | ") + x;
    return out;
  };
  std::string out =
      "# bash completion for kamvio, made from its command table by `kamvio --bash-completion`: commands,\n"
      "# their options, and local paths where a local path goes. Camera paths are not completed: that\n"
      "# would ask the camera.\n"
      "_kamvio() {\n"
      "  local cur prev words cword\n"
      "  _init_completion || return\n"
      "  local commands=\"" + commands + "\"\n"
      "  local global=\"" + OptionWords(app) + "\"\n"
      "  case $prev in\n";
  // An empty set must write no branch at all: a case branch without a pattern is a bash syntax
  // error and would break the whole script.
  if (!files.empty()) out += "    " + join(files) + ")\n      _filedir\n      return\n      ;;\n";
  if (!folders.empty()) out += "    " + join(folders) + ")\n      _filedir -d\n      return\n      ;;\n";
  // Returns without suggestions, so that command or option names are not offered where a free
  // value such as a number belongs.
  if (!values.empty()) out += "    " + join(values) + ")\n      return\n      ;;\n";
  // The script's loop stops before the word being completed and steps over the values of global
  // options. After "kamvio prop g" it has command "prop" and an empty member, so the member names
  // are offered.
  out +=
      "  esac\n"
      "  local i command=\"\" member=\"\"\n"
      "  for ((i = 1; i < cword; i++)); do\n"
      "    case ${words[i]} in\n"
      "      " + globalsWithValue + ") ((i++)) ;;\n"
      "      -*) ;;\n"
      "      *)\n"
      "        if [[ -z $command ]]; then command=${words[i]}; else member=${words[i]}; break; fi\n"
      "        ;;\n"
      "    esac\n"
      "  done\n"
      "  case $command in\n"
      "    \"\") COMPREPLY=($(compgen -W \"$commands $global\" -- \"$cur\")) ;;\n";
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    const auto members = sub->get_subcommands([](const CLI::App*) { return true; });
    // A command without members gets one branch; a family gets a nested case on the member word,
    // with the member names offered while that word is still missing.
    if (members.empty()) {
      out += "    " + sub->get_name() + ") " + CaseFor(*sub) + " ;;\n";
      continue;
    }
    std::string memberNames;
    for (const CLI::App* m : members) memberNames += (memberNames.empty() ? "" : " ") + m->get_name();
    out += "    " + sub->get_name() + ")\n      case $member in\n";
    out += "        \"\") COMPREPLY=($(compgen -W \"" + memberNames + "\" -- \"$cur\")) ;;\n";
    for (const CLI::App* m : members) out += "        " + m->get_name() + ") " + CaseFor(*m) + " ;;\n";
    out += "      esac\n      ;;\n";
  }
  out += "  esac\n} && complete -F _kamvio kamvio\n";
  return out;
}

}  // namespace kamvio::cli
