// mkpackage: builds an update package (the runner's image, members with
// their headers, the trailer, all four kinds of CRC), and lists or verifies
// an existing package without running it. Every argument and the release
// archive are checked before anything is written, the archive as the
// updater will read it. A helper, not a deliverable.
#include <strings.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "boot_files.h"
#include "container.h"
#include "mksign.h"
#include "name83.h"
#include "peimage.h"
#include "plat.h"
#include "versioninfo.h"
#include "zip_listing.h"

static void usage(FILE *to) {
  fprintf(to,
          "usage: mkpackage build -o PACKAGE --runner RUNNER [--required-mb N] [--partition-entries N]\n"
          "                       [--version TEXT] [--any-members] MEMBER[=NAME] ...\n"
          "       mkpackage list [--any-members] PACKAGE\n"
          "       mkpackage verify [--any-members] PACKAGE [--cafile CA.pem] [--pubkey PUBLIC.pem [--sig FILE]]\n"
          "       mkpackage sign PACKAGE --cert CERT.pem --key KEY.pem\n"
          "       mkpackage sign PACKAGE --key ED25519.pem [--sig FILE]\n"
          "\n"
          "build   writes the runner's image, then each MEMBER file in the order given\n"
          "        (type T, the last one type I) under its file name or NAME (an 8.3\n"
          "        name), then the trailer with the runner's length, its CRC and the\n"
          "        free space the package needs in TEMP (default 5 MB). A member named\n"
          "        vFC_KaLu.zip is checked as the updater reads it: kaluconf.ini at its\n"
          "        top with a [FenoCraft] Version, 8.3 names only, and with\n"
          "        --partition-entries its top level within a root of N entries (the\n"
          "        boot files, the label and KALUCONF.TXT take five more).\n"
          "        A Win32 runner's version resource is given the release's version\n"
          "        (--version, else the archive's [FenoCraft] Version).\n"
          "list    prints the trailer and every member with its type, size and CRCs.\n"
          "verify  checks every CRC and magic and that the members the updater opens\n"
          "        are there; exit code 0 when the package is sound, else the part that\n"
          "        fails or the member that is missing is named. A signed Win32 package's\n"
          "        Authenticode signature is reported (through osslsigncode): 1 when\n"
          "        the package's bytes no longer match it, or, with --cafile, when\n"
          "        its signer's chain does not reach CA.pem. With --pubkey, the\n"
          "        detached Ed25519 signature (PACKAGE.sig, or --sig) is checked too.\n"
          "sign    with --cert: signs a Win32 package in place with Authenticode\n"
          "        (osslsigncode; a PEM certificate and its key). With --key alone:\n"
          "        writes PACKAGE.sig (or --sig), the detached Ed25519 signature of\n"
          "        the package's bytes (key: openssl genpkey -algorithm ed25519).\n"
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

static int readMemoryAt(void *context, uint64_t offset, void *buffer, size_t length) {
  const std::string *bytes = static_cast<const std::string *>(context);
  if (offset > bytes->size() || bytes->size() - offset < length) return 0;
  memcpy(buffer, bytes->data() + offset, length);
  return 1;
}

// The root of the smallest partition the README's images make: the default
// of tools/mkimage.sh.
static const uint32_t SMALLEST_ROOT = 224;

static std::string upperCase(std::string s) {
  for (char &c : s) c = (char)toupper((unsigned char)c);
  return s;
}

// One entry of the listing as the updater would install it: no link, no
// encryption, every part an 8.3 name, and a top-level name the copy can
// make (none of the boot files', the label's of the usual images, nor
// KALUCONF.TXT, under which the configuration travels). Empty, or what is
// wrong.
static std::string entryProblem(const ZipEntry &e, const std::string &name) {
  if (e.link) return "holds '" + name + "', a link, which the updater never follows";
  if (e.encrypted) return "holds '" + name + "' encrypted, which the updater cannot expand";
  for (size_t from = 0; from <= name.size();) {
    size_t slash = name.find('/', from);
    std::string part = name.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
    if (!plainName83(part)) return "holds '" + name + "', which is no 8.3 name";
    from = slash == std::string::npos ? name.size() + 1 : slash + 1;
  }
  if (name.find('/') != std::string::npos) return "";
  if (isBootFileName(name)) return "holds '" + name + "' at its top, the name of a boot file the partition keeps";
  if (upperCase(name) == USUAL_LABEL) return "holds '" + name + "' at its top, the name of the partition's label";
  if (upperCase(name) == "KALUCONF.TXT") return "holds 'KALUCONF.TXT' at its top, the name the updater copies the configuration under";
  return "";
}

// The release archive as the updater will read it: the entries above, each
// name once (in any letter case, a folder and a file alike), kaluconf.ini
// at the top with a non-empty [FenoCraft] Version (read through the host's
// UnZip), and the top level within a root of `rootEntries` entries beside
// the boot files and the label. *expandedRoom gets the room it takes once
// expanded. Returns an empty string, or what is wrong.
static std::string archiveProblem(const std::string &path, const std::string &bytes, uint32_t rootEntries,
                                  std::string *releaseVersion, uint64_t *expandedRoom) {
  std::vector<ZipEntry> entries;
  if (!zipListing(bytes.size(), readMemoryAt, const_cast<std::string *>(&bytes), &entries))
    return "is no ZIP archive that UnZip can read";
  std::set<std::string> top, seen, folders;
  std::string config;
  for (const ZipEntry &e : entries) {
    std::string name = e.name;
    bool folder = !name.empty() && name.back() == '/';
    if (folder) name.pop_back();
    if (name.empty()) continue;
    std::string problem = entryProblem(e, name);
    if (!problem.empty()) return problem;
    // A folder may stand once as its own entry beside the files in it.
    if (!seen.insert(upperCase(name)).second && !(folder && folders.count(upperCase(name))))
      return "holds '" + name + "' twice (names match in any letter case), and UnZip would ask which to keep";
    for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
      folders.insert(upperCase(name.substr(0, slash)));
      seen.insert(upperCase(name.substr(0, slash)));
    }
    if (folder) folders.insert(upperCase(name));
    top.insert(upperCase(name.substr(0, name.find('/'))));
    if (name.find('/') == std::string::npos && strcasecmp(name.c_str(), "kaluconf.ini") == 0) config = name;
  }
  if (config.empty()) return "has no kaluconf.ini at its top (a zipped folder instead of its contents?)";
  char tmp[] = "/tmp/mkpackage-XXXXXX";
  int fd = mkstemp(tmp);
  if (fd < 0) return std::string("cannot be looked at: ") + strerror(errno);
  close(fd);
  int status;
  std::string text = commandOutput("unzip -p " + quoted(path) + " " + quoted(config) + " > " + tmp, &status);
  char version[20] = "";
  platIniRead(tmp, "FenoCraft", "Version", "", version, sizeof version);
  unlink(tmp);
  if (!version[0]) return "has a kaluconf.ini without [FenoCraft] Version";
  *releaseVersion = version;
  if (top.size() + 5 > rootEntries)
    return "has " + std::to_string(top.size()) + " entries at its top, more than a root of " +
           std::to_string(rootEntries) + " entries takes beside the boot files, the label and KALUCONF.TXT";
  *expandedRoom = roomForExpanded(entries);
  return "";
}

// A Win32 runner's image as the front of a package: its version resource
// carries the release's version and the package's file name, and its
// checksum is zero (signing writes its own, and the runner's CRC counts
// that field as zero in a signed package). Any other runner goes in as it
// is. Returns an empty string, or what is wrong.
static std::string stampRunner(std::string *image, const std::string &version, const std::string &packageName) {
  uint8_t *bytes = reinterpret_cast<uint8_t *>(&(*image)[0]);
  PeLayout pe;
  if (!peReadLayout(bytes, image->size() < 4096 ? image->size() : 4096, &pe)) return "";
  if (pe.tableOffset || pe.tableSize) return "the runner is signed itself; build from the unsigned runner, then sign the package";
  memset(bytes + pe.checksumAt, 0, 4);
  if (version.empty()) return "";
  size_t at, size, sizeFieldAt;
  VersionBlock root;
  uint16_t numbers[4];
  if (!peFindResource(bytes, image->size(), 16, &at, &size, &sizeFieldAt) || !versionParse(bytes + at, size, &root))
    return "it has no readable version resource";
  if (!versionNumbersOf(version, numbers))
    return "the release version '" + version + "' has no file-version form (up to four parts split by dots, each a number "
           "up to 65535 or one letter); give another with --version";
  versionSetNumbers(&root, numbers);
  versionSetString(&root, "FileVersion", version);
  versionSetString(&root, "ProductVersion", version);
  versionSetString(&root, "OriginalFilename", packageName);
  std::string block = versionWrite(root);
  if (block.size() > size) return "its version resource has no room for the version '" + version + "' and the name '" + packageName + "'";
  memcpy(bytes + at, block.data(), block.size());
  memset(bytes + at + block.size(), 0, size - block.size());
  for (int i = 0; i < 4; i++) bytes[sizeFieldAt + i] = (uint8_t)(block.size() >> (8 * i));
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

// Outputs are made new and put in place by a rename: first written into a
// folder of this process alone (mode 0700) beside the target, so that no
// link or file that another user placed at a name is ever written through,
// then renamed over the target, which replaces whatever stands there
// (a link itself, never what it leads to). The private folder goes after.
struct PrivateFolder {
  std::string path;
  ~PrivateFolder() {
    if (!path.empty()) rmdir(path.c_str());
  }
};

static bool makePrivateFolderBeside(const std::string &target, PrivateFolder *folder) {
  size_t slash = target.find_last_of('/');
  std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  std::string pattern = parent + "/.mkpackage-XXXXXX";
  if (!mkdtemp(&pattern[0])) return false;
  folder->path = pattern;
  return true;
}

// Moves a finished file of the private folder over `target` with `mode`.
static bool putInPlace(const std::string &file, const std::string &target, mode_t mode) {
  bool ok = chmod(file.c_str(), mode) == 0 && rename(file.c_str(), target.c_str()) == 0;
  if (!ok) {
    int saved = errno;
    unlink(file.c_str());
    errno = saved;
  }
  return ok;
}

static bool writeNewFile(const std::string &target, const std::string &data, mode_t mode) {
  PrivateFolder folder;
  if (!makePrivateFolderBeside(target, &folder)) return false;
  std::string file = folder.path + "/new";
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n <= 0) break;
    done += (size_t)n;
  }
  int saved = errno;
  bool written = done == data.size();
  if (close(fd) != 0 && written) written = false, saved = errno;
  if (!written) {
    unlink(file.c_str());
    errno = saved;
    return false;
  }
  return putInPlace(file, target, mode);
}

