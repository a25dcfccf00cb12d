// Fuzz target: the path and 8.3 name parsing of the partition library:
// validation with and without wildcards, the split into drive, folder,
// base and extension, the conversion to 11-byte names and their matching.
#include <cstdint>
#include <cstring>
#include <string>

#include "kalu_core.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The first byte picks the wildcard rule; the rest is the path as a C string.
  if (size == 0) return 0;
  std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  text = text.c_str();
  validatePath(text.c_str(), data[0] & 1);
  PathParts parts;
  splitPath(text, &parts);
  uint8_t a[11], b[11];
  toFatName(text.c_str(), a);
  std::string base = parts.base, ext = parts.ext.empty() ? "" : parts.ext.substr(1);
  makeFatName(b, &base[0], &ext[0]);
  matchFatName(a, b);
  if (sameFatName(a, a) != 1) __builtin_trap();  // a name is always its own
  return 0;
}
