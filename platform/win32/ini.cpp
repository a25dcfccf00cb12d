// Private-profile (INI) files on Win32: the system's own
// GetPrivateProfileStringA / WritePrivateProfileStringA. A bare file name
// would send the system to the Windows folder, so the name is made full
// first.
#include <windows.h>

#include <cstdio>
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

// INI text held in memory, read with the system's own rules: written to a
// file of its own in TEMP (GetTempFileNameA creates it afresh), read, and
// removed.
void platIniReadText(const std::string &text, const char *section, const char *key, const char *def,
                     char *out, size_t outSize) {
  char folder[MAX_PATH + 1], file[MAX_PATH + 1];
  DWORD n = GetTempPathA(sizeof folder, folder);
  FILE *f = nullptr;
  if (n > 0 && n < sizeof folder && GetTempFileNameA(folder, "kal", 0, file)) f = fopen(file, "wb");
  bool written = false;
  if (f) {
    written = fwrite(text.data(), 1, text.size(), f) == text.size();
    written = fclose(f) == 0 && written;
  }
  if (written)
    platIniRead(file, section, key, def, out, outSize);
  else if (outSize)
    snprintf(out, outSize, "%s", def);
  if (f) DeleteFileA(file);
}
