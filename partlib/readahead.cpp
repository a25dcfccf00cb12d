// Read-ahead for files open for reading: a run of whole sectors that a read
// needs comes with the sectors of the file that follow it on disk, up to
// 64 KiB, into one private buffer of this process, and the next reads take
// theirs from there. The buffer is trusted only while no process has
// written any sector since it was filled (the block's sectorChanges), so it
// always equals the disk.
#include "readahead.h"

#include <algorithm>
#include <cstring>

#include "kalu_core.h"

enum { AHEAD_SECTORS = 128 };

static struct {
  bool valid;
  uint32_t changes;  // sectorChanges when filled
  uint32_t first, count;
  uint8_t data[AHEAD_SECTORS * 512];
} ahead;

// Sectors of the file from `first` on that lie one after another on disk:
// the rest of the current cluster, then the clusters that follow it in both
// the chain and the volume, within the file's size.
static uint32_t contiguousSectors(const FileSlot &slot, uint32_t n) {
  uint32_t spc = clusterSectors();
  uint32_t s0 = slot.position / 512;
  uint32_t fileSectors = (slot.entry.size + 511) / 512;
  uint32_t end = ((s0 + n - 1) / spc + 1) * spc;  // past the cluster that holds the run's last sector
  uint16_t c = slot.cluster;
  while (end - s0 < AHEAD_SECTORS && end < fileSectors) {
    uint16_t next = getFatEntry(c);
    if (next != c + 1 || !validCluster(next)) break;
    c = next;
    end += spc;
  }
  uint32_t count = std::min(end, fileSectors) - s0;
  return std::min(count, (uint32_t)AHEAD_SECTORS);
}

uint32_t readFileSectors(const FileSlot &slot, uint32_t first, uint32_t n, void *out) {
  if (ahead.valid && ahead.changes == g->sectorChanges && first >= ahead.first &&
      (uint64_t)first + n <= (uint64_t)ahead.first + ahead.count) {
    memcpy(out, ahead.data + (size_t)(first - ahead.first) * 512, (size_t)n * 512);
    return n;
  }
  uint32_t count = slotIsReading(slot) && n < AHEAD_SECTORS ? contiguousSectors(slot, n) : 0;
  if (count > n && readSectorsQuiet(first, count, ahead.data) == count) {
    ahead.valid = true;
    ahead.changes = g->sectorChanges;
    ahead.first = first;
    ahead.count = count;
    memcpy(out, ahead.data, (size_t)n * 512);
    return n;
  }
  ahead.valid = false;
  return readSectors(first, n, out);
}

void readAheadDrop(void) { ahead.valid = false; }
