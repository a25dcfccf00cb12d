// The kalu commands that look at the partition or change single entries:
// info, ls, cat, rm, mv, mkdir, rmdir, reset and version. Each checks its
// paths first, then calls the exports, and reads a failure into one message.
#include <cstdio>
#include <cstring>

#include "boot_files.h"
#include "kalu.h"
#include "plat.h"

static std::string upper(std::string s) {
  for (char &c : s) c = (char)(c >= 'a' && c <= 'z' ? c - 32 : c);
  return s;
}

// ---- The installed release -----------------------------------------------------------
// [FenoCraft] Version of \kaluconf.ini, read whole through the exports.
// Without the file, a \kaluconf.txt is a commit that was cut short: the
// installation did not finish, as when the version reads "empty".
ReleaseState readRelease(std::string *version) {
  version->clear();
  KALU_HANDLE h = lib.fopen("\\kaluconf.ini", "r");
  if (!h) {
    KALU_HANDLE cut = lib.fopen("\\kaluconf.txt", "r");
    if (!cut) return RELEASE_NONE;
    lib.fclose(cut);
    return RELEASE_UNFINISHED;
  }
  std::string text;
  char buf[4096];
  int n;
  while ((n = lib.fread(buf, 1, sizeof buf, h)) > 0) text.append(buf, (size_t)n);
  lib.fclose(h);
  char value[64];
  platIniReadText(text, "FenoCraft", "Version", "", value, sizeof value);
  *version = value;
  return upper(*version) == "EMPTY" ? RELEASE_UNFINISHED : RELEASE_INSTALLED;
}

static std::string describeRelease(void) {
  std::string v;
  switch (readRelease(&v)) {
    case RELEASE_NONE: return "none (no \\kaluconf.ini)";
    case RELEASE_UNFINISHED: return "empty (an installation did not finish)";
    default: return v.empty() ? "unknown (\\kaluconf.ini has no [FenoCraft] Version)" : v;
  }
}

// Scripts tell the three states apart by the exit code alone: 0 installed,
// 13 unfinished, 4 none.
int cmdVersion(const Args &, const std::string &) {
  std::string v;
  ReleaseState state = readRelease(&v);
  if (state == RELEASE_NONE) return fail(KX_NOT_FOUND, "\\kaluconf.ini", "not found (no release installed)");
  printf("%s\n", describeRelease().c_str());
  return state == RELEASE_UNFINISHED ? KX_UNFINISHED : KX_OK;
}

// ---- info ------------------------------------------------------------------------------
static std::string bootFileOutOfPlace(void);