// Whether two paths name the same existing file.
static bool sameFile(const std::string &a, const std::string &b) {
  struct stat sa, sb;
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The room in TEMP a run of the package takes, in whole megabytes, by the
// rule the runner checks: every member, and the release expanded.
static uint32_t megabytesOf(uint64_t bytes) { return (uint32_t)((bytes + 1024 * 1024 - 1) / (1024 * 1024)); }

static int build(int argc, char **argv) {
  std::string out, runner, version, archiveVersion;
  uint32_t requiredMb = 0, rootEntries = 0;
  bool anyMembers = false, requiredGiven = false;
  std::vector<std::string> members, names;
  for (int i = 0; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    }
    if (a == "-o" && i + 1 < argc) out = argv[++i];
    else if (a == "--runner" && i + 1 < argc) runner = argv[++i];
    else if (a == "--version" && i + 1 < argc) version = argv[++i];
    else if (a == "--any-members") anyMembers = true;
    else if ((a == "--required-mb" || a == "--partition-entries") && i + 1 < argc) {
      requiredGiven = requiredGiven || a == "--required-mb";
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
    fprintf(stderr, "mkpackage: build needs %s (mkpackage build --help tells more)\n", missing);
    return 2;
  }
  // The package never goes over one of its own inputs: the old bytes would
  // be read into the new package while it replaces them.
  std::vector<std::string> inputs = {runner};
  for (const std::string &m : members) {
    std::string path;
    memberName(m, &path);
    inputs.push_back(path);
  }
  for (const std::string &in : inputs)
    if (sameFile(in, out)) {
      fprintf(stderr, "mkpackage: -o %s names one of the inputs (%s); give the package another name\n", out.c_str(),
              in.c_str());
      return 2;
    }
  bool rootDefaulted = rootEntries == 0;
  if (rootDefaulted) rootEntries = SMALLEST_ROOT;
  std::string image;
  if (!readAll(runner, &image)) {
    fprintf(stderr, "mkpackage: cannot read %s: %s\n", runner.c_str(), strerror(errno));
    return 1;
  }
  std::string package;
  std::vector<uint64_t> memberSizes;
  uint64_t expandedRoom = 0;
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
      std::string problem =
          archiveProblem(path, data, rootEntries, version.empty() ? &version : &archiveVersion, &expandedRoom);
      if (!problem.empty()) {
        fprintf(stderr, "mkpackage: the release archive %s %s\n", path.c_str(), problem.c_str());
        return 1;
      }
    }
    memberSizes.push_back(data.size());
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
  uint32_t neededMb = megabytesOf(roomForFiles(memberSizes, 1) + expandedRoom);
  if (requiredGiven && requiredMb < neededMb) {
    fprintf(stderr, "mkpackage: --required-mb %u is too little: a run takes %u MB in TEMP (the members and the "
            "expanded release); give at least that, or leave --required-mb out\n", requiredMb, neededMb);
    return 2;
  }
  if (!requiredGiven) requiredMb = neededMb;
  std::string problem = stampRunner(&image, version, out.substr(out.find_last_of('/') + 1));
  if (!problem.empty()) {
    fprintf(stderr, "mkpackage: %s: %s\n", runner.c_str(), problem.c_str());
    return 1;
  }
  package.insert(0, image);
  PackageTrailer t;
  fillTrailer(&t, crc32Of(image.data(), image.size()), (uint32_t)image.size(), requiredMb);
  package.append(reinterpret_cast<const char *>(&t), sizeof t);
  if (!writeNewFile(out, package, 0755)) {
    fprintf(stderr, "mkpackage: cannot write %s: %s\n", out.c_str(), strerror(errno));
    return 1;
  }
  if (rootDefaulted && expandedRoom)
    printf("mkpackage: the release's top level was checked against a root of %u entries, the smallest the usual "
           "images make (--partition-entries N for another)\n", SMALLEST_ROOT);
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
  if (locateTrailer(p.size(), readMemoryAt, &p, &t, &packageSeal) != 1) return damaged("trailer (magic or CRC)");
  size_t end = packageSeal.end - sizeof t;
  if (t.stubLength > end) return damaged("trailer (runner length past the end)");
  std::string stub = p.substr(0, t.stubLength);
  maskSealedFields(reinterpret_cast<uint8_t *>(&stub[0]), 0, stub.size(), packageSeal);
  bool runnerOk = crc32Of(stub.data(), stub.size()) == t.stubCrc;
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
  if (print) printf("%s: sound%s\n", path, packageSeal.signedPackage ? ", signed (Authenticode)" : "");
  return 0;
}

