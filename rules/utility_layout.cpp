// The one reading of the utility partition's MBR entry and boot sector above
// the library: the updater's check before it empties the partition and the
// kalu tool both take their layout from here, so that they see the partition
// the library mounts. The library keeps its own private reading; the rules by
// which an entry and its boot sector count are the library's own
// (bootsector.h). Only read; nothing is ever written here.
#include "utility_layout.h"

#include <cstring>
#include <vector>

#include "bootsector.h"
#include "plat.h"

// Why a candidate's boot sector is not mounted; null when it is.
static const char *refusal(const uint8_t *b, uint32_t size) {
  if (b[510] != 0x55 || b[511] != 0xAA) return "no boot sector signature";
  return bootSectorProblem(b, size);
}

// The boot sector's fields, and the FAT type as the library decides it: by
// the clusters the boot sector's own total leaves (bootsector.h).
static void decode(const uint8_t *b, UtilityLayout *l) {
  l->bytesPerSector = le16(b + 11);
  l->sectorsPerCluster = b[13];
  l->reserved = le16(b + 14);
  l->fats = b[16];
  l->rootEntries = le16(b + 17);
  l->totalSectors = bootTotalSectors(b);
  l->sectorsPerFat = le16(b + 22);
  l->sectorsPerTrack = le16(b + 24);
  l->heads = le16(b + 26);
  l->marker = memcmp(b + 495, "Velmar", 6) == 0;
  uint32_t slots = l->rootEntries / 16 * 16;
  l->rootSlots = slots < (uint32_t)MOUNT_ROOT_ENTRIES_MAX ? slots : (uint32_t)MOUNT_ROOT_ENTRIES_MAX;
  l->clusterBytes = l->sectorsPerCluster * 512;
  l->fatBits = bootFat12(b) ? 12 : 16;
}

static int findEntry(int handle, UtilityLayout *l, int *err) {
  uint8_t mbr[512], boot[512];
  if (!platDiskRead(handle, 0, mbr, 1, err)) return LAYOUT_MBR_FAILED;
  for (int i = 0; i < 4; i++) {
    const uint8_t *e = mbr + 446 + 16 * i;
    l->gpt = l->gpt || (e[4] == 0xEE && mbr[510] == 0x55 && mbr[511] == 0xAA);
    if (!utilityType(e[4])) continue;
    uint32_t start = le32(e + 8), size = le32(e + 12);
    if (!platDiskRead(handle, (uint64_t)start * 512, boot, 1, err)) return LAYOUT_NO_PARTITION;
    if (const char *why = refusal(boot, size)) {
      if (l->refusedEntry < 0) l->refusedEntry = i, l->refusedType = e[4], l->refusedWhy = why;
      continue;
    }
    l->entry = i;
    l->type = e[4];
    l->start = start;
    l->sectors = size;
    l->clusterLimit = bootClusterLimit(boot, size);
    decode(boot, l);
    return LAYOUT_FOUND;
  }
  return LAYOUT_NO_PARTITION;
}

int readUtilityLayout(UtilityLayout *layout, int *err, bool keepOpen) {
  *layout = UtilityLayout();
  *err = 0;
  for (int d = 0; d <= 4 && layout->drive < 0; d++) {
    int media = 0;
    if (platDriveQuery(d, &media, err) && media == PLAT_MEDIA_FIXED) layout->drive = d;
  }
  if (layout->drive < 0) return LAYOUT_NO_DRIVE;
  char path[4096] = "";
  platDrivePath(layout->drive, path, sizeof path);
  layout->path = path;
  int handle = platDiskOpen(layout->drive, err);
  if (handle < 0) return LAYOUT_OPEN_FAILED;
  int rc = findEntry(handle, layout, err);
  if (keepOpen)
    layout->handle = handle;
  else
    platDiskClose(handle);
  return rc;
}

bool readFreeClusters(const UtilityLayout &l, uint32_t *freeClusters, int *err) {
  *freeClusters = 0;
  *err = 0;
  if (l.entry < 0 || l.sectorsPerFat > MOUNT_FAT_SECTORS_MAX) return false;
  std::vector<uint8_t> fat((size_t)l.sectorsPerFat * 512);
  int handle = l.handle >= 0 ? l.handle : platDiskOpen(l.drive, err);
  if (handle < 0) return false;
  bool read = platDiskRead(handle, ((uint64_t)l.start + l.reserved) * 512, fat.data(), l.sectorsPerFat, err);
  if (handle != l.handle) platDiskClose(handle);
  if (!read) return false;
  for (uint32_t c = 2; c < l.clusterLimit; c++)
    if (fatEntryAt(fat.data(), l.fatBits == 12, c) == 0) ++*freeClusters;
  return true;
}
