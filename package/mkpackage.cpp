// mkpackage: builds an update package (the runner's image, members with
// their headers, the trailer, all four kinds of CRC), and lists or verifies
// an existing package without running it. Every argument and the release
// archive are checked before anything is written, the archive as the
// updater will read it. A helper, not a deliverable.
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "container.h"
#include "name83.h"
#include "plat.h"

static void usage(FILE *to) {
  fprintf(to,
          "usage: mkpackage build -o PACKAGE --runner RUNNER [--required-mb N] [--partition-entries N]\n"
          "                       [--any-members] MEMBER[=NAME] ...\n"
          "       mkpackage list [--any-members] PACKAGE\n"
          "       mkpackage verify [--any-members] PACKAGE\n"
          "\n"
          "build   writes the runner's image, then each MEMBER file in the order given\n"
          "        (type T, the last one type I) under its file name or NAME (an 8.3\n"
          "        name), then the trailer with the runner's length, its CRC and the\n"
          "        free space the package needs in TEMP (default 5 MB). A member named\n"
          "        vFC_KaLu.zip is checked as the updater reads it: kaluconf.ini at its\n"
          "        top with a [FenoCraft] Version, 8.3 names only, and with\n"
          "        --partition-entries its top level within a root of N entries (the\n"
          "        boot files, the label and KALUCONF.TXT take five more).\n"
          "list    prints the trailer and every member with its type, size and CRCs.\n"
          "verify  checks every CRC and magic and that the members the updater opens\n"
          "        are there; exit code 0 when the package is sound, else the part that\n"
          "        fails or the member that is missing is named.\n"
          "\n"
          "A package needs the members vFC_KaLu.zip, QvKalu.dll, unzip.exe and\n"
          "KaLuRefr.exe under these names (any letter case); build refuses without\n"
          "one of them (exit 2), list and verify report it (exit 1). --any-members\n"
          "leaves that check out, for test packages of the runner alone.\n");
}

static bool readAll(const std::string &path, std::string *data) {
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return false;
  char buf[65536];
  size_t n;
  data->clear();
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) data->append(buf, n);
  bool ok = !ferror(f);
  fclose(f);
  return ok;
}

// A whole number from 0 to 4294967295 written in decimal digits only.
static bool parseCount(const char *text, uint32_t *value) {
  if (!*text || strspn(text, "0123456789") != strlen(text) || strlen(text) > 10) return false;
  unsigned long long v = strtoull(text, nullptr, 10);
  if (v > 0xFFFFFFFFull) return false;
  *value = (uint32_t)v;
  return true;
}

static std::string commandOutput(const std::string &cmd, int *status) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) {
    *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = pclose(p);
  return out;
}