// verify: the package as the runner reads it, then its signatures.
// The arguments of sign and verify: one package and the three options
// named (each with a value). 1 when they parse; else the usage is shown.
static int signingArgs(int argc, char **argv, const char *const names[3], std::string *values[3], std::string *path) {
  for (int i = 0; i < argc; i++) {
    std::string a = argv[i];
    int k = 0;
    while (k < 3 && a != names[k]) k++;
    if (k < 3 && i + 1 < argc) *values[k] = argv[++i];
    else if ((a.size() > 1 && a[0] == '-') || !path->empty()) return usage(stderr), 0;
    else *path = a;
  }
  return 1;
}

static int verify(int argc, char **argv) {
  std::string path, caFile, pubKey, sigFile;
  static const char *const names[3] = {"--cafile", "--pubkey", "--sig"};
  std::string *values[3] = {&caFile, &pubKey, &sigFile};
  bool anyMembers = argc > 0 && !strcmp(argv[0], "--any-members");
  if (anyMembers) argc--, argv++;
  if (!signingArgs(argc, argv, names, values, &path)) return 2;
  if (!sigFile.empty() && pubKey.empty()) {
    fprintf(stderr, "mkpackage: verify --sig FILE needs --pubkey PUBLIC.pem, the key the signature is checked with\n");
    return 2;
  }
  if (path.empty()) return usage(stderr), 2;
  // The signature is reported for a damaged package too: it tells whether
  // the damage came after signing.
  int result = inspect(path.c_str(), false, anyMembers) != 0;
  if (packageSeal.signedPackage && !authenticodeReport(path, caFile)) result = 1;
  if (!packageSeal.signedPackage && !caFile.empty()) {
    printf("%s: carries no Authenticode signature\n", path.c_str());
    result = 1;
  }
  if (!pubKey.empty()) {
    if (sigFile.empty()) sigFile = path + ".sig";
    std::string data, signature, fingerprint, error;
    if (!readAll(path, &data) || !readAll(sigFile, &signature)) {
      fprintf(stderr, "mkpackage: cannot read %s: %s\n", (data.empty() ? path : sigFile).c_str(), strerror(errno));
      return 1;
    }
    int good = detachedVerify(pubKey, data, signature, &fingerprint, &error);
    if (good < 0) {
      fprintf(stderr, "mkpackage: %s\n", error.c_str());
      return 1;
    }
    if (good) printf("%s: good Ed25519 signature by the key with SHA-256 fingerprint %s\n", sigFile.c_str(), fingerprint.c_str());
    else printf("%s: BAD signature: the package or the signature changed after signing, or another key made it\n", sigFile.c_str());
    if (!good) result = 1;
  }
  if (result == 0) printf("%s: sound\n", path.c_str());
  return result;
}

