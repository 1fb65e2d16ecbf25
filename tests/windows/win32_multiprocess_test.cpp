// SPDX-License-Identifier: MIT
// Several Windows processes on the real named objects: the camera lock
// "QxKamvioMutex" and the section "QxKamvioHandleToCamera". The test itself
// never opens the session; it starts probe processes (win32_probe.cpp) and
// reads what they print. kamvio_win32_probe_dll uses QxKamvio.dll through its
// import library, kamvio_win32_probe links the library statically and can
// also take the camera lock without an exchange.
#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr DWORD kLineBoundMs = 30000;

std::string ProgramDir() {
  char path[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string s(path, n);
  return s.substr(0, s.find_last_of("\\/") + 1);
}

// One probe process whose output the test reads line by line.
class Probe {
 public:
  Probe(const char* program, const std::vector<std::string>& steps, bool captureOutput = true) {
    std::string command = "\"" + ProgramDir() + program + "\"";
    for (const auto& s : steps) command += " \"" + s + "\"";
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return;
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = captureOutput ? writeEnd : GetStdHandle(STD_ERROR_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION info{};
    std::vector<char> line(command.begin(), command.end());
    line.push_back('\0');
    if (CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) {
      process_ = info.hProcess;
      CloseHandle(info.hThread);
    }
    CloseHandle(writeEnd);  // only the child writes now; its end means EOF
    reader_ = std::thread([this, readEnd] { ReadOutput(readEnd); });
  }

  ~Probe() {
    if (process_ != nullptr) {
      if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) TerminateProcess(process_, 1);
      WaitForSingleObject(process_, kLineBoundMs);
      CloseHandle(process_);
    }
    if (reader_.joinable()) reader_.join();
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  bool started() const { return process_ != nullptr; }
  HANDLE process() const { return process_; }

  // The next output line, or "<none>" when none came within timeoutMs.
  std::string Next(DWORD timeoutMs = kLineBoundMs) {
    std::unique_lock<std::mutex> lk(m_);
    cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs), [this] { return !lines_.empty() || ended_; });
    if (lines_.empty()) return "<none>";
    std::string line = lines_.front();
    lines_.pop_front();
    return line;
  }

  // The lines printed by a "traces" step, without their "trace " prefix.
  std::vector<std::string> Traces() {
    std::vector<std::string> traces;
    for (;;) {
      std::string line = Next();
      if (line.rfind("trace ", 0) == 0) {
        traces.push_back(line.substr(6));
      } else {
        EXPECT_EQ(line, "traces " + std::to_string(traces.size()));
        return traces;
      }
    }
  }

  // Waits for the process to end; its exit status, or 255 when it did not.
  DWORD Finish() {
    if (process_ == nullptr || WaitForSingleObject(process_, kLineBoundMs) != WAIT_OBJECT_0) return 255;
    DWORD code = 255;
    GetExitCodeProcess(process_, &code);
    return code;
  }

 private:
  void ReadOutput(HANDLE readEnd) {
    std::string partial;
    char buffer[512];
    DWORD got = 0;
    while (ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got > 0) {
      partial.append(buffer, got);
      size_t end;
      while ((end = partial.find('\n')) != std::string::npos) {
        std::string line = partial.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.pop_back();  // text-mode stdout
        partial.erase(0, end + 1);
        std::lock_guard<std::mutex> lk(m_);
        lines_.push_back(line);
        cv_.notify_all();
      }
    }
    CloseHandle(readEnd);
    std::lock_guard<std::mutex> lk(m_);
    ended_ = true;
    cv_.notify_all();
  }

  HANDLE process_ = nullptr;
  std::thread reader_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;  // guarded by m_
  bool ended_ = false;             // guarded by m_
};

constexpr const char* kDllProbe = "kamvio_win32_probe_dll.exe";
constexpr const char* kStaticProbe = "kamvio_win32_probe.exe";

// A named event for the probes, unique to this test process.
class Event {
 public:
  explicit Event(const char* what)
      : name_(std::string("kamvio-test-") + what + "-" + std::to_string(GetCurrentProcessId())),
        handle_(CreateEventA(nullptr, TRUE, FALSE, name_.c_str())) {}
  ~Event() { CloseHandle(handle_); }
  const std::string& name() const { return name_; }
  void Set() { SetEvent(handle_); }

 private:
  std::string name_;
  HANDLE handle_;
};

