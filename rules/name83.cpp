// The 8.3 name rule of the partition's directories, shared by the updater's
// check before it empties the partition and the package builder's check of a
// release archive.
#include "name83.h"

#include <strings.h>

#include <cstring>

static bool badChar(char c) { return strchr(" ,;:|\\/<>\"+=[]*?", c) != nullptr || c == 0; }

// A name the library stores exactly (up to letter case): 1 to 8 characters,
// optionally a dot and 1 to 3 more, none the library refuses, no device name.
bool plainName83(const std::string &name) {
  size_t dot = name.find('.');
  std::string base = name.substr(0, dot), ext = dot == std::string::npos ? "" : name.substr(dot + 1);
  if (base.empty() || base.size() > 8 || ext.size() > 3 || ext.find('.') != std::string::npos) return false;
  if (dot != std::string::npos && ext.empty()) return false;
  for (char c : base + ext)
    if (badChar(c)) return false;
  static const char *const reserved[] = {"AUX",  "CON",  "PRN",  "NUL",  "COM",  "LPT1", "LPT2",
                                         "LPT3", "LPT4", "COM1", "COM2", "COM3", "COM4"};
  for (const char *r : reserved)
    if (strcasecmp(base.c_str(), r) == 0) return false;
  return true;
}