static std::string quoted(const std::string &s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The release archive as the updater will read it (through the host's UnZip):
// every name an 8.3 name, kaluconf.ini at the top with a non-empty
// [FenoCraft] Version, and the top level within the root's entries when
// their number is given. Returns an empty string, or what is wrong.
static std::string archiveProblem(const std::string &path, uint32_t rootEntries) {
  int status;
  std::string names = commandOutput("unzip -Z1 " + quoted(path) + " 2>/dev/null", &status);
  if (status != 0) return "is no ZIP archive that UnZip can read";
  std::set<std::string> top;
  std::string config;
  for (size_t at = 0; at < names.size();) {
    size_t end = names.find('\n', at);
    std::string name = names.substr(at, end - at);
    at = end == std::string::npos ? names.size() : end + 1;
    if (!name.empty() && name.back() == '/') name.pop_back();
    if (name.empty()) continue;
    std::string first = name.substr(0, name.find('/'));
    std::string upper = first;
    for (char &c : upper) c = (char)toupper((unsigned char)c);
    top.insert(upper);
    if (name.find('/') == std::string::npos && strcasecmp(name.c_str(), "kaluconf.ini") == 0) config = name;
    for (size_t from = 0; from <= name.size();) {
      size_t slash = name.find('/', from);
      std::string part = name.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
      if (!plainName83(part)) return "holds '" + name + "', which is no 8.3 name";
      from = slash == std::string::npos ? name.size() + 1 : slash + 1;
    }
  }
  if (config.empty()) return "has no kaluconf.ini at its top (a zipped folder instead of its contents?)";
  char tmp[] = "/tmp/mkpackage-XXXXXX";
  int fd = mkstemp(tmp);
  if (fd < 0) return std::string("cannot be looked at: ") + strerror(errno);
  close(fd);
  std::string text = commandOutput("unzip -p " + quoted(path) + " " + quoted(config) + " > " + tmp, &status);
  char version[20] = "";
  platIniRead(tmp, "FenoCraft", "Version", "", version, sizeof version);
  unlink(tmp);
  if (!version[0]) return "has a kaluconf.ini without [FenoCraft] Version";
  if (rootEntries && top.size() + 5 > rootEntries)
    return "has " + std::to_string(top.size()) + " entries at its top, more than a root of " +
           std::to_string(rootEntries) + " entries takes beside the boot files, the label and KALUCONF.TXT";
  return "";
}

// The members the updater opens by name (any letter case): the runner starts
// KaLuRefr.exe, which loads QvKalu.dll and expands vFC_KaLu.zip with
// unzip.exe. A package without one of them can never install. Returns what
// is missing, or an empty string.
static std::string missingMembers(const std::vector<std::string> &names) {
  static const char *const needed[] = {"vFC_KaLu.zip", "QvKalu.dll", "unzip.exe", "KaLuRefr.exe"};
  std::string missing;
  for (const char *n : needed) {
    bool found = false;
    for (const std::string &m : names) found = found || strcasecmp(m.c_str(), n) == 0;
    if (!found) missing += std::string(missing.empty() ? "" : ", ") + n;
  }
  return missing.empty() ? "" : "no member named " + missing + " (the updater opens each by that name)";
}

// MEMBER[=NAME]: the file to read (into *path) and the member's name.
static std::string memberName(const std::string &arg, std::string *path) {
  size_t eq = arg.rfind('=');
  std::string file = arg.substr(0, eq), name = eq == std::string::npos ? "" : arg.substr(eq + 1);
  if (path) *path = file;
  return name.empty() ? file.substr(file.find_last_of('/') + 1) : name;
}

static int build(int argc, char **argv) {
  std::string out, runner;
  uint32_t requiredMb = 5, rootEntries = 0;
  bool anyMembers = false;
  std::vector<std::string> members, names;
  for (int i = 0; i < argc; i++) {
    std::string a = argv[i];
    if (a == "-o" && i + 1 < argc) out = argv[++i];
    else if (a == "--runner" && i + 1 < argc) runner = argv[++i];
    else if (a == "--any-members") anyMembers = true;
    else if ((a == "--required-mb" || a == "--partition-entries") && i + 1 < argc) {
      if (!parseCount(argv[++i], a == "--required-mb" ? &requiredMb : &rootEntries)) {
        fprintf(stderr, "mkpackage: %s takes a whole number from 0 to 4294967295, not '%s'\n", a.c_str(), argv[i]);
        return 2;
      }
    } else if (a.size() > 1 && a[0] == '-') {
      fprintf(stderr, "mkpackage: unknown option '%s'\n", a.c_str());
      usage(stderr);
      return 2;
    } else members.push_back(a);
  }
  const char *missing = out.empty() ? "-o PACKAGE" : runner.empty() ? "--runner RUNNER" : members.empty() ? "MEMBER ..." : nullptr;
  if (missing) {
    fprintf(stderr, "mkpackage: build needs %s (mkpackage --help tells more)\n", missing);
    return 2;
  }
  std::string image;
  if (!readAll(runner, &image)) {
    fprintf(stderr, "mkpackage: cannot read %s: %s\n", runner.c_str(), strerror(errno));
    return 1;
  }
  std::string package = image;
  for (size_t k = 0; k < members.size(); k++) {
    std::string path, name = memberName(members[k], &path);
    names.push_back(name);
    if (!plainName83(name)) {
      fprintf(stderr, "mkpackage: member name '%s' is no 8.3 name (1 to 8 characters, a dot, 1 to 3 more)\n",
              name.c_str());
      return 1;
    }
    std::string data;
    if (!readAll(path, &data)) {
      fprintf(stderr, "mkpackage: cannot read %s: %s\n", path.c_str(), strerror(errno));
      return 1;
    }
    if (data.size() >= 0x80000000u) {
      fprintf(stderr, "mkpackage: %s is too big for a member\n", path.c_str());
      return 1;
    }
    if (strcasecmp(name.c_str(), "vFC_KaLu.zip") == 0) {
      std::string problem = archiveProblem(path, rootEntries);
      if (!problem.empty()) {
        fprintf(stderr, "mkpackage: the release archive %s %s\n", path.c_str(), problem.c_str());
        return 1;
      }
    }
    MemberHeader h;
    fillMemberHeader(&h, k + 1 == members.size() ? 'I' : 'T', name.c_str(), (uint32_t)data.size(),
                     crc32Of(data.data(), data.size()));
    package.append(reinterpret_cast<const char *>(&h), sizeof h);
    package += data;
  }
  std::string lacking = anyMembers ? "" : missingMembers(names);
  if (!lacking.empty()) {
    fprintf(stderr, "mkpackage: the package would never install: %s\n", lacking.c_str());
    return 2;
  }
  PackageTrailer t;
  fillTrailer(&t, crc32Of(image.data(), image.size()), (uint32_t)image.size(), requiredMb);
  package.append(reinterpret_cast<const char *>(&t), sizeof t);
  FILE *f = fopen(out.c_str(), "wb");
  bool written = f && fwrite(package.data(), 1, package.size(), f) == package.size();
  if (f && fclose(f) != 0) written = false;
  if (!written) {
    fprintf(stderr, "mkpackage: cannot write %s: %s\n", out.c_str(), strerror(errno));
    if (f) unlink(out.c_str());
    return 1;
  }
  chmod(out.c_str(), 0755);
  return 0;
}

// Walks a package as the runner reads it; prints when asked. 0 when sound,
// else the first part that fails is named. A damaged trailer is never
// listed: nothing behind it can be located.
static int inspect(const char *path, bool print, bool anyMembers) {
  std::string p;
  if (!readAll(path, &p)) {
    fprintf(stderr, "mkpackage: cannot read %s: %s\n", path, strerror(errno));
    return 1;
  }
  auto damaged = [&](const std::string &part) {
    printf("%s: damaged: %s\n", path, part.c_str());
    return 1;
  };
  PackageTrailer t;
  if (p.size() < sizeof t) return damaged("trailer (the file is shorter than a trailer)");
  memcpy(&t, p.data() + p.size() - sizeof t, sizeof t);
  if (crc32Of(&t, 24) != t.trailerCrc || strcmp(t.magic, "FenoCraft") != 0 || t.kind != 'F')
    return damaged("trailer (magic or CRC)");
  size_t end = p.size() - sizeof t;
  if (t.stubLength > end) return damaged("trailer (runner length past the end)");
  bool runnerOk = crc32Of(p.data(), t.stubLength) == t.stubCrc;
  if (print)
    printf("runner image %u bytes, CRC %08X, requires %u MB free in TEMP: %s\n", t.stubLength, t.stubCrc,
           t.requiredMb, runnerOk ? "OK" : "BAD");
  if (!runnerOk) return damaged("runner CRC");
  size_t at = t.stubLength;
  std::vector<std::string> names;
  for (int n = 1;; n++) {
    std::string member = "member " + std::to_string(n);
    if (at + sizeof(MemberHeader) > end) return damaged(member + " header (past the trailer)");
    MemberHeader h;
    memcpy(&h, p.data() + at, sizeof h);
    if (!headerIsConsistent(h) || (h.type != 'T' && h.type != 'I') || !memberNameIsPlain(h))
      return damaged(member + " header");
    member += std::string(" (") + h.name + ")";
    names.push_back(h.name);
    bool inside = at + sizeof h + h.dataSize <= end;
    bool dataOk = inside && crc32Of(p.data() + at + sizeof h, h.dataSize) == h.dataCrc;
    if (print)
      printf("%c %-12.12s %10u bytes  CRC %08X  %s\n", h.type, h.name, h.dataSize, h.dataCrc, dataOk ? "OK" : "BAD");
    if (!inside) return damaged(member + " data (past the trailer)");
    if (!dataOk) return damaged(member + " CRC");
    at += sizeof h + h.dataSize;
    if (h.type == 'I') break;
  }
  if (at != end) return damaged("bytes between the last member and the trailer");
  std::string lacking = anyMembers ? "" : missingMembers(names);
  if (!lacking.empty()) {
    printf("%s: would never install: %s\n", path, lacking.c_str());
    return 1;
  }
  if (print) printf("%s: sound\n", path);
  return 0;
}

int main(int argc, char **argv) {
  if (argc < 2 || !strcmp(argv[1], "--help") || !strcmp(argv[1], "-h")) {
    usage(argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  if (!strcmp(argv[1], "build")) return build(argc - 2, argv + 2);
  bool any = argc == 4 && !strcmp(argv[2], "--any-members");
  if (!strcmp(argv[1], "list") && (argc == 3 || any)) return inspect(argv[argc - 1], true, any);
  if (!strcmp(argv[1], "verify") && (argc == 3 || any)) return inspect(argv[argc - 1], false, any);
  usage(stderr);
  return 2;
}
