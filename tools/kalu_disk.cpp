// What the exports cannot tell: which drive the library searches, which MBR
// entry holds the utility partition, its FAT type, cluster size and layout.
// Read here from the MBR and the boot sector, read-only, through the platform
// layer; the partition's contents are reached only through the exports.
#include <cstring>

#include "kalu.h"
#include "plat.h"

DiskLayout disk;

static uint32_t le16(const uint8_t *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8; }
static uint32_t le32(const uint8_t *p) { return le16(p) | le16(p + 2) << 16; }

static std::string errorText(int err) {
  char text[256];
  platErrorText(err, text, sizeof text);
  return std::string(text, strcspn(text, "\n"));
}

// The boot sector's fields, and the FAT type by the count of clusters that
// decides it on every FAT volume (4085 clusters or fewer: FAT12).
static void readBootSector(const uint8_t *b) {
  disk.sectorsPerCluster = b[13];
  disk.reserved = le16(b + 14);
  disk.fats = b[16];
  disk.rootEntries = le16(b + 17);
  disk.sectorsPerFat = le16(b + 22);
  disk.sectorsPerTrack = le16(b + 24);
  disk.heads = le16(b + 26);
  disk.marker = memcmp(b + 495, "Velmar", 6) == 0;
  uint32_t total = le16(b + 19) ? le16(b + 19) : le32(b + 32);
  uint32_t bytesPerSector = le16(b + 11) ? le16(b + 11) : 512;
  uint32_t rootSectors = disk.rootEntries * 32 / bytesPerSector;
  uint32_t clusters = disk.sectorsPerCluster
                          ? (total - rootSectors - disk.fats * disk.sectorsPerFat - disk.reserved) /
                                disk.sectorsPerCluster
                          : 0;
  disk.fatBits = clusters + 1 <= 4086 ? 12 : 16;
}

int readDiskLayout(void) {
  for (int d = 0; d < 5 && disk.drive < 0; d++) {
    int media = 0, err = 0;
    if (platDriveQuery(d, &media, &err) && media == PLAT_MEDIA_FIXED) disk.drive = d;
  }
  if (disk.drive < 0)
    return fail(KX_NO_DISK, "drive", "no fixed disk found (give -d IMAGE or set KALU_PHYSICALDRIVE0)");
  char path[4096] = "";
  platDrivePath(disk.drive, path, sizeof path);
  disk.path = path;
  int err = 0;
  int h = platDiskOpen(disk.drive, &err);
  if (h < 0) {
    if (platIsAccessDenied(err))
      return fail(KX_NO_DISK, disk.path, "access denied (administrator or root rights needed)");
    return fail(KX_NO_DISK, disk.path, errorText(err));
  }
  uint8_t mbr[512], boot[512];
  if (!platDiskRead(h, 0, mbr, 1, &err)) {
    platDiskClose(h);
    return fail(KX_NO_DISK, disk.path, "MBR not readable: " + errorText(err));
  }
  // The first entry of a hidden utility type whose boot sector carries the
  // signature, as the library mounts it.
  for (int e = 0; e < 4 && disk.entry < 0; e++) {
    const uint8_t *p = mbr + 446 + 16 * e;
    if (p[4] != 0x12 && p[4] != 0x84 && p[4] != 0xA0) continue;
    if (!platDiskRead(h, (uint64_t)le32(p + 8) * 512, boot, 1, &err)) break;
    if (boot[510] != 0x55 || boot[511] != 0xAA) continue;
    disk.entry = e;
    disk.type = p[4];
    disk.start = le32(p + 8);
    disk.sectors = le32(p + 12);
    readBootSector(boot);
  }
  platDiskClose(h);
  return KX_OK;
}

uint32_t clusterBytes(void) { return disk.sectorsPerCluster ? disk.sectorsPerCluster * 512 : 512; }
