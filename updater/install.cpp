// The installation of the expanded tree into the partition: the
// configuration file as a small transaction (marked "empty" under its own
// name while the real one travels as KALUCONF.TXT, committed last), the tree
// copy with folders made before their files and every local file deleted
// once it is in the partition, and the removal of the local copies.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

#include "boot_files.h"
#include "name83.h"
#include "plat.h"
#include "runlog.h"
#include "updater.h"

size_t localLength(const std::string &path) { return path.size() - packageFolder.size() + namedFolder.size(); }

std::string partitionPathOf(const std::string &localPath) {
  size_t at = localPath.find(expandedFolder);
  if (at == std::string::npos) return "";
  std::string part = localPath.substr(at + expandedFolder.size());
  for (char &c : part)
    if (c == '/') c = '\\';
  return part.size() <= LOCAL_PATH_MAX ? part : "";
}

int markConfig(const std::string &folder) {
  std::string ini = folder + "/KALUCONF.INI", txt = folder + "/KALUCONF.TXT";
  if (localLength(ini) > CONFIG_PATH_MAX) return 0;
  uint64_t iniSize = 0, txtSize = 1;
  copyLocalFile(ini, txt);
  if (!platFileSize(ini.c_str(), &iniSize) || !platFileSize(txt.c_str(), &txtSize) || iniSize != txtSize) return 0;
  return platIniWrite(ini.c_str(), "Fenocraft", "version", "empty") &&
         platIniWrite(ini.c_str(), "Kaluconf", "timeout", "0");
}

int prepareConfig(const std::string &folder) {
  std::string ini = folder + "/KALUCONF.INI", txt = folder + "/KALUCONF.TXT";
  if (!copyFileToPartition(ini)) return 0;
  platDeleteFile(ini.c_str());
  if (!copyFileToPartition(txt)) return 0;
  platDeleteFile(txt.c_str());
  return 1;
}

int copyTreeToPartition(const std::string &folder) {
  std::vector<PlatListEntry> list;
  int ok = 1;
  if (platListFolder(folder.c_str(), &list)) {
    for (size_t i = 2; i < list.size() && ok; i++) {
      std::string sub = folder + "/" + list[i].name;
      if (localLength(sub) > LOCAL_PATH_MAX || platInterrupted()) {
        ok = 0;  // never cut into another path
      } else if (list[i].folder) {
        std::string part = partitionPathOf(sub);
        ok = !part.empty() && kalu.mkdir(part.c_str()) == 0;
        if (ok) runLog("made folder %s", part.c_str());
        else runReason("the folder %s could not be made in the partition", part.empty() ? sub.c_str() : part.c_str());
        ok = ok && copyTreeToPartition(sub);
        if (ok) platRemoveFolder(sub.c_str());
      } else {
        // The listing knows each file's name and write bit: a writable one
        // needs no clearing and goes with a single call.
        if (list[i].readOnly) platClearReadOnly(sub.c_str());
        ok = copyFileToPartition(sub);
        if (ok) list[i].readOnly ? platDeleteFile(sub.c_str()) : platDeleteListedFile(sub.c_str());
      }
    }
  }
  platRemoveFolder((packageFolder + "/Expanded").c_str());
  return ok;
}

