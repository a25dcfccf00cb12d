// Subdirectory sectors kept by this process between calls, so that a walk
// of a directory that was read before costs no disk reads and a creation in
// a directory of n entries no longer rereads it from its first sector; and
// the entries of files being written, shown in every sector read (below).
//
// A copy is trusted only while the disk cannot have changed under it: every
// sector write of every process counts itself in the shared block's
// `sectorChanges` (under the lock), and this process remembers the count
// that its copies match. Its own writes move that count on and update its
// copies of the sectors written; any write of another process leaves the
// counts apart, and the next use drops every copy.
#include "dircache.h"

#include <array>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "kalu_core.h"

enum { CACHE_SECTORS_MAX = 8192 };  // 4 MiB; past it the copies start over

typedef std::unordered_map<uint32_t, std::array<uint8_t, 512>> SectorCopies;

// Made on first use and never destroyed. The shared library's load-time
// attach runs before the dynamic initialisers of this file may have run (a
// refused mount drops the copies from there), and a process that ends with
// the library loaded detaches from the library's destructor, after the
// destructors of static objects. A null pointer is set before any code runs.
static SectorCopies *copiesMade = nullptr;

static SectorCopies &copiesOf(void) {
  if (!copiesMade) copiesMade = new SectorCopies();
  return *copiesMade;
}
static bool inStep = false;       // copies match the disk as of seenChanges
static uint32_t seenChanges = 0;

// Drops the copies when another process has written since they were made.
static void followBlock(void) {
  if (inStep && g->sectorChanges == seenChanges) return;
  copiesOf().clear();
  seenChanges = g->sectorChanges;
  inStep = true;
}

static void keep(uint32_t sector, const uint8_t *data) {
  SectorCopies &copies = copiesOf();
  if (copies.size() >= CACHE_SECTORS_MAX) copies.clear();
  memcpy(copies[sector].data(), data, 512);
}

// The sector as the disk holds it: this process's copy, or a read.
static int readStoredSector(uint32_t sector, void *buffer) {
  followBlock();
  SectorCopies &copies = copiesOf();
  auto it = copies.find(sector);
  if (it != copies.end()) {
    memcpy(buffer, it->second.data(), 512);
    return 1;
  }
  // The rest of the sector's cluster comes along: a directory walk goes on
  // through it next.
  uint32_t spc = clusterSectors();
  if (spc > 1 && sector >= ownPartition.dataSector) {
    uint32_t rest = spc - (sector - ownPartition.dataSector) % spc;
    std::vector<uint8_t> run((size_t)rest * 512);
    if (rest > 1 && readSectorsQuiet(sector, rest, run.data()) == rest) {
      for (uint32_t k = 0; k < rest; k++) keep(sector + k, &run[(size_t)k * 512]);
      memcpy(buffer, run.data(), 512);
      return 1;
    }
  }
  if (!readSector(sector, buffer)) return 0;
  keep(sector, static_cast<const uint8_t *>(buffer));
  return 1;
}

// A file opened for writing under a new name has its entry on disk only
// from its close on (files.cpp), after the FAT copies carry its clusters;
// until then its slot in the shared block holds it. Every reading of the
// sector shows it there as open made it (no cluster, size 0), so that no
// walk, search or creation of any process misses its name or takes its
// place. A place another entry holds on disk is left as it is.
static void showEntriesOfOpenFiles(uint32_t sector, void *buffer) {
  DirEntry *entries = static_cast<DirEntry *>(buffer);
  for (const FileSlot &s : g->fileSlots) {
    if (!s.entry.name[0] || s.inRoot || s.windowSector != sector || s.entryIndex >= 16 || (s.mode[0] | 0x20) != 'w')
      continue;
    DirEntry &place = entries[s.entryIndex];
    if (place.name[0] != 0x00 && place.name[0] != 0xE5 && memcmp(place.name, s.entry.name, 11) != 0) continue;
    place = s.entry;
    place.firstCluster = 0;
    place.size = 0;
  }
}

int dirSectorRead(uint32_t sector, void *buffer) {
  if (!readStoredSector(sector, buffer)) return 0;
  showEntriesOfOpenFiles(sector, buffer);
  return 1;
}

void dirCacheWritten(uint32_t first, uint32_t count, uint32_t written, const void *buffer) {
  if (!g) return;
  followBlock();
  g->sectorChanges++;
  seenChanges = g->sectorChanges;
  SectorCopies &copies = copiesOf();
  const uint8_t *data = static_cast<const uint8_t *>(buffer);
  for (uint32_t k = 0; k < count; k++) {
    auto it = copies.find(first + k);
    if (it == copies.end()) continue;
    if (k < written)
      memcpy(it->second.data(), data + (size_t)k * 512, 512);
    else
      copies.erase(it);  // a failed write leaves the sector unknown
  }
}

void dirCacheDrop(void) {
  if (copiesMade) copiesMade->clear();
  inStep = false;
}
