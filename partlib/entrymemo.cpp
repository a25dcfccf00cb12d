// The memo of the directory this process last made entries in: the names
// that a full scan for a new entry would compare with, and the free places
// it would choose from, in its order. A run of new files in one folder
// (kalu put -r, the updater's copy) then costs one scan of the folder in
// all, not one per file; the memo is made on the first entry, never at load
// time.
//
// What a full scan sees (dir.cpp), the memo keeps: in the root, every name
// of the image and every free place (0xE5 or 0x00) in index order; in a
// subdirectory, the names up to its end marker (the first 0x00 entry) and
// the deleted places before it, then the end marker itself as the last free
// place. When a new entry takes the end marker, the entries after it count
// from then on, and the next entry gathers them first, as the next scan
// would. The memo answers only for a name it does not hold and a place it
// has; anything else (a name there already, a folder that must grow, a
// chain that cannot be followed) goes back to the full scan, which drops it.
//
// It holds only while no change escaped it: every export's call counts
// itself in the block's `entryChanges` under the lock, and the memo is kept
// across a call only when the call was this process's own and its body
// changes directories solely through the memo (entryMemoKept). Any call of
// another process, and any delete, rename, mkdir, rmdir or reset here, drops
// it; a stale memo could otherwise take a place that another entry holds.
#include "entrymemo.h"

#include <deque>
#include <string>
#include <unordered_set>

#include "dircache.h"
#include "kalu_core.h"

struct MemoPlace {
  uint16_t cluster;
  uint32_t lba;
  uint32_t sectorInCluster;
  uint32_t index;  // in the sector (a subdirectory) or the image (the root)
};

struct EntryMemo {
  bool valid;
  bool root;
  uint16_t firstCluster;  // the subdirectory's
  uint32_t seen;          // entryChanges after the last call that kept it
  std::unordered_set<std::string> names;  // upper-cased stored names
  std::deque<MemoPlace> freePlaces;       // in the order of a scan
  // A subdirectory's gathering: it stopped at the end marker (the last free
  // place) or at the chain's end, else it goes on at `cursor` (an index of
  // 16 meaning the sector after the cursor's).
  bool atMarker, chainEnded;
  MemoPlace cursor;
  uint32_t sectorsGathered;
};

// Made on first use and never destroyed, as the directory copies are (a
// detach may run after the destructors of static objects).
static EntryMemo *memoMade = nullptr;
static bool keptThisCall = false;

static EntryMemo &memo(void) {
  if (!memoMade) memoMade = new EntryMemo();
  return *memoMade;
}

void entryMemoDrop(void) {
  if (!memoMade) return;
  memoMade->valid = false;
  memoMade->names.clear();
  memoMade->freePlaces.clear();
}

void entryMemoCallStarts(void) {
  keptThisCall = false;
  if (memoMade && memoMade->valid && (!g || g->entryChanges != memoMade->seen)) entryMemoDrop();
}

void entryMemoKept(void) { keptThisCall = true; }

void entryMemoCallEnds(void) {
  if (!g) return;
  g->entryChanges++;
  if (!memoMade || !memoMade->valid) return;
  if (keptThisCall)
    memoMade->seen = g->entryChanges;
  else
    entryMemoDrop();
}

static std::string nameKey(const uint8_t *name) {
  std::string key(reinterpret_cast<const char *>(name), 11);
  for (char &c : key)
    if (c >= 'a' && c <= 'z') c = (char)(c - 32);
  return key;
}

static MemoPlace windowPlace(uint32_t index) {
  const DirWindow &w = g->dirWindow;
  return MemoPlace{w.cluster, w.lba, w.sectorInCluster, index};
}

static bool moveWindowTo(const MemoPlace &p) {
  DirWindow &w = g->dirWindow;
  w.firstCluster = memo().firstCluster;
  w.cluster = p.cluster;
  w.lba = p.lba;
  w.sectorInCluster = p.sectorInCluster;
  return dirSectorRead(w.lba, w.sector) != 0;
}

// Gathers the subdirectory's entries from the cursor up to its end marker
// or its chain's end: false when a sector cannot be read or the chain runs
// longer than a directory can.
static bool gather(void) {
  EntryMemo &m = memo();
  if (m.atMarker || m.chainEnded) return true;
  if (!moveWindowTo(m.cursor)) return false;
  uint32_t bound = dirSectorBound();
  uint32_t i = m.cursor.index;
  for (;;) {
    for (; i < 16; i++) {
      const DirEntry &e = windowEntries()[i];
      if (e.name[0] == 0x00) {
        m.freePlaces.push_back(windowPlace(i));
        m.atMarker = true;
        return true;
      }
      if (e.name[0] == 0xE5)
        m.freePlaces.push_back(windowPlace(i));
      else if (!longNamePart(e.attr))
        m.names.insert(nameKey(e.name));
    }
    if (++m.sectorsGathered >= bound) return false;
    int r = nextDirSector();
    if (r == DIR_READ_FAILED) return false;
    if (r == DIR_END) {
      m.chainEnded = true;
      return true;
    }
    m.cursor = windowPlace(0);
    i = 0;
  }
}

int memoCreateSubdirEntry(const uint8_t *name, uint8_t attr) {
  EntryMemo &m = memo();
  uint16_t first = g->dirWindow.firstCluster;
  if (!m.valid || m.root || m.firstCluster != first) {
    entryMemoDrop();
    m.root = false;
    m.firstCluster = first;
    m.atMarker = m.chainEnded = false;
    m.cursor = windowPlace(0);
    m.sectorsGathered = 0;
    m.valid = true;
    m.seen = g->entryChanges;
  }
  if (!gather()) {
    entryMemoDrop();
    return -1;
  }
  if (m.names.count(nameKey(name)) || m.freePlaces.empty()) return -1;
  MemoPlace p = m.freePlaces.front();
  if (!moveWindowTo(p)) {
    entryMemoDrop();
    return -1;
  }
  m.freePlaces.pop_front();
  if (m.atMarker && m.freePlaces.empty()) {
    // The end marker is taken: what stands after it counts from now on (an
    // index of 16 sends the gathering on to the next sector).
    m.atMarker = false;
    m.cursor = p;
    m.cursor.index = p.index + 1;
  }
  stampEntry(&windowEntries()[p.index], name, attr);
  m.names.insert(nameKey(name));
  return (int)p.index;
}

int memoCreateRootEntry(const uint8_t *name, uint8_t attr) {
  EntryMemo &m = memo();
  if (!m.valid || !m.root) {
    entryMemoDrop();
    m.root = true;
    uint32_t n = rootEntryCount();
    for (uint32_t i = 0; i < n; i++) {
      const DirEntry &e = g->rootDir[i];
      if (e.name[0] == 0x00 || e.name[0] == 0xE5)
        m.freePlaces.push_back(MemoPlace{0, 0, 0, i});
      else if (!longNamePart(e.attr))
        m.names.insert(nameKey(e.name));
    }
    m.valid = true;
    m.seen = g->entryChanges;
  }
  if (m.names.count(nameKey(name)) || m.freePlaces.empty()) return -1;
  uint32_t i = m.freePlaces.front().index;
  m.freePlaces.pop_front();
  stampEntry(&g->rootDir[i], name, attr);
  m.names.insert(nameKey(name));
  return (int)i;
}