int copyFileToPartition(const std::string &localPath) {
  size_t slash = localPath.find_last_of('/');
  std::string name = slash == std::string::npos ? localPath : localPath.substr(slash + 1);
  size_t dot = name.find_last_of('.');
  std::string base = dot == std::string::npos ? name : name.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  platSay(silentMode, "\rMoving to kalu \n");
  platSay(silentMode, "\rprocessing file %s%s\n", base.c_str(), ext.c_str());
  std::string part = partitionPathOf(localPath);
  if (part.empty() || localLength(localPath) > LOCAL_PATH_MAX) {
    runReason("the path %s does not fit the partition's paths", localPath.c_str());
    return 0;
  }
  FILE *in = platOpenFile(localPath.c_str(), "rb");
  KALU_HANDLE out = kalu.fopen(part.c_str(), "w");
  if (!in || !out) {
    if (!in) runReason("the expanded file %s could not be read", localPath.c_str());
    else runReason("%s could not be created in the partition", part.c_str());
    if (in) fclose(in);
    if (out) kalu.fclose(out);
    return 0;
  }
  uint64_t total = 0;
  // Large calls: each call's whole sectors go to the disk in one transfer,
  // and a file that fits one call goes with its last sector in one write.
  static char buffer[65536];
  size_t n;
  int written = 0;
  while ((n = fread(buffer, 1, sizeof buffer, in)) > 0) {
    if (platInterrupted()) {
      written = -1;
      break;
    }
    platSay(silentMode, ".");
    written = kalu.fwrite(buffer, 1, (int)n, out);
    if (written > 0) total += (uint64_t)written;
    if (written != (int)n) {
      runReason("writing %s into the partition failed after %llu bytes: %s", part.c_str(), (unsigned long long)total,
                written == -1 ? "the partition is full" : "a sector write failed or the library refused it");
      written = -1;  // a short write is a failed copy, never a finished one
      break;
    }
  }
  if (written >= 0 && ferror(in)) {
    runReason("the expanded file %s could not be read to its end", localPath.c_str());
    written = -1;
  }
  kalu.fclose(out);
  fclose(in);
  platSay(silentMode, "\n");
  if (written >= 0) runLog("wrote %s, %llu bytes", part.c_str(), (unsigned long long)total);
  return written >= 0;
}

int commitConfig(void) {
  kalu.remove("\\kaluconf.ini");
  return kalu.rename("\\kaluconf.txt", "kaluconf.ini") == 0;
}

void copyLocalFile(const std::string &src, const std::string &dst) {
  FILE *in = platOpenFile(src.c_str(), "rb");
  FILE *out = in ? platOpenFile(dst.c_str(), "wb") : nullptr;
  if (!in || !out) {
    if (in) fclose(in);
    return;
  }
  char buffer[1024];
  size_t n;
  bool shortWrite = false;
  while (!shortWrite && (n = fread(buffer, 1, sizeof buffer, in)) > 0) shortWrite = fwrite(buffer, 1, n, out) != n;
  fclose(in);
  if (fclose(out) != 0) shortWrite = true;
  if (shortWrite) platDeleteFile(dst.c_str());
}

void removeLocalTree(const std::string &folder) {
  std::vector<PlatListEntry> list;
  if (!platListFolder(folder.c_str(), &list)) return;
  for (size_t i = 2; i < list.size(); i++) {
    std::string sub = folder + "/" + list[i].name;
    if (list[i].link) {
      platDeleteFile(sub.c_str()) || platRemoveFolder(sub.c_str());  // the link itself, never what it leads to
    } else if (list[i].folder) {
      removeLocalTree(sub);
      platRemoveFolder(sub.c_str());
    } else {
      platDeleteFile(sub.c_str());  // a read-only file stays, and its folder with it
    }
  }
}

void removeExpandedFiles(void) {
  std::string folder = packageFolder + "/Expanded";
  std::vector<PlatListEntry> list;
  if (platListFolder(folder.c_str(), &list)) {
    for (size_t i = 2; i < list.size(); i++) {
      std::string sub = folder + "/" + list[i].name;
      platClearReadOnly(sub.c_str());
      platDeleteFile(sub.c_str());
    }
  }
  platRemoveFolder(folder.c_str());
}

// ---- The check before the partition is emptied ----------------------------------

// What the tree takes in the partition: clusters for its files and folders
// (a folder holds its "." and ".." entries besides its own), and entries in
// the root for its top level.
struct TreeNeed {
  uint64_t clusters;
  uint32_t rootEntries;
};

static uint64_t clustersOf(uint64_t bytes, uint32_t clusterBytes) { return (bytes + clusterBytes - 1) / clusterBytes; }

