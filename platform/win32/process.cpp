// Processes and the console on Win32: CreateProcessA with the argument list
// quoted where needed and joined (the child's run-time library splits it
// again by the system's rules; a relative program name is taken from the
// working folder, never searched for), WaitForSingleObject and
// GetExitCodeProcess; one key without echo with _getch when standard input
// is the console, and from the buffered standard input otherwise, so that
// piped answers arrive in order with the line input.
#include <windows.h>
#include <conio.h>

#include <cstdio>

#include "plat.h"

// An unattended program gets no console (DETACHED_PROCESS: a console read
// or a password prompt finds none) and the null device as its standard
// handles, made inheritable for it alone.
static int runProgram(const char *program, const std::vector<std::string> &args, int *exitCode, bool unattended) {
  std::string line = platJoinCommandLine(args);
  STARTUPINFOA si;
  ZeroMemory(&si, sizeof si);
  si.cb = sizeof si;
  HANDLE nullIn = INVALID_HANDLE_VALUE, nullOut = INVALID_HANDLE_VALUE;
  if (unattended) {
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    nullIn = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
    nullOut = CreateFileA("NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
    if (nullIn == INVALID_HANDLE_VALUE || nullOut == INVALID_HANDLE_VALUE) {
      if (nullIn != INVALID_HANDLE_VALUE) CloseHandle(nullIn);
      if (nullOut != INVALID_HANDLE_VALUE) CloseHandle(nullOut);
      return 0;
    }
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nullIn;
    si.hStdOutput = nullOut;
    si.hStdError = nullOut;
  }
  PROCESS_INFORMATION pi;
  fflush(stdout);
  // Handles are inherited so that the child writes to the same standard
  // output; the layer's own handles are all created not inheritable.
  BOOL started = CreateProcessA(program, &line[0], nullptr, nullptr, TRUE, unattended ? DETACHED_PROCESS : 0, nullptr,
                                nullptr, &si, &pi);
  if (unattended) {
    CloseHandle(nullIn);
    CloseHandle(nullOut);
  }
  if (!started) return 0;
  CloseHandle(pi.hThread);
  DWORD code = 0;
  int ok = WaitForSingleObject(pi.hProcess, INFINITE) == WAIT_OBJECT_0 && GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  *exitCode = (int)code;
  return ok;
}

int platRunProgram(const char *program, const std::vector<std::string> &args, int *exitCode) {
  return runProgram(program, args, exitCode, false);
}

int platRunUnattended(const char *program, const std::vector<std::string> &args, int *exitCode) {
  return runProgram(program, args, exitCode, true);
}

// Ctrl-C, Ctrl-Break and the console's closing reach every program of the
// console at once, so a started program is told by the system itself; this
// program records the event and ends in order with the system's exit code
// for it.
static volatile LONG interruptCode = 0;

static BOOL WINAPI onConsoleEvent(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT) return FALSE;
  InterlockedExchange(&interruptCode, (LONG)STATUS_CONTROL_C_EXIT);
  return TRUE;
}

void platTrapInterrupt(void) { SetConsoleCtrlHandler(onConsoleEvent, TRUE); }

int platInterrupted(void) { return (int)interruptCode; }

// The console's Ctrl-C handler runs on a thread of its own while a read
// waits; the reads here look at the flag before and after as ever, and no
// signal can land between a check and the start of a read as on Unix.
void platAwaitInput(void) {}

int platReadKey(void) {
  fflush(stdout);
  if (interruptCode) return -1;
  DWORD mode;
  int c;
  if (!GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode)) {
    c = getchar();
    if (c == EOF) clearerr(stdin);
  } else {
    c = _getch();
    if (c == 0 || c == 0xE0) _getch();  // an extended key comes as two codes: one other key
  }
  return c == EOF || interruptCode ? -1 : c;
}
