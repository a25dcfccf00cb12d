// Fuzz target: the path and 8.3 name parsing of the partition library:
// validation with and without wildcards, the split into drive, folder,
// base and extension, the conversion to 11-byte names and their matching.
#include <cstdint>
#include <cstring>
#include <string>

#include "kalu_core.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The first byte is a reserved flag byte of the corpus format; the rest is
  // the path as a C string.
  if (size == 0) return 0;
  std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  text = text.c_str();
  // A path valid without wildcards is valid with them.
  if (validatePath(text.c_str(), 0) && !validatePath(text.c_str(), 1)) __builtin_trap();
  PathParts parts;
  splitPath(text, &parts);
  uint8_t a[11], b[11];
  toFatName(text.c_str(), a);
  for (uint8_t c : a)
    if (c >= 'a' && c <= 'z') __builtin_trap();  // 11-byte names are upper case
  std::string base = parts.base, ext = parts.ext.empty() ? "" : parts.ext.substr(1);
  makeFatName(b, &base[0], &ext[0]);
  matchFatName(a, b);
  if (sameFatName(a, a) != 1) __builtin_trap();  // a name is always its own
  return 0;
}