static bool treeFits(const std::string &folder, uint32_t clusterBytes, TreeNeed *need, bool root) {
  std::vector<PlatListEntry> list;
  if (!platListFolder(folder.c_str(), &list)) return false;
  // A folder's own clusters hold its entries, "." and ".." with them.
  if (!root) need->clusters += clustersOf((uint64_t)list.size() * 32, clusterBytes);
  std::set<std::string> seen;
  for (size_t i = 2; i < list.size(); i++) {
    const std::string &name = list[i].name;
    std::string upper = name;
    for (char &c : upper) c = (char)(c >= 'a' && c <= 'z' ? c - 32 : c);
    std::string sub = folder + "/" + name;
    // A link in the release is never followed (its files would be copied,
    // then deleted where it leads): the tree cannot be installed.
    const char *refusal = list[i].link                        ? "is a link, which is never followed"
                          : !plainName83(name)                  ? "is not an 8.3 name"
                          : !seen.insert(upper).second          ? "differs from another name only in letter case"
                          : localLength(sub) > LOCAL_PATH_MAX   ? "is a path longer than 259 characters"
                          : partitionPathOf(sub).empty()        ? "does not fit the partition's paths"
                                                                : nullptr;
    if (refusal) {
      runReason("the release's %s %s", sub.substr(expandedFolder.size() + 1).c_str(), refusal);
      return false;
    }
    if (list[i].folder) {
      if (!treeFits(sub, clusterBytes, need, false)) return false;
    } else {
      uint64_t size = 0;
      if (!platFileSize(sub.c_str(), &size)) {
        runReason("the expanded file %s cannot be read", sub.c_str());
        return false;
      }
      need->clusters += clustersOf(size, clusterBytes);
    }
  }
  if (root) need->rootEntries += (uint32_t)list.size() - 2;
  return true;
}

// The names the copy cannot give a top-level entry of the release: a boot
// file's (kept through the emptying, and written only on purpose), the
// label's (the root holds an entry of that name already) and KALUCONF.TXT
// (the configuration travels under it). Checked before the configuration is
// marked, which writes KALUCONF.TXT into the expanded tree.
int releaseNamesAreFree(void) {
  std::vector<PlatListEntry> list;
  if (!platListFolder(expandedFolder.c_str(), &list)) return 0;
  FindRecord label;
  bool hasLabel = kalu.findfirstEx("\\*.*", 0x08, &label) == 0;
  for (size_t i = 2; i < list.size(); i++) {
    const std::string &name = list[i].name;
    if (isBootFileName(name) || strcasecmp(name.c_str(), "KALUCONF.TXT") == 0 ||
        (hasLabel && strcasecmp(name.c_str(), label.name) == 0)) {
      runReason("the release's %s takes a name the partition's root keeps for itself (a boot file, the label or "
                "KALUCONF.TXT)", name.c_str());
      return 0;
    }
  }
  return 1;
}

int treeCanBeInstalled(void) {
  // Without the boot sector's word, a cluster counts as one sector and the
  // root as unlimited: a lower bound that refuses only what cannot fit.
  PartitionLayout layout = {0xFFFFFFFFu, 512};
  readPartitionLayout(&layout);
  TreeNeed need = {0, 0};
  // The tree holds the configuration as the copy writes it: KALUCONF.INI
  // marked (a little longer than the release's) and KALUCONF.TXT.
  if (!treeFits(expandedFolder, layout.clusterBytes, &need, true)) return 0;
  need.rootEntries += 4;  // IO.SYS, MSDOS.SYS, the label, QVSTART.SYS stay
  FindRecord r;
  for (int rc = kalu.findfirstEx("\\*.*", 0, &r); rc == 0; rc = kalu.findnextEx(&r))
    if (!strcasecmp(r.name, "IO.SYS") || !strcasecmp(r.name, "MSDOS.SYS") || !strcasecmp(r.name, "QVSTART.SYS"))
      need.clusters += clustersOf(r.size, layout.clusterBytes);
  int capacity = kalu.isPresent();
  uint64_t clusters = capacity > 0 ? (uint64_t)capacity / layout.clusterBytes : 0;
  if (need.rootEntries > layout.rootEntries)
    runReason("the release needs %u root entries (its top level, KALUCONF.TXT, the boot files and the label); the root holds %u",
              need.rootEntries, layout.rootEntries);
  else if (need.clusters > clusters)
    runReason("the release needs %llu clusters of %u bytes; the partition has %llu",
              (unsigned long long)need.clusters, layout.clusterBytes, (unsigned long long)clusters);
  return capacity > 0 && need.rootEntries <= layout.rootEntries && need.clusters <= clusters;
}
