// The options the command line gives and the commands that use them. Each
// command family has its own file: listing.cpp (status, ls, info, counts),
// transfer.cpp (get FILE, thumb, put, rm FILE), import.cpp (get --all and
// rm --imported) and properties.cpp (prop, capture). A command runs with the
// camera open, reports through output.h and returns the exit code.
#ifndef KAMVIO_CLI_COMMANDS_H
#define KAMVIO_CLI_COMMANDS_H

#include <string>
#include <vector>

namespace kamvio::cli {

struct Options {
  // global
  std::string device;
  std::string virtualDir;
  bool quiet = false;
  bool json = false;
  bool progressEvents = false;
  double timeoutSeconds = 0;  // 0: the library's default read bound
  std::string debugLog;
  // ls
  std::string lsFolder;
  bool folderGiven = false;
  bool lsLong = false;
  // info, thumb, rm
  std::string file;
  // get
  std::vector<std::string> files;
  bool all = false;
  bool newOnly = false;
  std::string outDir = ".";
  std::string filename;
  std::string outFile;
  bool force = false;
  // rm --imported
  std::string importedDir;
  // put
  std::string local;
  std::string folder;
  std::string putName;
  // prop
  std::string propName;
  std::string propValue;
  bool text = false;
};

// listing.cpp
int Status(const Options& opt, const std::string& where);
int Ls(const Options& opt);
int Info(const Options& opt);
int Counts();
// transfer.cpp
int Thumb(const Options& opt);
int Put(const Options& opt);
int Rm(const Options& opt);
// import.cpp: get FILE... and get --all share one careful path
int Get(const Options& opt);
int RmImported(const Options& opt);
// properties.cpp
bool ValidPropertyName(const std::string& name);
int PropGet(const Options& opt);
int PropSet(const Options& opt);
int Capture();

}  // namespace kamvio::cli

#endif
