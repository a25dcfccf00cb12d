// Small host services on Win32: system error texts (FormatMessageA), the
// environment, the platform id (GetVersionExA), the program's own file
// (GetModuleFileNameA), local time and the two immediate ends: the exit a
// failed load needs and the cut of the write seam (TerminateProcess).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "backend.h"
#include "plat.h"

void platErrorText(int code, char *out, size_t outSize) {
  char *text = nullptr;
  DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, (DWORD)code, 0, (LPSTR)&text, 0, nullptr);
  if (n && text) {
    snprintf(out, outSize, "%s", text);  // the system's text brings its own line end
    LocalFree(text);
  } else {
    snprintf(out, outSize, "Unknown error %d\n", code);
  }
}

int platIsAccessDenied(int code) { return code == ERROR_ACCESS_DENIED; }

const char *platEnv(const char *name) {
  const char *v = getenv(name);
  return (v && *v) ? v : nullptr;
}

// The system's rule: "-" or "/" followed by any character is a switch (a
// folder here never begins with a slash).
int platSwitchLetter(const char *arg) {
  if ((arg[0] != '-' && arg[0] != '/') || !arg[1]) return 0;
  return (unsigned char)arg[1];
}

int platPlatformId(void) {
  OSVERSIONINFOA info;
  memset(&info, 0, sizeof info);
  info.dwOSVersionInfoSize = sizeof info;  // 148
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  if (!GetVersionExA(&info)) return VER_PLATFORM_WIN32_NT;
#pragma GCC diagnostic pop
  return info.dwPlatformId == VER_PLATFORM_WIN32_NT ? 2 : 1;
}

int platExePath(char *out, size_t outSize) {
  DWORD n = GetModuleFileNameA(nullptr, out, (DWORD)outSize);
  return n > 0 && n < outSize;
}

int platExeFolder(char *out, size_t outSize) {
  if (!platExePath(out, outSize)) return 0;
  char *sep = strrchr(out, '\\');
  if (!sep) return 0;
  *sep = 0;
  return 1;
}

void platLocalTime(PlatTime *t) {
  SYSTEMTIME s;
  GetLocalTime(&s);
  *t = {s.wYear, s.wMonth, s.wDay, s.wHour, s.wMinute, s.wSecond};
}

void platExitNow(int status) {
  fflush(stdout);
  ExitProcess((UINT)status);
}

void platKillNow(void) {
  fflush(stdout);
  TerminateProcess(GetCurrentProcess(), PLAT_CUT_EXIT_CODE);
  for (;;) Sleep(INFINITE);
}
