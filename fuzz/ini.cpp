// Fuzz target: the private-profile (INI) reader and writer of the platform
// layer. The input is a whole file: a few keys are read from it, one key is
// written, and the written file must still hold every other line as it was
// and give back the value written.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "plat.h"
#include "scratch.h"

static std::string file;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  file = scratchFile("kaluconf.ini");
  return 0;
}

// The lines as the reader splits them: at '\n', one '\r' before it dropped.
static std::vector<std::string> linesOf(const std::string &all) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < all.size();) {
    size_t end = all.find('\n', start);
    std::string l = all.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!l.empty() && l.back() == '\r') l.pop_back();
    lines.push_back(l);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

static std::string readAll(void) {
  std::string all;
  FILE *f = fopen(file.c_str(), "rb");
  if (!f) return all;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) all.append(buf, n);
  fclose(f);
  return all;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string before(reinterpret_cast<const char *>(data), size);
  FILE *f = fopen(file.c_str(), "wb");
  if (!f || fwrite(data, 1, size, f) != size || fclose(f) != 0) abort();
  char value[32];
  platIniRead(file.c_str(), "FenoCraft", "Version", "none", value, sizeof value);
  platIniRead(file.c_str(), "Kaluconf", "timeout", "", value, 1);
  if (!platIniWrite(file.c_str(), "FenoCraft", "Version", "B.02.03")) abort();
  platIniRead(file.c_str(), "fenocraft", "VERSION", "none", value, sizeof value);
  if (std::string(value) != "B.02.03") __builtin_trap();  // the value written reads back
  // Every line of the old file is still there as it was, but for one of:
  // the key's line replaced, the key inserted, or section and key appended.
  const std::string entry = "Version=B.02.03";
  std::vector<std::string> old = linesOf(before), now = linesOf(readAll());
  bool kept = false;
  if (now.size() == old.size()) {
    size_t differ = 0;
    for (size_t i = 0; i < old.size(); i++) differ += now[i] != old[i] && now[i] == entry ? 1 : now[i] != old[i] ? 2 : 0;
    kept = differ <= 1;
  } else if (now.size() == old.size() + 1) {
    for (size_t k = 0; k < now.size() && !kept; k++) {
      if (now[k] != entry) continue;
      std::vector<std::string> less = now;
      less.erase(less.begin() + (long)k);
      kept = less == old;
    }
  } else if (now.size() == old.size() + 2) {
    kept = now[old.size()] == "[FenoCraft]" && now.back() == entry &&
           std::vector<std::string>(now.begin(), now.begin() + (long)old.size()) == old;
  }
  if (!kept) __builtin_trap();
  return 0;
}
