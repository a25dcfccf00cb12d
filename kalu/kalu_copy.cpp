// get and put: copies between local files and the partition, single files or
// whole folders. A copy is planned first and the plan checked (names, kinds
// of what is there already, room) so that a run that cannot finish refuses
// before it writes; a file whose copy fails part-way does not stay behind,
// and a file that put replaces is written under a temporary name beside it
// and takes the old one's name only when complete, so that a failure or an
// interruption (Ctrl-C, a termination request) keeps the old file whole.
// Progress shows on a terminal, for copies of a megabyte or more.
#include <utime.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <map>

#include "kalu.h"
#include "plat.h"

struct CopyItem {
  std::string from, to;  // source and target path
  bool folder;           // a folder to make (when missing) rather than a file
  uint64_t size;
  uint16_t date = 0, time = 0;  // a file copied out: its entry's DOS date and time
  bool replaces = false;        // put over an existing file of the partition
  bool listed = false;          // a local file a folder listing showed (its exact name)
};

// An interruption recorded by the platform's trap: the copy in progress
// stops at its next block, its partial file goes, and the run ends with the
// signal's code after a line saying what was left.
static bool interrupted(void) { return platInterrupted() != 0; }

// ---- Progress ------------------------------------------------------------------------
static struct {
  uint64_t total, done, shownAt;
  bool on, shown;
} progress;

static void progressStart(const std::vector<CopyItem> &plan) {
  uint64_t total = 0;
  for (const CopyItem &i : plan) total += i.size;
  progress = {total, 0, 0, total >= (1u << 20) && platIsTerminal(PLAT_STDOUT), false};
}

static void progressAdd(const std::string &name, uint64_t n) {
  progress.done += n;
  if (!progress.on || (progress.done - progress.shownAt < (256u << 10) && progress.done < progress.total)) return;
  progress.shownAt = progress.done;
  progress.shown = true;
  printf("\r%3d%%  %llu of %llu KiB  %-36.36s", (int)(progress.done * 100 / progress.total),
         (unsigned long long)(progress.done >> 10), (unsigned long long)(progress.total >> 10), name.c_str());
  fflush(stdout);
}

static void progressEnd(void) {
  if (progress.shown) printf("\r%70s\r", "");
  fflush(stdout);
}