// A device stand-in that CreateFileA can open: an ordinary file.
class DeviceFile {
 public:
  explicit DeviceFile(const std::string& name) {
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    path_ = std::string(temp) + name;
    HANDLE h = CreateFileA(path_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  ~DeviceFile() { DeleteFileA(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string Pid() { return std::to_string(GetCurrentProcessId()); }

}  // namespace

TEST(Win32MultiProcess, FlushWithoutADeviceReturnsTheInvalidHandleCode) {
  Probe probe(kDllProbe, {"flush", "traces"});
  ASSERT_TRUE(probe.started());
  EXPECT_EQ(probe.Next(), "flush 6");
  EXPECT_EQ(probe.Traces(), std::vector<std::string>{});
  EXPECT_EQ(probe.Finish(), 0u);
}

TEST(Win32MultiProcess, LockHeldByOneProcessBlocksAnother) {
  DeviceFile device("kamvio-block-" + Pid());
  Event held("held");
  Event go("go");
  Probe holder(kDllProbe, {"mutex-lock", "signal", held.name(), "wait", go.name(), "mutex-unlock"});
  ASSERT_TRUE(holder.started());
  ASSERT_EQ(holder.Next(), "mutex-lock owned");
  ASSERT_EQ(holder.Next(), "signal 1");

  Probe waiter(kDllProbe, {"init", device.path(), "exit"});
  ASSERT_TRUE(waiter.started());
  // KamvioInitialize needs the lock: nothing comes while the holder has it.
  EXPECT_EQ(waiter.Next(1000), "<none>");
  go.Set();
  EXPECT_EQ(holder.Next(), "wait 1");
  EXPECT_EQ(holder.Next(), "mutex-unlock 1");
  EXPECT_EQ(waiter.Next(), "init 1");
  EXPECT_EQ(waiter.Next(), "exit");
  EXPECT_EQ(holder.Finish(), 0u);
  EXPECT_EQ(waiter.Finish(), 0u);
}

TEST(Win32MultiProcess, LockOfAHolderThatEndedIsTakenOver) {
  DeviceFile device("kamvio-abandon-" + Pid());
  {
    Probe holder(kDllProbe, {"mutex-lock", "die"});
    ASSERT_TRUE(holder.started());
    ASSERT_EQ(holder.Next(), "mutex-lock owned");
    EXPECT_EQ(holder.Next(), "die");
    EXPECT_EQ(holder.Finish(), 0u);
  }
  Probe next(kDllProbe, {"init", device.path(), "exit"});
  EXPECT_EQ(next.Next(), "init 1");
  EXPECT_EQ(next.Next(), "exit");
  EXPECT_EQ(next.Finish(), 0u);
  // The library released what it took over: the lock is free again.
  Probe check(kDllProbe, {"mutex-try"});
  EXPECT_EQ(check.Next(), "mutex-try 1");
  EXPECT_EQ(check.Finish(), 0u);
}

TEST(Win32MultiProcess, LockIsRecursiveForItsHolder) {
  Event once("once");
  Event goOnce("go-once");
  Event free("free");
  Event goFree("go-free");
  Probe holder(kStaticProbe, {"acquire", "acquire", "release", "signal", once.name(), "wait", goOnce.name(),
                              "release", "signal", free.name(), "wait", goFree.name()});
  ASSERT_TRUE(holder.started());
  EXPECT_EQ(holder.Next(), "acquire 1");
  EXPECT_EQ(holder.Next(), "acquire 1");
  EXPECT_EQ(holder.Next(), "release 1");
  ASSERT_EQ(holder.Next(), "signal 1");
  {
    Probe other(kDllProbe, {"mutex-try"});
    EXPECT_EQ(other.Next(), "mutex-try 0");  // still held once
  }
  goOnce.Set();
  EXPECT_EQ(holder.Next(), "wait 1");
  EXPECT_EQ(holder.Next(), "release 1");
  ASSERT_EQ(holder.Next(), "signal 1");
  {
    Probe other(kDllProbe, {"mutex-try"});
    EXPECT_EQ(other.Next(), "mutex-try 1");
  }
  goFree.Set();
  EXPECT_EQ(holder.Next(), "wait 1");
  EXPECT_EQ(holder.Finish(), 0u);
}

TEST(Win32MultiProcess, SharedPathReachesLaterProcessesUntilEveryHolderEnds) {
  const std::string pid = Pid();
  DeviceFile longDevice("kamvio-shared-device-with-a-rather-long-name-" + pid + "-" + std::string(80, 'x'));
  DeviceFile shortDevice("kamvio-s-" + pid);
  Event ready("ready");
  Event go("go");

  // The first process stores a long path and keeps the section alive.
  Probe first(kDllProbe, {"init", longDevice.path(), "traces", "signal", ready.name(), "wait", go.name(), "exit"});
  ASSERT_TRUE(first.started());
  ASSERT_EQ(first.Next(), "init 1");
  const auto firstTraces = first.Traces();
  ASSERT_EQ(firstTraces.size(), 6u);
  EXPECT_EQ(firstTraces[0], "Attempting to open a file mapping\\r\\n");
  EXPECT_EQ(firstTraces[1], "could not find the file to map error: 2 \\n making new file\\r\\n");
  EXPECT_TRUE(std::regex_match(firstTraces[2], std::regex("Created file handle: [0-9a-f]+\\\\r\\\\n")))
      << firstTraces[2];
  EXPECT_EQ(firstTraces[3], "KamvioInitialize::Initalizing The handle\\r\\n");
  EXPECT_EQ(firstTraces[4], longDevice.path() + "\\r\\n");
  EXPECT_EQ(firstTraces[5], "KamvioInitialize::Initalizing Camera Opened Sucessfully\\r\\n");
  ASSERT_EQ(first.Next(), "signal 1");

  const std::vector<std::string> foundShort = {
      "Attempting to open a file mapping\\r\\n",
      "Found Shared File QxKamvioHandleToCamera\\r\\n",
      "KamvioInitialize::Initalizing The handle\\r\\n",
      shortDevice.path() + "\\r\\n",
      "KamvioInitialize::Initalizing Camera Opened Sucessfully\\r\\n",
  };
  {
    // A second process stores a shorter path over it.
    Probe second(kDllProbe, {"init", shortDevice.path(), "traces", "exit"});
    EXPECT_EQ(second.Next(), "init 1");
    EXPECT_EQ(second.Traces(), foundShort);
    EXPECT_EQ(second.Next(), "exit");
    EXPECT_EQ(second.Finish(), 0u);
  }
  {
    // A third, given no path, opens exactly the shorter one.
    Probe third(kDllProbe, {"init-null", "traces", "exit"});
    EXPECT_EQ(third.Next(), "init 1");
    EXPECT_EQ(third.Traces(), foundShort);
    EXPECT_EQ(third.Next(), "exit");
    EXPECT_EQ(third.Finish(), 0u);
  }

  go.Set();
  EXPECT_EQ(first.Next(), "wait 1");
  EXPECT_EQ(first.Next(), "exit");
  EXPECT_EQ(first.Finish(), 0u);

  // Every holder has ended: the section is gone, and a call without a path
  // fails and leaves the lock free.
  Probe late(kDllProbe, {"init-null", "traces", "mutex-try"});
  EXPECT_EQ(late.Next(), "init 0");
  EXPECT_EQ(late.Traces(), std::vector<std::string>{"Attempting to open a file mapping\\r\\n"});
  EXPECT_EQ(late.Next(), "mutex-try 1");
  EXPECT_EQ(late.Finish(), 0u);
}

#ifdef KAMVIO_CAMERA_PROGRAM
TEST(Win32MultiProcess, TheCameraProgramServesANamedPipe) {
  char temp[MAX_PATH];
  GetTempPathA(MAX_PATH, temp);
  const std::string card = std::string(temp) + "kamvio-card-" + Pid();
  std::filesystem::create_directories(card + "\\DCIM\\100KAMVI");
  std::ofstream(card + "\\DCIM\\100KAMVI\\IMG_0001.JPG") << "not decoded for a listing";
  const std::string pipe = "\\\\.\\pipe\\kamvio-camera-" + Pid();

  Probe camera("kamvio-camera.exe", {"--dir", card, "--pipe", pipe}, false);
  ASSERT_TRUE(camera.started());
  bool listening = false;
  for (int i = 0; i < 300 && !listening; ++i) {
    listening = WaitNamedPipeA(pipe.c_str(), 100) != FALSE;
    if (!listening) Sleep(20);
  }
  ASSERT_TRUE(listening);
  {
    // The name is taken while this camera serves it.
    Probe second("kamvio-camera.exe", {"--dir", card, "--pipe", pipe}, false);
    EXPECT_EQ(second.Finish(), 1u);
  }
  // Two processes in turn, each connecting, then a third while the first
  // still holds its link: every client is served.
  Event go("camera-go");
  Probe first(kDllProbe, {"init", pipe, "connected", "wait", go.name(), "list", "exit"});
  EXPECT_EQ(first.Next(), "init 1");
  EXPECT_EQ(first.Next(), "connected 1");
  {
    Probe other(kDllProbe, {"init", pipe, "list", "exit"});
    EXPECT_EQ(other.Next(), "init 1");
    EXPECT_EQ(other.Next(), "list 1 DCIM\\100KAMVI\\IMG_0001.JPG");
    EXPECT_EQ(other.Finish(), 0u);
  }
  go.Set();
  EXPECT_EQ(first.Next(), "wait 1");
  EXPECT_EQ(first.Next(), "list 1 DCIM\\100KAMVI\\IMG_0001.JPG");
  EXPECT_EQ(first.Finish(), 0u);

  TerminateProcess(camera.process(), 0);
  WaitForSingleObject(camera.process(), kLineBoundMs);
  std::error_code ec;
  std::filesystem::remove_all(card, ec);
}
#endif
