// What a run leaves outside the partition for the people and tools that
// roll it out: its log file (opened for appending, never through a link),
// the default log folder of an administrator's run, and the install record,
// a flat JSON object in install.json of /var/lib/kalu (or KALU_STATE_DIR),
// replaced whole through a new file and a rename, so that a reader never
// sees half a record and a link at its name is replaced, never followed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "plat.h"

FILE *platOpenLog(const char *path, std::string *why) {
  // Non-blocking for the open alone: a FIFO planted at the name must not
  // hold the run.
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    *why = errno == ELOOP ? "it is a symbolic link" : strerror(errno);
    return nullptr;
  }
  struct stat st;
  const char *refusal = fstat(fd, &st) != 0      ? strerror(errno)
                        : !S_ISREG(st.st_mode)   ? "it is not a plain file"
                        : st.st_nlink != 1       ? "it has a second name (a hard link)"
                                                 : nullptr;
  if (refusal) {
    *why = refusal;
    close(fd);
    return nullptr;
  }
  fcntl(fd, F_SETFL, O_APPEND);
  FILE *f = fdopen(fd, "a");
  if (!f) {
    *why = strerror(errno);
    close(fd);
  }
  return f;
}

int platIsAdministrator(void) { return geteuid() == 0; }

std::string platAdminLogFolder(void) { return "/var/log/kalu"; }

int platMakeFolders(const char *path) {
  std::string p = path;
  for (size_t at = 1; at <= p.size(); at++)
    if (at == p.size() || p[at] == '/') {
      std::string part = p.substr(0, at);
      if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return 0;
    }
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

static std::string stateFolder(void) {
  const char *dir = platEnv("KALU_STATE_DIR");
  return dir ? dir : "/var/lib/kalu";
}

// The record's own form: an object of string values, as written below.
static bool jsonString(const std::string &text, size_t *at, std::string *out) {
  while (*at < text.size() && isspace((unsigned char)text[*at])) ++*at;
  if (*at >= text.size() || text[*at] != '"') return false;
  out->clear();
  for (++*at; *at < text.size(); ++*at) {
    char c = text[*at];
    if (c == '"') {
      ++*at;
      return true;
    }
    if (c == '\\' && *at + 1 < text.size()) {
      char e = text[++*at];
      if (e == 'u' && *at + 4 < text.size()) {
        *out += (char)strtol(text.substr(*at + 1, 4).c_str(), nullptr, 16);
        *at += 4;
      } else {
        *out += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
      }
    } else {
      *out += c;
    }
  }
  return false;
}

int platRecordRead(PlatFields *fields, std::string *where) {
  fields->clear();
  *where = stateFolder() + "/install.json";
  int fd = open(where->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, (size_t)n);
  close(fd);
  size_t at = text.find('{');
  if (at == std::string::npos) return 0;
  for (++at;;) {
    std::string key, value;
    if (!jsonString(text, &at, &key)) break;
    at = text.find(':', at);
    if (at == std::string::npos || !jsonString(text, &++at, &value)) break;
    fields->push_back({key, value});
    at = text.find_first_of(",}", at);
    if (at == std::string::npos || text[at] == '}') break;
    ++at;
  }
  return 1;
}

int platRecordWrite(const PlatFields &fields, std::string *where, std::string *why) {
  PlatFields merged;
  std::string folder = stateFolder();
  platRecordRead(&merged, where);
  for (const auto &f : fields) {
    bool found = false;
    for (auto &m : merged)
      if (m.first == f.first) m.second = f.second, found = true;
    if (!found) merged.push_back(f);
  }
  if (!platMakeFolders(folder.c_str())) {
    *why = "the folder " + folder + " cannot be made: " + strerror(errno);
    return 0;
  }
  std::string text = "{\n";
  for (size_t i = 0; i < merged.size(); i++)
    text += "  " + platJsonString(merged[i].first) + ": " + platJsonString(merged[i].second) + (i + 1 < merged.size() ? ",\n" : "\n");
  text += "}\n";
  std::string fresh = *where + ".new";
  unlink(fresh.c_str());  // a leftover of a run cut short; a link goes as a link
  int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  bool ok = fd >= 0 && write(fd, text.data(), text.size()) == (ssize_t)text.size();
  if (fd >= 0) ok = close(fd) == 0 && ok;
  if (ok) ok = rename(fresh.c_str(), where->c_str()) == 0;
  if (!ok) {
    *why = strerror(errno);
    unlink(fresh.c_str());
  }
  return ok;
}
