// SPDX-License-Identifier: MIT
// kamvio-camera: the virtual camera as a program. Serves a card folder on a
// Unix socket until SIGINT or SIGTERM, then closes every link and removes the
// socket. On Windows it serves a named pipe instead, until Ctrl-C, Ctrl-Break
// or the console closes.
//
// Signals are blocked in every thread and taken by sigwait() on the main
// thread, so no code runs in a signal handler.
#include <CLI/CLI.hpp>
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#endif

#include <iostream>
#include <string>
#include <vector>

#include "camera/engine.h"
#include "camera/faults.h"
#ifdef _WIN32
#include "camera/pipe_server_win32.h"
#else
#include "camera/socket_server.h"
#endif
#ifdef __linux__
#include "camera/functionfs_server.h"
#endif
#include "camera/wire.h"

#ifdef _WIN32
namespace {
// Turns the command line into camera options and a list of faults, checks both, and runs one
// engine behind the chosen transport. The main thread then only waits for a stop request, while
// the server's own threads do the work. After the servers have stopped, check mode prints its
// counts. The exit status is 1 when starting or running fails, 2 for settings refused after
// parsing and 3 for lock violations.
HANDLE g_stop = nullptr;  // set by the console control handler
// Windows calls this on a thread of its own, so it only signals main. For Ctrl-C, returning TRUE
// keeps the default handler from ending the process before main has stopped the server.
BOOL WINAPI OnConsoleControl(DWORD) {
  SetEvent(g_stop);
  return TRUE;
}
}  // namespace
#endif

int main(int argc, char** argv) {
  using namespace kamvio::camera;
  CameraOptions options;
  std::string socketPath;
  std::vector<std::string> faultTexts;

#ifdef _WIN32
  CLI::App app{"Virtual camera: serves a folder of image files over the camera's packet\n"
               "protocol on a named pipe."};
#else
  CLI::App app{"Virtual camera: serves a folder of image files over the camera's packet\n"
               "protocol on a Unix-domain socket."};
#endif
  app.add_option("--dir", options.dir, "The card: a folder such as DIR/DCIM/100KAMVI/IMG_0001.JPG")
      ->required()
      ->check(CLI::ExistingDirectory);
#ifdef _WIN32
  app.add_option("--pipe", socketPath, "The pipe to serve, \\\\.\\pipe\\NAME")->required();
#else
  // Not marked as required, because on Linux --functionfs can take its place; the test after
  // parsing catches the case where neither is given.
  CLI::Option* socketOption = app.add_option("--socket", socketPath, "Path of the Unix socket to listen on");
#endif
#ifdef __linux__
  std::string functionFs;
  app.add_option("--functionfs", functionFs,
                 "Be a USB still-image function instead: the FunctionFS mount DIR\n"
                 "(see scripts/kamvio-gadget.sh)")
      ->excludes(socketOption);
  socketOption->excludes("--functionfs");
#endif
#ifndef _WIN32
  (void)socketOption;
#endif
  // The lower and upper bounds match the "mhbs" row in PropertyTable, so the camera cannot start
  // with a limit that a client would be refused.
  app.add_option("--mhbs", options.mhbs, "Initial block limit, the \"mhbs\" property")
      ->check(CLI::Range(81u, kamvio::camera::wire::kMaxPacket))
      ->capture_default_str();
  app.add_option("--thumb-width", options.thumbWidth, "Thumbnail width in pixels (even)")
      ->capture_default_str();
  app.add_option("--thumb-height", options.thumbHeight, "Thumbnail height in pixels")
      ->capture_default_str();
  app.add_option("--card-capacity", options.cardCapacity,
                 "Card size in bytes; pictures that still fit = free bytes / mean picture size")
      ->capture_default_str();
  // Parsing only collects the texts; ParseFault turns them into faults further down.
  app.add_option("--fault", faultTexts, "Inject a fault (repeatable); syntax below");
  app.add_flag("--check", options.checkChannel,
               "Check mode: one channel shared by every link; report requests that break into\n"
               "another link's exchange or transfer, and exit with status 3 if there were any");
  app.footer(FaultSyntaxHelp());
  // The macro itself returns from main after a bad argument or a help request, so nothing below
  // runs in those cases.
  CLI11_PARSE(app, argc, argv);

#ifndef _WIN32
  std::string transport = socketPath;
#ifdef __linux__
  if (!functionFs.empty()) transport = functionFs;
#endif
  if (transport.empty()) {
    std::cerr << "kamvio-camera: --socket PATH (or --functionfs DIR) is required" << std::endl;
    return 2;
  }
#endif
  std::string problem = ValidateOptions(options);
  if (!problem.empty()) {
    std::cerr << "kamvio-camera: " << problem << std::endl;
    return 2;
  }
  // Faults are parsed before any server exists, so a mistyped one ends the program without having
  // created a socket or pipe.
  std::vector<Fault> faults;
  for (const std::string& text : faultTexts) {
    std::string error;
    std::optional<Fault> f = ParseFault(text, &error);
    if (!f) {
      std::cerr << "kamvio-camera: " << error << std::endl;
      return 2;
    }
    faults.push_back(*f);
  }

#ifdef _WIN32
  // The event must exist before the handler that sets it is registered. It is a manual-reset
  // event, so a Ctrl-C that comes before the wait below stays recorded.
  g_stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
#else
  // Block before any thread starts, so every thread inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  // A blocked signal stays pending, so one that arrives during start-up is still picked up by
  // sigwait.
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // With SIGPIPE ignored, writing to a peer that has gone fails with an error instead of ending
  // the process.
  signal(SIGPIPE, SIG_IGN);
#endif

  try {
    // Declared before the servers, which keep a reference to it: on an early return or an
    // exception they are destroyed first, and their threads with them.
    Engine engine(options);
    // Added before Start, so even the first client meets them.
    for (const Fault& f : faults) engine.Faults().Add(f);
#ifdef _WIN32
    PipeServer server(engine, socketPath);
#else
    // Also built when USB is used. Without Start it touches no path, and its Stop returns at once.
    SocketServer server(engine, socketPath);
#endif
#ifdef __linux__
    FunctionFsServer usb(engine, functionFs);
#endif
    std::string error;
#ifdef __linux__
    // The else after this block belongs to the server.Start test beyond the #endif; on other
    // platforms that test stands alone.
    if (!functionFs.empty()) {
      if (!usb.Start(&error)) {
        std::cerr << "kamvio-camera: " << error << std::endl;
        return 1;
      }
      std::cerr << "serving USB through " << functionFs << std::endl;
    } else
#endif
    if (!server.Start(&error)) {
      std::cerr << "kamvio-camera: " << error << std::endl;
      return 1;
    } else {
      std::cerr << "listening on " << socketPath << std::endl;
    }
#ifdef _WIN32
    WaitForSingleObject(g_stop, INFINITE);
#else
    int sig = 0;
    // sigwait returns an error number on failure, so the loop retries. Which signal came does not
    // matter, as both lead to the same shutdown.
    while (sigwait(&signals, &sig) != 0) {
    }
#endif
    server.Stop();
#ifdef __linux__
    usb.Stop();
#endif
    // Read only after Stop has joined the client threads, so the socket or pipe links can add
    // nothing more to the counts.
    if (options.checkChannel) {
      ChannelReport report = engine.Channel();
      std::cerr << "check: " << report.requests << " requests, " << report.violations
                << " lock violations" << std::endl;
      if (report.violations > 0) return 3;
    }
  } catch (const std::exception& e) {
    std::cerr << "kamvio-camera: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
