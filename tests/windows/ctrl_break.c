// SPDX-License-Identifier: MIT
/* The Ctrl+C of the kamvio.exe scenario (kamvio_exe_test.sh): starts a
 * command on this console with its output in LOG, waits until a given path
 * exists (the command is then busy), sends Ctrl+C to the console's
 * processes (ignoring it itself), and exits with the command's exit code.
 *
 *   ctrl_break.exe [--twice] LOG WAIT_FOR_PATH PROGRAM [ARGS...]
 *
 * --twice sends a second Ctrl+C right after the first: abort now. Wine
 * delivers console events only on a console it keeps for a terminal, so
 * the scenario runs this under `script`. Arguments must hold no double
 * quote. Exit 120 when anything fails here. */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <shellapi.h>
#include <stdio.h>
#include <wchar.h>

static int Fail(const char* what, PROCESS_INFORMATION* pi) {
  fprintf(stderr, "ctrl_break: %s (error %lu)\n", what, (unsigned long)GetLastError());
  if (pi != NULL) TerminateProcess(pi->hProcess, 1);
  return 120;
}

int main(void) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  int first = 1;
  int twice = 0;
  if (argv != NULL && argc > 1 && wcscmp(argv[1], L"--twice") == 0) {
    twice = 1;
    first = 2;
  }
  if (argv == NULL || argc < first + 3) {
    fprintf(stderr, "usage: ctrl_break [--twice] LOG WAIT_FOR_PATH PROGRAM [ARGS...]\n");
    return 120;
  }
  const wchar_t* logPath = argv[first];
  const wchar_t* waitPath = argv[first + 1];
  static wchar_t line[32768];
  size_t used = 0;
  for (int i = first + 2; i < argc; ++i) {
    size_t n = wcslen(argv[i]);
    if (used + n + 4 >= sizeof line / sizeof line[0]) return 120;
    if (used > 0) line[used++] = L' ';
    line[used++] = L'"';
    wmemcpy(line + used, argv[i], n);
    used += n;
    line[used++] = L'"';
  }
  line[used] = L'\0';
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
  HANDLE log = CreateFileW(logPath, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, NULL);
  if (log == INVALID_HANDLE_VALUE) return Fail("cannot create the log", NULL);
  STARTUPINFOW si;
  PROCESS_INFORMATION pi;
  ZeroMemory(&si, sizeof si);
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = log;
  si.hStdError = log;
  if (!CreateProcessW(NULL, line, NULL, NULL, TRUE, 0, NULL, NULL, &si, &pi)) {
    return Fail("cannot start the command", NULL);
  }
  /* Only now: a child would inherit the ignoring of Ctrl+C. */
  SetConsoleCtrlHandler(NULL, TRUE);
  int seen = 0;
  for (int waited = 0; waited < 60000; waited += 10) {
    if (GetFileAttributesW(waitPath) != INVALID_FILE_ATTRIBUTES) {
      seen = 1;
      break;
    }
    if (WaitForSingleObject(pi.hProcess, 10) == WAIT_OBJECT_0) break;
  }
  if (!seen) return Fail("the command ended or never made the path it waits for", &pi);
  /* The path appears as one file is done, a moment before the next one's
   * download starts: a Ctrl+C then stops the batch at once, and a second
   * one could come after the process has ended. So both come 200 ms later,
   * back to back, while the next file's delayed block reads (400 ms and
   * more) are still in flight; kamvio counts the two in either order. */
  if (twice) Sleep(200);
  if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) return Fail("cannot send Ctrl+C", &pi);
  if (twice) {
    if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) return Fail("cannot send the second Ctrl+C", &pi);
  }
  if (WaitForSingleObject(pi.hProcess, 60000) != WAIT_OBJECT_0) {
    return Fail("the command did not end within 60 s of Ctrl+C", &pi);
  }
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  return (int)code;
}
