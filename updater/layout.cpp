// The utility partition's layout as its boot sector states it: how many
// entries its root directory holds and how many bytes make a cluster. The
// check before the partition is emptied needs both, and the library tells
// neither, so they are read here, through the platform's disk access, from
// the partition the library mounts (on the first fixed drive, the first MBR
// entry of type 0x12, 0xA0 or 0x84 whose boot sector is signed). Only read;
// nothing is ever written here.
#include <cstring>

#include "plat.h"
#include "updater.h"

static uint32_t le16(const uint8_t *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8; }

static uint32_t le32(const uint8_t *p) { return le16(p) | le16(p + 2) << 16; }

static int layoutOf(int handle, PartitionLayout *layout) {
  uint8_t mbr[512], boot[512];
  int err;
  if (!platDiskRead(handle, 0, mbr, 1, &err)) return 0;
  for (int i = 0; i < 4; i++) {
    const uint8_t *e = mbr + 446 + 16 * i;
    if (e[4] != 0x12 && e[4] != 0xA0 && e[4] != 0x84) continue;
    if (!platDiskRead(handle, (uint64_t)le32(e + 8) * 512, boot, 1, &err)) return 0;
    if (boot[510] != 0x55 || boot[511] != 0xAA) continue;
    uint32_t entries = le16(boot + 17) / 16 * 16;
    layout->rootEntries = entries < 512 ? entries : 512;  // the library loads at most 512
    layout->clusterBytes = (uint32_t)boot[13] * 512;
    return layout->clusterBytes != 0;
  }
  return 0;
}

int readPartitionLayout(PartitionLayout *layout) {
  int media = 0, err, drive = -1;
  for (int d = 0; d <= 4 && drive < 0; d++)
    if (platDriveQuery(d, &media, &err) && media == PLAT_MEDIA_FIXED) drive = d;
  int handle = drive < 0 ? -1 : platDiskOpen(drive, &err);
  if (handle < 0) return 0;
  int ok = layoutOf(handle, layout);
  platDiskClose(handle);
  return ok;
}