// sign: Authenticode with --cert, else a detached Ed25519 signature file.
// Only a sound package is signed; nothing is written before that is known.
static int sign(int argc, char **argv) {
  std::string path, cert, key, sigFile;
  static const char *const names[3] = {"--cert", "--key", "--sig"};
  std::string *values[3] = {&cert, &key, &sigFile};
  if (!signingArgs(argc, argv, names, values, &path)) return 2;
  if (path.empty() || key.empty() || (!cert.empty() && !sigFile.empty())) return usage(stderr), 2;
  if (inspect(path.c_str(), false, true) != 0) {
    fprintf(stderr, "mkpackage: %s is not signed: it is no sound package\n", path.c_str());
    return 1;
  }
  std::string data, error;
  if (!readAll(path, &data)) {
    fprintf(stderr, "mkpackage: cannot read %s: %s\n", path.c_str(), strerror(errno));
    return 1;
  }
  if (cert.empty()) {
    std::string signature;
    if (sigFile.empty()) sigFile = path + ".sig";
    if (!detachedSign(key, data, &signature, &error)) {
      fprintf(stderr, "mkpackage: %s\n", error.c_str());
      return 1;
    }
    if (!writeNewFile(sigFile, signature, 0644)) {
      fprintf(stderr, "mkpackage: cannot write %s: %s\n", sigFile.c_str(), strerror(errno));
      return 1;
    }
    return 0;
  }
  PeLayout pe;
  const uint8_t *bytes = reinterpret_cast<const uint8_t *>(data.data());
  if (!peReadLayout(bytes, data.size() < 4096 ? data.size() : 4096, &pe)) {
    fprintf(stderr, "mkpackage: %s has a Linux runner, which carries no certificate table: sign it with --key alone\n",
            path.c_str());
    return 1;
  }
  if (packageSeal.signedPackage) {
    fprintf(stderr, "mkpackage: %s is signed already\n", path.c_str());
    return 1;
  }
  if (bytes[pe.checksumAt] | bytes[pe.checksumAt + 1] | bytes[pe.checksumAt + 2] | bytes[pe.checksumAt + 3]) {
    fprintf(stderr, "mkpackage: %s was built by an older mkpackage (its runner's checksum is set); build it again\n",
            path.c_str());
    return 1;
  }
  // The signing tool writes into this process's own folder; the result is
  // checked there and then renamed over the package.
  PrivateFolder folder;
  if (!makePrivateFolderBeside(path, &folder)) {
    fprintf(stderr, "mkpackage: cannot write beside %s: %s\n", path.c_str(), strerror(errno));
    return 1;
  }
  std::string signedPath = folder.path + "/signed";
  if (!authenticodeSign(path, cert, key, signedPath, &error)) {
    unlink(signedPath.c_str());
    fprintf(stderr, "mkpackage: %s\n", error.c_str());
    return 1;
  }
  if (inspect(signedPath.c_str(), false, true) != 0 || !packageSeal.signedPackage) {
    fprintf(stderr, "mkpackage: the signed package does not read back as sound; %s is left unchanged\n", path.c_str());
    unlink(signedPath.c_str());
    return 1;
  }
  if (!putInPlace(signedPath, path, 0755)) {
    fprintf(stderr, "mkpackage: cannot write %s: %s\n", path.c_str(), strerror(errno));
    return 1;
  }
  return 0;
}

int main(int argc, char **argv) {
  if (argc < 2 || !strcmp(argv[1], "--help") || !strcmp(argv[1], "-h")) {
    usage(argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  if (!strcmp(argv[1], "build")) return build(argc - 2, argv + 2);
  if (!strcmp(argv[1], "list") && (argc == 3 || (argc == 4 && !strcmp(argv[2], "--any-members"))))
    return inspect(argv[argc - 1], true, argc == 4);
  if (!strcmp(argv[1], "verify")) return verify(argc - 2, argv + 2);
  if (!strcmp(argv[1], "sign")) return sign(argc - 2, argv + 2);
  usage(stderr);
  return 2;
}