int cmdInfo(const Args &, const std::string &flags) {
  if (hasFlag(flags, 'j')) return cmdInfoJson();
  int capacity = lib.isPresent();
  printf("Disk:               %s (drive %d)\n", disk.path.c_str(), disk.drive);
  if (disk.entry < 0) return noPartition();
  // MBR entries are counted from 1, as fdisk names the partitions.
  printf("Partition:          MBR entry %d, type 0x%02X, sectors %u to %u (%s)\n", disk.entry + 1, disk.type,
         disk.start, disk.start + disk.sectors - 1, counted(disk.sectors, "sector").c_str());
  if (capacity <= 0 && lockNotHad()) return KX_IN_USE;
  // Type 0x12 needs the marker; types 0xA0 and 0x84 need none. A volume
  // that is recognised and still has no capacity counts no data clusters.
  std::string entry = "MBR entry " + std::to_string(disk.entry + 1);
  if (capacity <= 0 && disk.type == 0x12 && !disk.marker)
    return fail(KX_NO_PARTITION, disk.path, entry + " is not a utility partition (no \"Velmar\" marker)");
  if (capacity <= 0)
    return fail(KX_NO_PARTITION, disk.path,
                entry + " is not a usable utility partition: its boot sector counts no data clusters (total sectors " +
                    std::to_string(disk.totalSectors) + ")");
  uint64_t clusters = (uint64_t)capacity / clusterBytes();
  printf("File system:        FAT%d, %s of %s (%u bytes)\n", disk.fatBits, counted(clusters, "cluster").c_str(),
         counted(disk.sectorsPerCluster, "sector").c_str(), clusterBytes());
  printf("Layout:             %u reserved, %s of %s, %u root entries; %u heads, %u sectors/track\n", disk.reserved,
         counted(disk.fats, "FAT").c_str(), counted(disk.sectorsPerFat, "sector").c_str(), disk.rootEntries,
         disk.heads, disk.sectorsPerTrack);
  std::vector<Entry> root;
  listDirectory("\\", "*.*", &root);
  for (const Entry &e : root)
    if (e.kind == KIND_LABEL) {
      printf("Volume label:       %s\n", e.name.c_str());
      break;
    }
  printf("Capacity:           %d bytes\n", capacity);
  std::string outOfPlace = bootFileOutOfPlace();
  if (outOfPlace.empty())
    printf("Boot files:         IO.SYS, MSDOS.SYS, the label and QVSTART.SYS in place\n");
  else
    printf("Boot files:         WARNING: %s is missing or out of place; the updater does not install here and "
           "reset refuses until the root begins with IO.SYS, MSDOS.SYS, the label and QVSTART.SYS\n",
           outOfPlace.c_str());
  printf("Release:            %s\n", describeRelease().c_str());
  TreeCount count;
  if (!countTree("\\", &count)) return fail(KX_FAILED, "\\", "a directory sector could not be read");
  uint32_t freeClusters = 0;
  if (!readFreeClusters(&freeClusters)) return fail(KX_FAILED, "\\", "the FAT could not be read");
  printf("Contents:           %s in %s, %s; %s free\n", counted(count.files, "file").c_str(),
         counted(count.folders, "folder").c_str(), counted(count.bytes, "byte").c_str(),
         counted((uint64_t)freeClusters * clusterBytes(), "byte").c_str());
  for (const std::string &s : count.unreached) fail(KX_LEFT, "", s);
  return count.unreached.empty() ? KX_OK : KX_LEFT;
}

// ---- ls --------------------------------------------------------------------------------
static void printEntry(const Entry &e, bool longForm) {
  if (!longForm) {
    if (e.kind != KIND_LABEL) printf("%s%s\n", e.name.c_str(), e.kind == KIND_DIR ? "\\" : "");
    return;
  }
  char attrs[6] = "-----";
  if (e.kind == KIND_DIR) attrs[0] = 'd';
  if (e.kind == KIND_LABEL) attrs[0] = 'v';
  if (e.attrib & 0x01) attrs[1] = 'r';
  if (e.attrib & 0x02) attrs[2] = 'h';
  if (e.attrib & 0x04) attrs[3] = 's';
  if (e.attrib & 0x20) attrs[4] = 'a';
  std::string size = e.kind == KIND_DIR ? "<DIR>" : e.kind == KIND_LABEL ? "<LABEL>" : std::to_string(e.size);
  printf("%s %04d-%02d-%02d %02d:%02d %10s  %s\n", attrs, 1980 + (e.date >> 9), (e.date >> 5) & 15,
         e.date & 31, e.time >> 11, (e.time >> 5) & 63, size.c_str(), e.name.c_str());
}

static int listFolder(const std::string &dir, bool longForm, bool recursive, bool header) {
  std::string why = pastPathLimit(dir, KIND_DIR);
  if (!why.empty()) return fail(KX_LEFT, dir, "not listed: " + why);
  std::vector<Entry> entries;
  if (!listDirectory(dir, "*.*", &entries)) return fail(KX_FAILED, dir, "a directory sector could not be read");
  if (header) printf("%s:\n", dir.c_str());
  for (const Entry &e : entries) printEntry(e, longForm);
  int rc = KX_OK;
  for (const Entry &e : entries)
    if (recursive && e.kind == KIND_DIR) {
      printf("\n");
      int r = listFolder(partJoin(dir, e.name), longForm, true, true);
      if (rc == KX_OK) rc = r;
    }
  return rc;
}

int cmdLs(const Args &ops, const std::string &flags) {
  bool longForm = hasFlag(flags, 'l'), recursive = hasFlag(flags, 'R');
  std::string path = partPath(ops.empty() ? "\\" : ops[0]);
  int rc = checkPartPath(path, true);
  if (rc != KX_OK) return rc;
  EntryKind k = hasWildcards(path) ? KIND_NONE : kindOf(path);
  if (k == KIND_DIR) return listFolder(path, longForm, recursive, recursive);
  std::vector<Entry> entries;
  if (!listDirectory(partParent(path), partLeaf(path), &entries))
    return fail(KX_FAILED, path, "a directory sector could not be read");
  if (entries.empty()) return openFailure(path, KIND_NONE);
  for (const Entry &e : entries) printEntry(e, longForm);
  return KX_OK;
}

