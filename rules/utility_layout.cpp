// The one reading of the utility partition's MBR entry and boot sector above
// the library: the updater's check before it empties the partition and the
// kalu tool both take their layout from here, so that they see the partition
// the library mounts. The library keeps its own private reading; the rules by
// which an entry and its boot sector count are the library's own
// (bootsector.h). Only read; nothing is ever written here.
#include "utility_layout.h"

#include <cstring>

#include "bootsector.h"
#include "plat.h"

static bool mountable(const uint8_t *b, uint32_t size) {
  return b[510] == 0x55 && b[511] == 0xAA && bootSectorUsable(b, size);
}

// The boot sector's fields, and the FAT type as the library decides it: by
// the clusters the boot sector's own total leaves (4085 or fewer: FAT12),
// none when its areas exceed that total.
static void decode(const uint8_t *b, UtilityLayout *l) {
  l->bytesPerSector = le16(b + 11);
  l->sectorsPerCluster = b[13];
  l->reserved = le16(b + 14);
  l->fats = b[16];
  l->rootEntries = le16(b + 17);
  l->sectorsPerFat = le16(b + 22);
  l->sectorsPerTrack = le16(b + 24);
  l->heads = le16(b + 26);
  l->marker = memcmp(b + 495, "Velmar", 6) == 0;
  uint32_t slots = l->rootEntries / 16 * 16;
  l->rootSlots = slots < 512 ? slots : 512;
  l->clusterBytes = l->sectorsPerCluster * 512;
  uint64_t meta = (uint64_t)l->rootEntries * 32 / l->bytesPerSector + (uint64_t)l->fats * l->sectorsPerFat + l->reserved;
  uint64_t total = bootTotalSectors(b);
  uint64_t clusters = total > meta ? (total - meta) / l->sectorsPerCluster : 0;
  l->fatBits = clusters + 1 <= 4086 ? 12 : 16;
}

static int findEntry(int handle, UtilityLayout *l, int *err) {
  uint8_t mbr[512], boot[512];
  if (!platDiskRead(handle, 0, mbr, 1, err)) return LAYOUT_MBR_FAILED;
  for (int i = 0; i < 4; i++) {
    const uint8_t *e = mbr + 446 + 16 * i;
    if (!utilityType(e[4])) continue;
    uint32_t start = le32(e + 8), size = le32(e + 12);
    if (!platDiskRead(handle, (uint64_t)start * 512, boot, 1, err)) return LAYOUT_NO_PARTITION;
    if (!mountable(boot, size)) continue;
    l->entry = i;
    l->type = e[4];
    l->start = start;
    l->sectors = size;
    decode(boot, l);
    return LAYOUT_FOUND;
  }
  return LAYOUT_NO_PARTITION;
}

int readUtilityLayout(UtilityLayout *layout, int *err) {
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
  platDiskClose(handle);
  return rc;
}