// ---- Local paths -----------------------------------------------------------------------
static std::string localLeaf(const std::string &path) {
  std::string p = path;
  while (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.pop_back();
  size_t slash = p.find_last_of("/\\");
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

static std::string localParent(const std::string &path) {
  size_t slash = path.find_last_of("/\\");
  if (slash == std::string::npos) return ".";
  return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

static bool localExists(const std::string &path) {
  uint64_t size;
  return platIsFolder(path.c_str()) || platFileSize(path.c_str(), &size);
}

// ---- One file each way -------------------------------------------------------------------
// Blocks of 256 KiB: a large file moves in one read and one write of each
// side per block (on a fresh partition its clusters follow each other, and
// a run of them is one transfer), a small file in one of each. Measured
// against 64 KiB and 1 MiB, this size was the fastest both ways: fewer
// calls than the one, and a block that stays in the processor's cache
// between its read and its write, unlike the other.
static char block[1 << 18];

// A file copied out takes its entry's date and time (local time, as FAT
// keeps it); a date the entry does not hold leaves the file's own.
static void stampLocal(const CopyItem &item) {
  if (item.date == 0) return;
  struct tm t = {};
  t.tm_year = 80 + (item.date >> 9);
  t.tm_mon = ((item.date >> 5) & 15) - 1;
  t.tm_mday = item.date & 31;
  t.tm_hour = item.time >> 11;
  t.tm_min = (item.time >> 5) & 63;
  t.tm_sec = (item.time & 31) * 2;
  t.tm_isdst = -1;
  time_t when = mktime(&t);
  if (when == (time_t)-1) return;
  struct utimbuf times = {when, when};
  utime(item.to.c_str(), &times);
}

static int copyOut(const CopyItem &item) {
  KALU_HANDLE h = lib.fopen(item.from.c_str(), "r");
  if (!h) return openFailure(item.from, KIND_FILE);
  // A plain file of the host, made as its own tools make one (0666 less the
  // umask on Linux), under exactly the name given.
  FILE *f = fopen(item.to.c_str(), "wb");
  if (!f) {
    std::string why = strerror(errno);
    lib.fclose(h);
    return fail(KX_FAILED, item.to, "cannot be written: " + why);
  }
  setvbuf(f, nullptr, _IONBF, 0);  // whole blocks: each goes out in one write, none split at a buffer's edge
  int n;
  bool written = true, stopped = false;
  while ((n = lib.fread(block, 1, sizeof block, h)) > 0) {
    if ((stopped = interrupted()) || fwrite(block, 1, (size_t)n, f) != (size_t)n) {
      written = false;
      break;
    }
    progressAdd(item.from, (uint64_t)n);
  }
  lib.fclose(h);
  if (fclose(f) != 0) written = false;
  if (interrupted()) written = false;  // one that came during the last block stops this copy too
  stopped = !written && (stopped || interrupted());  // also a write that the interruption broke
  if (n == -2 || !written) remove(item.to.c_str());  // no half copy stays behind
  if (stopped) return fail(KX_LEFT, item.to, "interrupted: its partial copy removed");
  if (n == -2) return fail(KX_FAILED, item.from, "read failed (disk error)");
  if (!written) return fail(KX_FAILED, item.to, "write failed");
  stampLocal(item);
  return KX_OK;
}

// Writes a local file's bytes into the open partition file `h` (named `to`
// in messages). KX_OK, or the failure after its message; an interruption
// ends the copy with KX_LEFT and no message.
//
// Each read asks for one byte more than the listed size still expects: a
// file that is as listed then ends in the read that completes it, with no
// further read to find its end; one that has grown is copied on to its end.
static int writeIn(FILE *f, KALU_HANDLE h, const CopyItem &item) {
  uint64_t left = item.size;
  for (;;) {
    size_t want = left < sizeof block ? (size_t)left + 1 : sizeof block;
    long n = platReadOnce(f, block, want);
    // A read that the interruption broke is no read failure.
    if (interrupted()) return KX_LEFT;
    if (n < 0) return fail(KX_FAILED, item.from, "read failed");
    if (n == 0) return KX_OK;
    int w = lib.fwrite(block, 1, (int)n, h);
    if (w != (int)n)
      return w == -1 ? fail(KX_NO_ROOM, item.to, "no room on the partition")
                     : fail(KX_FAILED, item.to, "write failed (disk error)");
    progressAdd(item.from, (uint64_t)n);
    bool complete = (uint64_t)n == left && (size_t)n < want;
    left = left > (uint64_t)n ? left - (uint64_t)n : 0;
    if (complete) return KX_OK;
  }
}

// A name of the form ~KALUnnn.TMP that nothing in `dir` holds: where put
// writes a replacement until it is complete.
static std::string temporaryIn(const std::string &dir) {
  for (int i = 0; i < 1000; i++) {
    char name[16];
    snprintf(name, sizeof name, "~KALU%03d.TMP", i);
    if (takenBy(partJoin(dir, name)) == KIND_NONE) return partJoin(dir, name);
  }
  return "";
}

static int copyIn(const CopyItem &item) {
  FILE *f = item.listed ? platOpenListedFile(item.from.c_str()) : platOpenFile(item.from.c_str(), "rb");
  if (!f) return fail(KX_FAILED, item.from, "cannot be read");
  // The root's boot files keep their entries' places (the root begins with
  // them), which a rename of a temporary cannot give: they are written over
  // in place.
  bool viaTemporary = item.replaces && !isBootFile(partParent(item.to), partLeaf(item.to));
  std::string target = viaTemporary ? temporaryIn(partParent(item.to)) : item.to;
  if (target.empty()) {
    fclose(f);
    return fail(KX_EXISTS, item.to, "no free temporary name (~KALU000.TMP to ~KALU999.TMP) in its folder");
  }
  KALU_HANDLE h = lib.fopen(target.c_str(), "w");
  if (!h) {
    fclose(f);
    return createFailure(target);
  }
  int rc = writeIn(f, h, item);
  fclose(f);
  if (lib.fclose(h) != 0 && rc == KX_OK) rc = fail(KX_FAILED, item.to, "close failed (disk error)");
  if (rc == KX_OK && interrupted()) rc = KX_LEFT;
  if (rc != KX_OK) {
    lib.remove(target.c_str());  // no half-copied file stays
    if (rc == KX_LEFT)
      fail(rc, item.to,
           viaTemporary ? "interrupted: the old file is kept, its partial replacement removed"
                        : item.replaces ? "interrupted: the file is left part-written; put it again"
                                        : "interrupted: its partial copy removed");
    else if (viaTemporary)
      fail(rc, item.to, "the old file is kept");
    return rc;
  }
  if (!viaTemporary) return KX_OK;
  // Complete: the old file goes and the new one takes its name, one step
  // after the other with no interruption looked at between them.
  if (lib.remove(item.to.c_str()) != 0) {
    int r = openFailure(item.to, KIND_FILE);
    lib.remove(target.c_str());
    return r;
  }
  if (lib.rename(target.c_str(), partLeaf(item.to).c_str()) != 0)
    return fail(KX_FAILED, item.to, "the new copy could not take its name; it stands as " + target);
  return KX_OK;
}

static int runPlan(const std::vector<CopyItem> &plan, bool intoPartition) {
  progressStart(plan);
  int rc = KX_OK;
  size_t files = 0, copied = 0;
  for (const CopyItem &i : plan) files += !i.folder;
  for (const CopyItem &i : plan) {
    if (interrupted()) {
      rc = KX_LEFT;
    } else if (i.folder) {
      bool made = intoPartition ? kindOf(i.to) == KIND_DIR || lib.mkdir(i.to.c_str()) == 0
                                : platIsFolder(i.to.c_str()) || platMakeFolder(i.to.c_str());
      if (!made) rc = intoPartition ? createFailure(i.to) : fail(KX_FAILED, i.to, "folder cannot be made");
    } else {
      rc = intoPartition ? copyIn(i) : copyOut(i);
      copied += rc == KX_OK;
    }
    if (rc != KX_OK) break;
  }
  progressEnd();
  if (rc == KX_LEFT && interrupted()) {
    fail(rc, "", "interrupted: " + std::to_string(copied) + " of " + counted(files, "file") + " copied, " +
                     std::to_string(files - copied) + " not");
    return platInterrupted();
  }
  return rc;
}

// ---- get ---------------------------------------------------------------------------------
// A name on the partition that is no 8.3 name the exports take (another
// system wrote it), or a file or folder's entries past the path limit of
// the exports, cannot be opened through them: it goes into *skipped with
// the reason, and the rest of the folder is copied.
static int planGetTree(const std::string &part, const std::string &local, std::vector<CopyItem> *plan,
                       std::vector<std::string> *skipped) {
  if (localExists(local) && !platIsFolder(local.c_str())) return fail(KX_EXISTS, local, "is a file, not a folder");
  plan->push_back({part, local, true, 0});
  std::vector<Entry> entries;
  if (!listDirectory(part, "*.*", &entries)) return fail(KX_FAILED, part, "a directory sector could not be read");
  for (const Entry &e : entries) {
    std::string from = partJoin(part, e.name), to = local + "/" + e.name, onDisk;
    std::string why = e.kind == KIND_LABEL ? "" : unreachableName(e, &onDisk);
    if (why.empty() && e.kind != KIND_LABEL) why = pastPathLimit(from, e.kind);
    if (!why.empty()) {
      skipped->push_back(partJoin(part, onDisk) + ": not copied: " + why);
    } else if (e.kind == KIND_DIR) {
      int rc = planGetTree(from, to, plan, skipped);
      if (rc != KX_OK) return rc;
    } else if (e.kind == KIND_FILE) {
      if (platIsFolder(to.c_str())) return fail(KX_EXISTS, to, "is a folder");
      CopyItem item = {from, to, false, e.size};
      item.date = e.date, item.time = e.time;
      plan->push_back(item);
    }
  }
  return KX_OK;
}

// One source of a get: a plain path, or each file (and with -r each folder)
// that a pattern matches. `several` says that every source goes into the
// folder `local` under its own name (with -r files and folders alike).
static int planGetSource(const std::string &part, const std::string &local, bool tree, bool several,
                         std::vector<CopyItem> *plan, std::vector<std::string> *skipped) {
  if (part == "\\") return tree ? planGetTree(part, local, plan, skipped) : fail(KX_FAILED, part, "is a folder (use get -r)");
  bool into = several || (!tree && platIsFolder(local.c_str()));
  std::vector<Entry> found;
  if (!listDirectory(partParent(part), partLeaf(part), &found))
    return fail(KX_FAILED, part, "a directory sector could not be read");
  bool pattern = hasWildcards(part);
  size_t taken = 0;
  for (const Entry &e : found) {
    std::string from = partJoin(partParent(part), e.name), onDisk;
    if (e.kind == KIND_LABEL || (pattern && e.kind == KIND_DIR && !tree)) continue;
    if (!several && tree && e.kind != KIND_DIR) return fail(KX_FAILED, part, "is a file, not a folder (get without -r)");
    if (!pattern && !tree && e.kind != KIND_FILE) return fail(KX_FAILED, part, "is a folder (use get -r)");
    taken++;
    std::string why = unreachableName(e, &onDisk);
    if (why.empty() && e.kind == KIND_DIR) why = pastPathLimit(from, KIND_DIR);
    if (!why.empty()) {
      skipped->push_back(partJoin(partParent(part), onDisk) + ": not copied: " + why);
      continue;
    }
    std::string to = into ? local + "/" + e.name : local;
    if (e.kind == KIND_DIR) {
      int rc = planGetTree(from, to, plan, skipped);
      if (rc != KX_OK) return rc;
      continue;
    }
    if (platIsFolder(to.c_str())) return fail(KX_EXISTS, to, "is a folder");
    CopyItem item = {from, to, false, e.size};
    item.date = e.date, item.time = e.time;
    plan->push_back(item);
  }
  return taken ? KX_OK : openFailure(part, KIND_FILE);
}

int cmdGet(const Args &ops, const std::string &flags) {
  bool tree = hasFlag(flags, 'r');
  std::string local = ops.back();
  bool several = ops.size() > 2;
  for (size_t i = 0; i + 1 < ops.size(); i++) {
    int rc = checkPartPath(partPath(ops[i]), true);
    if (rc != KX_OK) return rc;
    several = several || hasWildcards(ops[i]);
  }
  // Several sources, or a pattern, go into a folder that is there already.
  if (several && !platIsFolder(local.c_str()))
    return fail(localExists(local) ? KX_EXISTS : KX_NOT_FOUND, local,
                localExists(local) ? "is a file, not a folder (several files go into a folder)"
                                   : "no such folder (several files go into a folder)");
  std::vector<std::string> skipped;
  std::vector<CopyItem> plan;
  for (size_t i = 0; i + 1 < ops.size(); i++) {
    std::string part = partPath(ops[i]);
    if (!hasWildcards(part) && kindOf(part) == KIND_NONE) return openFailure(part, KIND_FILE);
    // One file into a folder keeps its name; one folder (-r) becomes LOCAL.
    int rc = planGetSource(part, local, tree, several, &plan, &skipped);
    if (rc != KX_OK) return rc;
  }
  uint64_t need = 0, room = 0;
  for (const CopyItem &i : plan) need += i.size;
  std::string where = localExists(local) ? local : localParent(local);
  if (platFreeSpace(where.c_str(), &room) && room < need)
    return fail(KX_NO_ROOM, local, "not enough local space (" + std::to_string(need) + " bytes needed)");
  int rc = runPlan(plan, false);
  if (rc != KX_OK) return rc;
  for (const std::string &s : skipped) fail(KX_LEFT, "", s);
  return skipped.empty() ? KX_OK : KX_LEFT;
}

// ---- put ---------------------------------------------------------------------------------
// What the copy adds to the partition beyond what it replaces, in clusters,
// and how many new entries the root folder receives.
struct PutNeeds {
  uint64_t clusters = 0;
  uint32_t rootEntries = 0;
  uint64_t besideClusters = 0;  // the most a replacement holds beside its old file
  uint32_t rootBeside = 0;      // a root entry a replacement holds for the while
};

static bool forcePut;  // put --force: protected files are replaced as well

// What each target folder holds, listed once per run on first use (a plan
// asks about every file it puts, and a search per file would walk the
// folder again each time), looked up by the upper-cased name. A folder the
// plan makes has nothing in it yet; a label stands under its 8.3 reading too.
static std::map<std::string, std::map<std::string, Entry>> targetFolders;

static std::string upperName(std::string s) {
  for (char &c : s) c = (char)(c >= 'a' && c <= 'z' ? c - 32 : c);
  return s;
}

static std::vector<Entry> entryNamed(const std::string &path) {
  std::string dir = upperName(partParent(path));
  auto folder = targetFolders.find(dir);
  if (folder == targetFolders.end()) {
    folder = targetFolders.emplace(dir, std::map<std::string, Entry>()).first;
    std::vector<Entry> entries;
    listDirectory(partParent(path), "*.*", &entries);
    for (const Entry &e : entries) {
      folder->second.emplace(upperName(e.name), e);
      if (e.kind == KIND_LABEL && e.name.size() > 8 && e.name.find('.') == std::string::npos)
        folder->second.emplace(upperName(e.name.substr(0, 8) + "." + e.name.substr(8)), e);
    }
  }
  auto it = folder->second.find(upperName(partLeaf(path)));
  return it == folder->second.end() ? std::vector<Entry>() : std::vector<Entry>{it->second};
}

static int checkTarget(const CopyItem &item, const std::vector<Entry> &there) {
  EntryKind found = there.empty() ? KIND_NONE : there[0].kind;
  if (found == KIND_LABEL) return fail(KX_EXISTS, item.to, "is the volume label");
  if (item.folder && found == KIND_FILE) return fail(KX_EXISTS, item.to, "is a file on the partition");
  if (!item.folder && found == KIND_DIR) return fail(KX_EXISTS, item.to, "is a folder on the partition");
  std::string why = found == KIND_FILE ? protection(partParent(item.to), there[0]) : "";
  if (!why.empty() && !forcePut)
    return fail(KX_LEFT, item.to, why + "; nothing copied (put --force replaces it)");
  return KX_OK;
}

// One item of a put: its target's name and path checked, and what it needs.
static int planPutItem(const CopyItem &item, std::vector<CopyItem> *plan, PutNeeds *needs) {
  if (item.to == "\\") return KX_OK;  // the root is there already
  int rc = checkPartPath(item.to, false);
  if (rc != KX_OK) return rc;
  std::vector<Entry> there = entryNamed(item.to);
  EntryKind found = there.empty() ? KIND_NONE : there[0].kind;
  if ((rc = checkTarget(item, there)) != KX_OK) return rc;
  CopyItem planned = item;
  planned.replaces = found == KIND_FILE;
  if (found == KIND_NONE && partParent(item.to) == "\\") needs->rootEntries++;
  if (!item.folder) {
    // A replacement is written whole beside the old file before that goes:
    // it needs its own clusters (and, in the root, one more entry for the
    // while), and the run the largest such room at one time.
    bool beside = planned.replaces && !isBootFile(partParent(item.to), partLeaf(item.to));
    uint64_t old = found == KIND_FILE ? clustersFor(there[0].size) : 0, now = clustersFor(item.size);
    needs->clusters += now > old ? now - old : 0;
    if (beside) needs->besideClusters = std::max(needs->besideClusters, std::min(now, old));
    if (beside && partParent(item.to) == "\\") needs->rootBeside = 1;
  }
  plan->push_back(planned);
  return KX_OK;
}

static int planPutTree(const std::string &local, const std::string &part, std::vector<CopyItem> *plan,
                       PutNeeds *needs) {
  std::vector<PlatListEntry> list;
  if (!platListFolder(local.c_str(), &list)) return fail(KX_FAILED, local, "folder cannot be listed");
  int rc = planPutItem({local, part, true, 0}, plan, needs);
  if (rc != KX_OK) return rc;
  if (kindOf(part) == KIND_NONE) needs->clusters += clustersFor(list.size() * 32);  // with "." and ".."
  std::map<std::string, std::string> seen;  // upper-cased name -> local name
  for (size_t i = 2; i < list.size(); i++) {
    const PlatListEntry &e = list[i];
    std::string from = local + "/" + e.name;
    std::string why = nameProblem(e.name, false);
    if (!why.empty()) return fail(KX_BAD_NAME, from, why);
    std::string key = upperName(e.name);
    if (seen.count(key)) return fail(KX_BAD_NAME, from, "same 8.3 name as " + seen[key]);
    seen[key] = e.name;
    uint64_t size = e.size;  // the listing's; a Win32 link's own size is not its target's
    if (e.folder) {
      rc = planPutTree(from, partJoin(part, e.name), plan, needs);
    } else if (e.link && !platFileSize(from.c_str(), &size)) {
      rc = fail(KX_FAILED, from, "cannot be read");
    } else {
      CopyItem file = {from, partJoin(part, e.name), false, size};
      file.listed = true;
      rc = planPutItem(file, plan, needs);
    }
    if (rc != KX_OK) return rc;
  }
  return KX_OK;
}

// Room on the partition: the FAT's own count of free clusters, and free
// slots of the root folder.
static int checkRoom(const std::string &part, const PutNeeds &needs) {
  uint32_t freeClusters = 0;
  if (!readFreeClusters(&freeClusters)) return fail(KX_FAILED, "\\", "the FAT could not be read");
  if (needs.clusters + needs.besideClusters > freeClusters)
    return fail(KX_NO_ROOM, part, "no room: needs " + std::to_string((needs.clusters + needs.besideClusters) * clusterBytes()) +
                                      " bytes, " + std::to_string((uint64_t)freeClusters * clusterBytes()) + " free");
  std::vector<Entry> root;
  int slots = 0;
  listDirectory("\\", "*.*", &root, &slots);
  if (needs.rootEntries + needs.rootBeside + (uint32_t)slots > disk.rootSlots)
    return fail(KX_NO_ROOM, part, "no room: the root folder holds " + std::to_string(disk.rootSlots) + " entries");
  return KX_OK;
}

static bool endsInSeparator(const std::string &arg) {
  return arg.size() > 1 && (arg.back() == '\\' || arg.back() == '/');
}

int cmdPut(const Args &ops, const std::string &flags) {
  bool tree = hasFlag(flags, 'r');
  forcePut = hasFlag(flags, 'f');
  std::string part = partPath(ops.back());
  int rc = checkPartPath(part, false);
  if (rc != KX_OK) return rc;
  // Several sources go into a folder, and a target that ends in a separator
  // names one: either must be there already (no file is made in its place).
  bool several = ops.size() > 2;
  EntryKind target = kindOf(part);
  if ((several || endsInSeparator(ops.back())) && target != KIND_DIR) {
    if (target == KIND_FILE) return fail(KX_FAILED, ops.back(), "is a file, not a folder");
    return fail(KX_NOT_FOUND, ops.back(),
                "no such folder (" + std::string(several ? "several sources go into a folder" : "a trailing " +
                                                   ops.back().substr(ops.back().size() - 1) + " names a folder") + ")");
  }
  std::vector<CopyItem> plan;
  PutNeeds needs;
  std::map<std::string, std::string> seen;  // upper-cased name -> local source
  for (size_t i = 0; i + 1 < ops.size(); i++) {
    const std::string &local = ops[i];
    uint64_t size = 0;
    bool folder = platIsFolder(local.c_str());
    if (!folder && !platFileSize(local.c_str(), &size)) return fail(KX_NOT_FOUND, local, "not found");
    if (tree && !folder && !several) return fail(KX_FAILED, local, "is a file, not a folder (put without -r)");
    if (!tree && folder) return fail(KX_FAILED, local, "is a folder (use put -r)");
    std::string to = part;
    // A file into a folder, and each of several sources, keeps its name;
    // one folder (-r) becomes PART_PATH.
    if (several || (!folder && target == KIND_DIR)) {
      std::string leaf = localLeaf(local), why = nameProblem(leaf, false), key = upperName(leaf);
      if (!why.empty()) return fail(KX_BAD_NAME, local, why);
      if (seen.count(key)) return fail(KX_BAD_NAME, local, "same 8.3 name as " + seen[key]);
      seen[key] = local;
      to = partJoin(part, leaf);
    }
    if (to != "\\" && kindOf(partParent(to)) != KIND_DIR)
      return fail(KX_NOT_FOUND, to, "not found (no folder " + partParent(to) + ")");
    rc = folder ? planPutTree(local, to, &plan, &needs) : planPutItem({local, to, false, size}, &plan, &needs);
    if (rc != KX_OK) return rc;
  }
  if ((rc = checkRoom(part, needs)) != KX_OK) return rc;
  return runPlan(plan, true);
}
