// Private-profile (INI) files: the system's own small reader and writer with
// the rules of the original platform's functions (names without regard to
// case, blanks trimmed, values cut to the caller's buffer, a write that
// replaces or adds one key and leaves every other line as it was, byte for
// byte: a zero byte inside a line is content like any other).
#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "plat.h"

static std::string trim(const std::string &s) {
  size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t\r");
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// A line as read: its text without the line end, and the end it had ("\n",
// "\r\n", or at the end of the file "\r" or nothing), written back as it was.
struct IniLine {
  std::string text, end;
};

static void splitLines(const std::string &all, std::vector<IniLine> *lines, bool *crlf) {
  *crlf = all.find("\r\n") != std::string::npos || all.empty();
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    IniLine line = {all.substr(start, end == std::string::npos ? std::string::npos : end - start),
                    end == std::string::npos ? "" : "\n"};
    if (!line.text.empty() && line.text.back() == '\r') {
      line.text.pop_back();
      line.end.insert(0, "\r");
    }
    lines->push_back(line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

static bool readLines(const char *file, std::vector<IniLine> *lines, bool *crlf) {
  FILE *f = platOpenFile(file, "rb");
  if (!f) return false;
  std::string all;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) all.append(buf, n);
  fclose(f);
  splitLines(all, lines, crlf);
  return true;
}

// Names compare without regard to case over their whole length: a name that
// holds a zero byte is not cut there.
static bool sameName(const std::string &name, const char *wanted) {
  return name.size() == strlen(wanted) && strcasecmp(name.c_str(), wanted) == 0;
}

static bool isSection(const std::string &line, std::string *name) {
  std::string t = trim(line);
  if (t.size() < 2 || t[0] != '[') return false;
  size_t close = t.find(']');
  if (close == std::string::npos) return false;
  *name = trim(t.substr(1, close - 1));
  return true;
}

static bool isKey(const std::string &line, const char *key, std::string *value) {
  size_t eq = line.find('=');
  if (eq == std::string::npos || !sameName(trim(line.substr(0, eq)), key)) return false;
  if (value) *value = trim(line.substr(eq + 1));
  return true;
}

static void readFromLines(const std::vector<IniLine> &lines, const char *section, const char *key,
                          const char *def, char *out, size_t outSize) {
  std::string value = def;
  bool inSection = false;
  for (const IniLine &line : lines) {
    const std::string &l = line.text;
    std::string name;
    if (isSection(l, &name)) {
      inSection = sameName(name, section);
    } else if (inSection && isKey(l, key, &value)) {
      break;
    }
  }
  if (outSize == 0) return;
  size_t n = std::min(value.size(), outSize - 1);
  memcpy(out, value.data(), n);
  out[n] = 0;
}

void platIniRead(const char *file, const char *section, const char *key, const char *def, char *out,
                 size_t outSize) {
  std::vector<IniLine> lines;
  bool crlf;
  readLines(file, &lines, &crlf);  // a missing file has no lines
  readFromLines(lines, section, key, def, out, outSize);
}

void platIniReadText(const std::string &text, const char *section, const char *key, const char *def,
                     char *out, size_t outSize) {
  std::vector<IniLine> lines;
  bool crlf;
  splitLines(text, &lines, &crlf);
  readFromLines(lines, section, key, def, out, outSize);
}

int platIniWrite(const char *file, const char *section, const char *key, const char *value) {
  std::vector<IniLine> lines;
  bool crlf = true;
  readLines(file, &lines, &crlf);
  const char *eol = crlf ? "\r\n" : "\n";
  IniLine entry = {std::string(key) + "=" + value, eol};
  int sectionLine = -1, lastInSection = -1;
  bool done = false;
  for (size_t i = 0; i < lines.size() && !done; i++) {
    std::string name;
    if (isSection(lines[i].text, &name)) {
      if (sectionLine >= 0) break;  // past our section
      if (sameName(name, section)) sectionLine = lastInSection = (int)i;
    } else if (sectionLine >= 0) {
      if (isKey(lines[i].text, key, nullptr)) {
        lines[i].text = entry.text;
        done = true;
      } else if (!trim(lines[i].text).empty()) {
        lastInSection = (int)i;
      }
    }
  }
  // A line that comes to stand before a new one gets the end it lacked.
  auto endLine = [&](int i) {
    if (i >= 0 && (lines[i].end.empty() || lines[i].end.back() != '\n')) lines[i].end += lines[i].end.empty() ? eol : "\n";
  };
  if (!done && sectionLine >= 0) {
    endLine(lastInSection);
    lines.insert(lines.begin() + lastInSection + 1, entry);
  }
  if (!done && sectionLine < 0) {
    endLine((int)lines.size() - 1);
    lines.push_back({"[" + std::string(section) + "]", eol});
    lines.push_back(entry);
  }
  FILE *f = platOpenFile(file, "wb");
  if (!f) return 0;
  bool ok = true;
  for (const IniLine &l : lines)
    ok = ok && fwrite(l.text.data(), 1, l.text.size(), f) == l.text.size() &&
         fwrite(l.end.data(), 1, l.end.size(), f) == l.end.size();
  return (fclose(f) == 0) && ok;
}
