// Run-time libraries on Win32: the system's own DLL search (LoadLibraryA by
// name), GetProcAddress and FreeLibrary; a failure's text is the system's
// message for GetLastError().
#include <windows.h>

#include "plat.h"

static void setText(char *errText, size_t errSize) { platErrorText((int)GetLastError(), errText, errSize); }

void *platLibLoad(const char *name, char *errText, size_t errSize) {
  HMODULE m = LoadLibraryA(name);
  if (!m) setText(errText, errSize);
  return (void *)m;
}

void *platLibSymbol(void *module, const char *symbol, char *errText, size_t errSize) {
  FARPROC p = GetProcAddress((HMODULE)module, symbol);
  if (!p) setText(errText, errSize);
  return (void *)p;
}

void platLibFree(void *module) {
  if (module) FreeLibrary((HMODULE)module);
}
