// Run-time libraries on Win32: the system's own DLL search (LoadLibraryA by
// name), GetProcAddress and FreeLibrary; a failure's text is the system's
// message for GetLastError().
#include <windows.h>

#include "plat.h"

static void setText(char *errText, size_t errSize) { platErrorText((int)GetLastError(), errText, errSize); }

// ERROR_DLL_INIT_FAILED: the library's DllMain returned FALSE.
static bool lastLoadRefused = false;

void *platLibLoad(const char *name, char *errText, size_t errSize) {
  HMODULE m = LoadLibraryA(name);
  lastLoadRefused = !m && GetLastError() == ERROR_DLL_INIT_FAILED;
  if (!m) setText(errText, errSize);
  return (void *)m;
}

int platLibLoadRefused(void) { return lastLoadRefused; }

void *platLibSymbol(void *module, const char *symbol, char *errText, size_t errSize) {
  FARPROC p = GetProcAddress((HMODULE)module, symbol);
  if (!p) setText(errText, errSize);
  return (void *)p;
}

void platLibFree(void *module) {
  if (module) FreeLibrary((HMODULE)module);
}
