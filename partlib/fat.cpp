// The FAT engine: 12- and 16-bit entries of the shared FAT1 image, chain
// walks, freeing and first-fit allocation, per-sector dirty flags and their
// write-back to every FAT copy the boot sector counts, and the write-back of
// directory sectors (the root sector that holds an entry, the DirWindow
// sector).
//
// Freeing and allocating change the image only; flushFat puts them on disk.
// The callers keep the order a power cut forgives: a new chain reaches the
// FAT copies before an entry names it, and an entry stops naming a chain
// before the freed chain reaches them.
//
// Every walk is bounded: a chain can hold at most as many clusters as the
// volume has, and a link to cluster 0, 1 or past the volume ends it. No
// access leaves fatImage, whatever the shared block says. The volume's
// extent and every sector written here (FAT copies, root sectors, the
// cluster of a number) come from this process's record of the partition.
#include <cstring>

#include "kalu_core.h"

uint32_t fatSectorCount(void) { return ownPartition.fatSectors; }

uint32_t rootEntryCount(void) { return ownPartition.rootEntries; }

uint32_t rootSectorCount(void) { return rootEntryCount() / 16u; }

uint32_t clusterEnd(void) { return ownPartition.clusterLimit; }

uint32_t clusterToSector(uint16_t c) { return ownPartition.dataSector + (uint32_t)(c - 2) * clusterSectors(); }

static uint8_t *fatBytes(void) { return &g->fatImage[0][0]; }

uint16_t endOfChainValue(void) { return g->fat12 ? 0xFFF : 0xFFFF; }

int isEndOfChain(uint16_t v) { return g->fat12 ? v >= 0xFF7 : v >= 0xFFF7; }

// Entries that lie in the image: FAT16 up to 32767, FAT12 up to 43689.
static bool entryInImage(uint16_t c) {
  return g->fat12 ? (uint32_t)c / 2 * 3 + 2 < sizeof g->fatImage : (uint32_t)c * 2 + 1 < sizeof g->fatImage;
}

uint16_t getFatEntry(uint16_t c) {
  if (!entryInImage(c)) return endOfChainValue();
  return fatEntryAt(fatBytes(), g->fat12 != 0, c);
}

void setFatEntry(uint16_t c, uint16_t v) {
  if (!entryInImage(c)) return;
  if (v == 0 && c < g->allocHint) g->allocHint = c;
  uint8_t *f = fatBytes();
  if (!g->fat12) {
    f[2u * c] = (uint8_t)v;
    f[2u * c + 1] = (uint8_t)(v >> 8);
    return;
  }
  uint32_t o = (uint32_t)c / 2 * 3;
  if (c & 1) {
    uint16_t w = (uint16_t)((le16(f + o + 1) & 0x000F) | (v << 4));
    f[o + 1] = (uint8_t)w;
    f[o + 2] = (uint8_t)(w >> 8);
  } else {
    uint16_t w = (uint16_t)((le16(f + o) & 0xF000) | (v & 0x0FFF));
    f[o] = (uint8_t)w;
    f[o + 1] = (uint8_t)(w >> 8);
  }
}

void markFatEntryDirty(uint16_t c) {
  if (!entryInImage(c)) return;
  if (!g->fat12) {
    g->fatDirty[c / 256] = 1;
    return;
  }
  g->fatDirty[12u * c / 4096] = 1;
  g->fatDirty[(12u * c + 11) / 4096] = 1;
}

int lastClusterOfChain(uint16_t c) {
  if (c == 0 || isEndOfChain(c)) return c;  // entry 0 holds the media value: an end
  if (!validCluster(c)) return CHAIN_BROKEN;
  for (uint32_t steps = 0; steps < clusterEnd(); steps++) {
    uint16_t next = getFatEntry(c);
    if (isEndOfChain(next)) return c;
    if (!validCluster(next)) return CHAIN_BROKEN;
    c = next;
  }
  return CHAIN_BROKEN;  // longer than the volume: a loop
}

void freeChain(uint16_t c) {
  if (c == 0) return;
  // A freed cluster reads 0, so a loop ends where it closes; the step bound
  // is a second stop.
  for (uint32_t steps = 0; validCluster(c) && steps < clusterEnd(); steps++) {
    uint16_t next = getFatEntry(c);
    setFatEntry(c, 0);
    markFatEntryDirty(c);
    if (isEndOfChain(next)) break;
    c = next;
  }
}

int allocCluster(uint16_t prev) {
  if (prev != 0 && !validCluster(prev)) return CHAIN_BROKEN;
  uint32_t end = clusterEnd();
  // First fit from cluster 2; the clusters below the hint are known to be used.
  uint32_t from = g->allocHint > 2 && g->allocHint <= end ? g->allocHint : 2;
  for (uint32_t c = from; c < end; c++) {
    if (getFatEntry((uint16_t)c) != 0) continue;
    g->allocHint = c + 1;
    if (prev) {
      setFatEntry(prev, (uint16_t)c);
      markFatEntryDirty(prev);
    }
    setFatEntry((uint16_t)c, endOfChainValue());
    markFatEntryDirty((uint16_t)c);
    return (int)c;
  }
  g->allocHint = end;
  return -1;
}

// Copy after copy, each run of consecutive dirty sectors in one transfer:
// a copy is whole on disk before the next one is touched, so a cut leaves
// at most one copy half old, half new. The flags are cleared only when every
// copy has its sectors; a failure leaves them for the next flush.
int flushFat(void) {
  const PartitionRecord &r = ownPartition;
  uint32_t n = fatSectorCount(), perFat = le16(r.bootSector + 22);
  for (uint32_t copy = 0; copy < r.fatCopies; copy++) {
    for (uint32_t k = 0; k < n;) {
      if (!g->fatDirty[k]) {
        k++;
        continue;
      }
      uint32_t end = k + 1;
      while (end < n && g->fatDirty[end]) end++;
      if (writeSectors(r.fat1Sector + copy * perFat + k, end - k, g->fatImage[k]) != end - k) return -2;
      k = end;
    }
  }
  for (uint32_t k = 0; k < n; k++) g->fatDirty[k] = 0;
  return 0;
}

int writeDirWindow(void) {
  // The window only ever shows a subdirectory's sector: the one its cluster
  // and its place in that cluster name, whatever its sector field says.
  DirWindow &w = g->dirWindow;
  uint32_t cluster = w.cluster, inCluster = w.sectorInCluster, lba = w.lba;
  if (!validCluster(cluster) || inCluster >= clusterSectors() || lba != clusterToSector((uint16_t)cluster) + inCluster)
    return -2;
  return writeSector(lba, w.sector) ? 0 : -2;
}

int writeRootSector(uint32_t index) {
  if (ownPartition.index < 0 || index >= rootEntryCount()) return -2;
  return writeSector(ownPartition.rootSector + index / 16, &g->rootDir[index / 16 * 16]) ? 0 : -2;
}

int writeEntrySector(DirEntry *p) {
  if (entryInRoot(p)) return writeRootSector(entryIndex(p));
  return writeDirWindow();
}