// ---- cat -------------------------------------------------------------------------------
int cmdCat(const Args &a, const std::string &) {
  std::string path = partPath(a[0]);
  int rc = checkPartPath(path, false);
  if (rc != KX_OK) return rc;
  KALU_HANDLE h = lib.fopen(path.c_str(), "r");
  if (!h) return openFailure(path, KIND_FILE);
  platBinaryStdout();
  static char buf[65536];
  int n;
  while ((n = lib.fread(buf, 1, sizeof buf, h)) > 0)
    if (fwrite(buf, 1, (size_t)n, stdout) != (size_t)n) break;
  lib.fclose(h);
  if (n == -2) return fail(KX_FAILED, path, "read failed (disk error)");
  if (fflush(stdout) != 0 || n > 0) return fail(KX_FAILED, "standard output", "write failed");
  return KX_OK;
}

// ---- rm, mv ----------------------------------------------------------------------------
// An interruption between two files: the line says how far the run came,
// and the run ends with the signal's code.
static int stoppedAfter(size_t done, const char *what) {
  fail(KX_LEFT, "", "interrupted: " + counted(done, "file") + " " + what + ", the rest left as they were");
  return platInterrupted();
}

// The files a path or pattern names, for rm and mv: a pattern by kalu's own
// rule, a plain name only when it is a file. KX_OK with at least one file,
// else the answer after a message.
static int matchFiles(const std::string &path, std::vector<Entry> *files) {
  std::vector<Entry> entries;
  if (!hasWildcards(path)) {
    EntryKind k = kindOf(path);
    if (k != KIND_FILE) return k == KIND_DIR ? fail(KX_FAILED, path, "is a folder") : openFailure(path, KIND_FILE);
  }
  if (!listDirectory(partParent(path), partLeaf(path), &entries))
    return fail(KX_FAILED, path, "a directory sector could not be read");
  for (const Entry &e : entries)
    if (e.kind == KIND_FILE) files->push_back(e);
  return files->empty() ? openFailure(path, KIND_FILE) : KX_OK;
}

// Whether rm or mv may change the file: a protected one is named and left
// (KX_LEFT) unless forced, and one whose name the exports cannot take is
// named and left too.
static int mayChange(const std::string &cmd, const std::string &dir, const Entry &e, bool force) {
  std::string onDisk, why = unreachableName(e, &onDisk);
  if (!why.empty()) return fail(KX_LEFT, partJoin(dir, onDisk), "left alone: a name the library cannot take (" + why + ")");
  std::string path = partJoin(dir, e.name);
  why = protection(dir, e);
  if (!why.empty() && !force) return fail(KX_LEFT, path, why + "; left alone (" + cmd + " --force includes it)");
  return KX_OK;
}

int cmdRm(const Args &a, const std::string &flags) {
  // Every path is checked before the first file goes, so that a bad one
  // later on the line refuses the command instead of ending it half done.
  for (const std::string &arg : a) {
    std::string path = partPath(arg);
    int rc = checkPartPath(path, true);
    if (rc == KX_OK && path == "\\") rc = fail(KX_FAILED, path, "is the root folder");
    if (rc != KX_OK) return rc;
  }
  int first = KX_OK;
  size_t removed = 0;
  for (const std::string &arg : a) {
    std::string path = partPath(arg);
    std::vector<Entry> files;
    int rc = matchFiles(path, &files);
    for (const Entry &e : files) {
      if (platInterrupted()) return stoppedAfter(removed, "removed");
      removed++;
      std::string one = partJoin(partParent(path), e.name);
      int r = mayChange("rm", partParent(path), e, hasFlag(flags, 'f'));
      if (r == KX_OK && lib.remove(one.c_str()) != 0) r = openFailure(one, KIND_FILE);
      if (rc == KX_OK) rc = r;
    }
    if (first == KX_OK) first = rc;
  }
  return first;
}

