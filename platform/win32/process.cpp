// Processes and the console on Win32: CreateProcessA with the argument list
// joined by single blanks and no quoting (the child's run-time library splits
// it again by the system's rules), WaitForSingleObject and
// GetExitCodeProcess; one key without echo with _getch when standard input
// is the console, and from the buffered standard input otherwise, so that
// piped answers arrive in order with the line input.
#include <windows.h>
#include <conio.h>

#include <cstdio>

#include "plat.h"

int platRunProgram(const char *program, const std::vector<std::string> &args, int *exitCode) {
  std::string line;
  for (size_t k = 0; k < args.size(); k++) line += (k ? " " : "") + args[k];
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

int platReadKey(void) {
  fflush(stdout);
  DWORD mode;
  if (!GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode)) {
    int c = getchar();
    return c == EOF ? -1 : c;
  }
  return _getch();
}
