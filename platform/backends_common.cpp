// Pieces that every backend of the layer shares: the test mapping of drive
// numbers to image files, the namespace prefix of shared-object names, the
// order of folder listings and the JSON form of a text.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "backend.h"

int driveFromEnvironment(int drive, char *out, size_t outSize) {
  char var[32];
  int any = 0;
  // If any of the five variables KALU_PHYSICALDRIVE0..4 is set, every drive follows the test
  // mapping, so a drive whose own variable is unset reads as missing instead of as a host disk.
  for (int d = 0; d <= 4; d++) {
    snprintf(var, sizeof var, "KALU_PHYSICALDRIVE%d", d);
    if (platEnv(var)) any = 1;
  }
  if (!any) return -1;
  snprintf(var, sizeof var, "KALU_PHYSICALDRIVE%d", drive);
  const char *p = platEnv(var);
  // A path too long for outSize with its terminator counts as unset: 0, with out untouched.
  if (!p || strlen(p) + 1 > outSize) return 0;
  memcpy(out, p, strlen(p) + 1);
  return 1;
}

void namespacedName(const char *lead, const char *base, char *out, size_t outSize) {
  const char *ns = platEnv("KALU_NAMESPACE");
  // platEnv gives null for an empty value, so an empty KALU_NAMESPACE adds neither prefix nor dot.
  if (ns)
    snprintf(out, outSize, "%s%s.%s", lead, ns, base);
  else
    snprintf(out, outSize, "%s%s", lead, base);
}

static std::string upperAscii(std::string s) {
  for (char &c : s) c = (char)(c >= 'a' && c <= 'z' ? c - 32 : c);
  return s;
}

void sortedListing(std::vector<PlatListEntry> rest, std::vector<PlatListEntry> *entries) {
  std::sort(rest.begin(), rest.end(), [](const PlatListEntry &a, const PlatListEntry &b) {
    std::string ua = upperAscii(a.name), ub = upperAscii(b.name);
    // Names equal after upper-casing, such as "readme" and "README", fall back to byte order,
    // which puts "README" first.
    return ua != ub ? ua < ub : a.name < b.name;
  });
  entries->clear();
  entries->push_back({".", true, false});
  entries->push_back({"..", true, false});
  entries->insert(entries->end(), rest.begin(), rest.end());
}

std::string platJsonString(const std::string &text, bool highBytesEscaped) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += (char)c;
    } else if (c < 0x20 || c == 0x7F || (highBytesEscaped && c >= 0x80)) {
      char esc[8];
      snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += (char)c;
    }
  }
  return out + "\"";
}