// The library's rule for the new name of a rename, worked out here so that
// every new name is known, and checked, before the first file is renamed:
// both names as eleven characters (8 and 3, blank-padded, upper case, a *
// standing for ? up to the end of its part); a ? takes the old name's
// character at its place, and the first blank ends the part.
static std::string renamedTo(const std::string &oldName, const std::string &pattern) {
  auto eleven = [](const std::string &n) {
    std::string u = upper(n), out(11, ' ');
    size_t dot = u.find('.');
    std::string parts[2] = {u.substr(0, dot), dot == std::string::npos ? "" : u.substr(dot + 1)};
    for (int p = 0; p < 2; p++) {
      size_t at = p ? 8 : 0, width = p ? 3 : 8;
      for (size_t i = 0; i < width && i < parts[p].size(); i++) {
        if (parts[p][i] == '*') {
          for (; i < width; i++) out[at + i] = '?';
          break;
        }
        out[at + i] = parts[p][i];
      }
    }
    return out;
  };
  std::string from = eleven(oldName), pat = eleven(pattern), text[2];
  for (int p = 0; p < 2; p++)
    for (size_t i = p ? 8 : 0; i < (p ? 11u : 8u); i++) {
      char c = pat[i] == '?' ? from[i] : pat[i];
      if (c == ' ') break;
      text[p] += c;
    }
  return text[1].empty() ? text[0] : text[0] + "." + text[1];
}

int cmdMv(const Args &a, const std::string &flags) {
  std::string old = partPath(a[0]), newName = a[1];
  int rc = checkPartPath(old, true);
  if (rc != KX_OK) return rc;
  if (newName.find_first_of("\\/") != std::string::npos) {
    std::string np = partPath(newName);
    if (upper(partParent(np)) != upper(partParent(old)))
      return fail(KX_FAILED, a[1], "mv renames within one folder only");
    newName = partLeaf(np);
  }
  std::string why = nameProblem(newName, true);
  if (!why.empty()) return fail(KX_BAD_NAME, newName, why);
  std::string dir = partParent(old);
  if (!hasWildcards(old) && kindOf(old) == KIND_DIR) return fail(KX_FAILED, old, "is a folder; folders are not renamed");
  std::vector<Entry> files;
  if ((rc = matchFiles(old, &files)) != KX_OK) return rc;
  // Every match and its new name first: a new name that is taken, or that
  // two matches would share, refuses the whole run before anything changes.
  std::vector<std::pair<std::string, std::string>> plan;  // old path, new name
  std::vector<std::string> taken;
  for (const Entry &e : files) {
    int r = mayChange("mv", dir, e, hasFlag(flags, 'f'));
    if (r != KX_OK) {
      if (rc == KX_OK) rc = r;
      continue;
    }
    std::string to = renamedTo(e.name, newName), target = partJoin(dir, to);
    if ((why = nameProblem(to, false)) != "") return fail(KX_BAD_NAME, target, why + "; nothing renamed");
    if (upper(to) == upper(e.name)) return fail(KX_EXISTS, partJoin(dir, e.name), "already has that name");
    bool twice = false;
    for (const std::string &t : taken) twice = twice || t == upper(to);
    EntryKind holder = twice ? KIND_NONE : takenBy(target);
    if (twice || holder != KIND_NONE)
      return fail(KX_EXISTS, target,
                  std::string(twice ? "would be the new name of two files"
                                    : holder == KIND_LABEL ? "is the volume label" : "already exists") +
                      (plan.empty() && files.size() == 1 ? "" : "; nothing renamed"));
    taken.push_back(upper(to));
    plan.push_back({partJoin(dir, e.name), to});
  }
  size_t renamed = 0;
  for (const auto &step : plan) {
    if (platInterrupted()) return stoppedAfter(renamed, "renamed");
    renamed++;
    int r = lib.rename(step.first.c_str(), step.second.c_str());
    if (r == 0) continue;
    if (lib.getLastError() == 2) return fail(KX_IN_USE, step.first, "in use (open in another process)");
    return fail(r == -1 ? KX_NOT_FOUND : KX_FAILED, step.first, r == -1 ? "not found" : "rename failed (disk error)");
  }
  return rc;
}

