// Local names on Win32: the file system itself matches names without regard
// to letter case, so a path resolves to itself.
#include <cstring>

#include "plat.h"

int platResolveCase(const char *path, char *out, size_t outSize) {
  size_t n = strlen(path);
  if (n + 1 > outSize) return 0;
  memcpy(out, path, n + 1);
  return 1;
}
