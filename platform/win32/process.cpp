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

int platRunProgram(const char *program, const std::vector<std::string> &args, int *exitCode) {
  std::string line = platJoinCommandLine(args);
  STARTUPINFOA si;
  ZeroMemory(&si, sizeof si);
  si.cb = sizeof si;
  PROCESS_INFORMATION pi;
  fflush(stdout);
  // Handles are inherited so that the child writes to the same standard
  // output; the layer's own handles are all created not inheritable.
  if (!CreateProcessA(program, &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return 0;
  CloseHandle(pi.hThread);
  DWORD code = 0;
  int ok = WaitForSingleObject(pi.hProcess, INFINITE) == WAIT_OBJECT_0 && GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  *exitCode = (int)code;
  return ok;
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
