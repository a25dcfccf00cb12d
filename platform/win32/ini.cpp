// Private-profile (INI) files on Win32: the system's own
// GetPrivateProfileStringA / WritePrivateProfileStringA. A bare file name
// would send the system to the Windows folder, so the name is made full
// first.
#include <windows.h>

#include <string>

#include "plat.h"

static std::string fullName(const char *file) {
  char buf[MAX_PATH + 1];
  DWORD n = GetFullPathNameA(file, sizeof buf, buf, nullptr);
  return n > 0 && n < sizeof buf ? std::string(buf, n) : std::string(file);
}

void platIniRead(const char *file, const char *section, const char *key, const char *def, char *out,
                 size_t outSize) {
  GetPrivateProfileStringA(section, key, def, out, (DWORD)outSize, fullName(file).c_str());
}

int platIniWrite(const char *file, const char *section, const char *key, const char *value) {
  return WritePrivateProfileStringA(section, key, value, fullName(file).c_str()) != 0;
}