// ---- mkdir, rmdir ----------------------------------------------------------------------
// Why an entry could not be made in a folder that exists: the root's fixed
// slots are all taken, or no cluster is left.
int createFailure(const std::string &path) {
  if (lib.getLastError() == 2) return fail(KX_IN_USE, path, "in use (open in another process)");
  if (partParent(path) == "\\") {
    std::vector<Entry> root;
    int slots = 0;
    listDirectory("\\", "*.*", &root, &slots);
    if ((uint32_t)slots >= disk.rootSlots)
      return fail(KX_NO_ROOM, path, "no room: the root folder is full (" + std::to_string(disk.rootSlots) + " entries)");
  }
  return fail(KX_NO_ROOM, path, "no room on the partition (or a disk error)");
}

int cmdMkdir(const Args &a, const std::string &) {
  std::string path = partPath(a[0]);
  int rc = checkPartPath(path, false);
  if (rc != KX_OK) return rc;
  if (kindOf(partParent(path)) != KIND_DIR)
    return fail(KX_NOT_FOUND, path, "not found (no folder " + partParent(path) + ")");
  EntryKind taken = takenBy(path);
  if (taken != KIND_NONE) return fail(KX_EXISTS, path, taken == KIND_LABEL ? "is the volume label" : "already exists");
  return lib.mkdir(path.c_str()) == 0 ? KX_OK : createFailure(path);
}

int cmdRmdir(const Args &a, const std::string &flags) {
  std::string path = partPath(a[0]);
  int rc = checkPartPath(path, false);
  if (rc != KX_OK) return rc;
  if (path == "\\") return fail(KX_FAILED, path, "the root folder cannot be removed");
  std::vector<Entry> self;
  listDirectory(partParent(path), partLeaf(path), &self);
  if (self.empty() || self[0].kind != KIND_DIR) return openFailure(path, KIND_DIR);
  // A read-only, system or hidden folder is protected as such a file is from rm.
  std::string why = protection(partParent(path), self[0]);
  if (!why.empty() && !hasFlag(flags, 'f')) return fail(KX_LEFT, path, why + "; left alone (rmdir --force removes it)");
  std::vector<Entry> entries;
  listDirectory(path, "*.*", &entries);
  if (!entries.empty()) return fail(KX_NOT_EMPTY, path, "folder not empty");
  if (lib.rmdir(path.c_str()) == 0) return KX_OK;
  return fail(KX_FAILED, path, "not removed (not a proper folder, or a disk error)");
}

// ---- reset -----------------------------------------------------------------------------
// The boot entries of the root by the rule the updater and the library's
// reset share: empty when IO.SYS, MSDOS.SYS, the label and QVSTART.SYS
// stand first, else the first one missing or out of place.
static std::string bootFileOutOfPlace(void) {
  std::vector<Entry> root;
  listDirectory("\\", "*.*", &root);
  std::string names[4];
  RootKind kinds[4] = {ROOT_NONE, ROOT_NONE, ROOT_NONE, ROOT_NONE};
  for (size_t i = 0; i < root.size() && i < 4; i++) {
    names[i] = root[i].name;
    kinds[i] = root[i].kind == KIND_FILE ? ROOT_FILE : root[i].kind == KIND_DIR ? ROOT_FOLDER
             : root[i].kind == KIND_LABEL ? ROOT_LABEL : ROOT_NONE;
  }
  return bootEntryOutOfPlace(names, kinds);
}

int cmdReset(const Args &, const std::string &flags) {
  if (!bootFileOutOfPlace().empty())
    return fail(KX_FAILED, "\\", "the root does not begin with IO.SYS, MSDOS.SYS, the label and QVSTART.SYS; nothing changed");
  if (flags.empty()) {
    printf("Empty the utility partition on %s down to its boot files? [y/N] ", disk.path.c_str());
    fflush(stdout);
    int c = platReadChar(), answer = c;
    while (c != -1 && c != '\n') c = platReadChar();
    if (!platIsTerminal(PLAT_STDIN)) printf("\n");  // the answer was not echoed: end the question's line
    if (answer != 'y' && answer != 'Y') return fail(KX_DECLINED, "reset", "not confirmed; nothing changed");
  }
  if (lib.resetContents() != 0) return fail(KX_FAILED, "\\", "reset failed (disk error)");
  return KX_OK;
}
