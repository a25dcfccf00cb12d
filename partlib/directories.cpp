// KaLu_mkdir and KaLu_rmdir: a new directory gets one zeroed cluster that
// begins with its "." and ".." entries. The cluster goes to disk in one
// transfer, then the FAT copies that take it, and only then the parent's
// entry that names it: a cut leaves at most a cluster no entry names. An
// empty directory that begins with its dot entries is removed by the single
// deletion of its kind: the parent's entry goes before its cluster is freed.
#include <cstring>
#include <string>
#include <vector>

#include "kalu_core.h"


// Splits a valid path for mkdir and rmdir: the directory part, and the 8.3
// name of its last component in upper case. 0 for a drive other than "#:".
static int dirPathName(const char *path, std::string *dir, uint8_t *name) {
  PathParts p;
  splitPath(path, &p);
  if (!p.drive.empty() && p.drive != "#:") return 0;
  std::string base = p.base.substr(0, 8), ext = p.ext;
  if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
  ext = ext.substr(0, 3);
  memset(name, ' ', 11);
  for (size_t i = 0; i < base.size(); i++) name[i] = (uint8_t)(base[i] >= 'a' && base[i] <= 'z' ? base[i] - 32 : base[i]);
  for (size_t i = 0; i < ext.size(); i++) name[8 + i] = (uint8_t)(ext[i] >= 'a' && ext[i] <= 'z' ? ext[i] - 32 : ext[i]);
  *dir = p.dir;
  return 1;
}

static int makeDirectory(const char *path) {
  std::string dir;
  uint8_t name[11];
  if (!partitionUsable() || !validatePath(path, 0) || !dirPathName(path, &dir, name)) return -2;
  // The cluster is taken before the entry is written: a volume without one
  // gets no entry that names none.
  int c = allocCluster(0);
  if (c < 0) return -2;
  DirEntry *e = createEntryIn(dir, name, ATTR_DIRECTORY, 0);
  if (!e) {
    setFatEntry((uint16_t)c, 0);
    return -2;
  }
  bool inRoot = entryInRoot(e);
  uint16_t parent = inRoot ? 0 : g->dirWindow.firstCluster;
  e->firstCluster = (uint16_t)c;
  uint32_t spc = clusterSectors();
  std::vector<DirEntry> cluster((size_t)spc * 16);
  for (int k = 0; k < 2; k++) {
    memcpy(cluster[k].name, k ? DOTDOT_NAME : DOT_NAME, 11);
    cluster[k].attr = ATTR_DIRECTORY;
    cluster[k].time = e->time;
    cluster[k].date = e->date;
    cluster[k].firstCluster = k ? parent : (uint16_t)c;
  }
  // Until its sector is written the new entry is in memory only: a failure
  // takes it and the cluster back.
  if (writeSectors(clusterToSector((uint16_t)c), spc, cluster.data()) != spc || flushFat() != 0) {
    e->name[0] = 0xE5;
    setFatEntry((uint16_t)c, 0);
    markFatEntryDirty((uint16_t)c);
    return -2;
  }
  if (writeEntrySector(e) != 0) return -2;
  setErrorCode(ERR_NONE);
  return 0;
}

int KaLu_mkdir(const char *path) {
  return lockedCall(-2, [&] { return makeDirectory(path); });
}

static int removeDirectory(const char *path) {
  std::string dir;
  uint8_t name[11];
  if (!partitionUsable() || !validatePath(path, 0) || !dirPathName(path, &dir, name)) return -2;
  DirEntry *e = lookupPath(path, ATTR_DIRECTORY);
  if (!e) return -1;
  // An entry that names no cluster of the volume is no proper directory.
  if (!validCluster(e->firstCluster)) return -1;
  if (!openDirWindow(e->firstCluster)) return -2;
  const DirEntry *entries = reinterpret_cast<const DirEntry *>(g->dirWindow.sector);
  if (memcmp(entries[0].name, DOT_NAME, 11) != 0 || memcmp(entries[1].name, DOTDOT_NAME, 11) != 0) return -1;
  int i = 2;
  uint32_t bound = clusterEnd() * clusterSectors();
  bool empty = false;
  for (uint32_t sectors = 0; !empty && sectors < bound; sectors++) {
    for (; i < 16; i++) {
      uint8_t b0 = entries[i].name[0];
      if (b0 == 0x00) {
        empty = true;
        break;
      }
      if (b0 != 0xE5) return -1;
    }
    if (empty) break;
    int moved = nextDirSector();
    if (moved == DIR_READ_FAILED) return -2;
    if (moved == DIR_END) empty = true;
    i = 0;
  }
  if (!empty) return -1;
  int r = deleteSingle(path, ATTR_DIRECTORY);
  if (r == 0 && flushFat() != 0) return -2;
  if (r == 0) {
    setErrorCode(ERR_NONE);
    return 0;
  }
  // The busy check's "in use" is not a sharing failure for a directory.
  if (r != -2) setErrorCode(ERR_FAILED);
  return r == -2 ? -2 : -1;
}

int KaLu_rmdir(const char *path) {
  return lockedCall(-2, [&] { return removeDirectory(path); });
}
