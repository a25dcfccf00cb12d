// What the exports cannot tell: which drive the library searches, which MBR
// entry holds the utility partition, its FAT type, cluster size and layout,
// all from the shared read-only reading of the MBR and the boot sector, and
// the name bytes of a directory entry as they stand on the disk. The
// partition's contents are changed only through the exports.
#include <cstdio>
#include <cstring>

#include "kalu.h"
#include "plat.h"

UtilityLayout disk;

static std::string errorText(int err) {
  char text[256];
  platErrorText(err, text, sizeof text);
  return std::string(text, strcspn(text, "\n"));
}

// No drive the library would take: when drive 0 is named (-d IMAGE or
// KALU_PHYSICALDRIVE0), that name and why it cannot serve as the disk.
static int noDrive(void) {
  char path[4096] = "";
  int media = 0, err = 0;
  if (!platDrivePath(0, path, sizeof path) || !path[0])
    return fail(KX_NO_DISK, "drive", "no fixed disk found (give -d IMAGE or set KALU_PHYSICALDRIVE0)");
  if (platDriveQuery(0, &media, &err))
    return fail(KX_NO_DISK, path, "not usable as drive 0: a removable disk (the library takes fixed disks only)");
  return fail(KX_NO_DISK, path, "not usable as drive 0 (no disk image or disk): " + errorText(err));
}

int noPartition(void) {
  if (disk.entry >= 0) return fail(KX_NO_PARTITION, disk.path, "no utility partition");
  if (disk.gpt)
    return fail(KX_NO_PARTITION, disk.path,
                "no utility partition: the disk uses GPT, and the utility partition must be an entry of an MBR");
  if (disk.refusedEntry >= 0) {
    char type[8];
    snprintf(type, sizeof type, "0x%02X", disk.refusedType);
    return fail(KX_NO_PARTITION, disk.path,
                "no utility partition: MBR entry " + std::to_string(disk.refusedEntry + 1) + " (type " + type +
                    ") has a boot sector the library cannot use: " + disk.refusedWhy);
  }
  return fail(KX_NO_PARTITION, disk.path, "no utility partition");
}

int readDiskLayout(void) {
  int err = 0;
  // The disk is opened once: the layout's handle serves every read of
  // kalu's own (the FAT's free count, the bytes of entry names).
  switch (readUtilityLayout(&disk, &err, true)) {
    case LAYOUT_NO_DRIVE:
      return noDrive();
    case LAYOUT_OPEN_FAILED:
      if (platIsAccessDenied(err))
        return fail(KX_NO_DISK, disk.path, "access denied: run kalu as administrator (from an elevated command prompt) or as root");
      return fail(KX_NO_DISK, disk.path, errorText(err));
    case LAYOUT_MBR_FAILED:
      return fail(KX_NO_DISK, disk.path, "MBR not readable: " + errorText(err));
    default:  // found, or none: the commands say so after the library has looked
      return KX_OK;
  }
}

bool readFreeClusters(uint32_t *freeClusters) {
  int err = 0;
  return readFreeClusters(disk, freeClusters, &err);
}

uint32_t clusterBytes(void) { return disk.entry >= 0 ? disk.clusterBytes : 512; }

bool diskReadOnly(void) { return !disk.path.empty() && !platIsFolder(disk.path.c_str()) && platIsReadOnly(disk.path.c_str()); }

// The text name the extended search gives stops at the first blank and puts
// a dot after the eighth character: right for the names the library makes,
// not for a label or for a name another system wrote. The eleven bytes are
// read from the entry's sector as they stand; one sector is kept, since the
// entries of a listing come in sector order.
std::string entryNameBytes(const Entry &e) {
  static uint64_t cached = 0;
  static unsigned char sector[512];
  if (disk.entry < 0 || (e.inRoot && e.index >= disk.rootSlots) || (!e.inRoot && e.index >= 16)) return "";
  uint64_t lba = e.inRoot ? (uint64_t)disk.start + disk.reserved + (uint64_t)disk.fats * disk.sectorsPerFat + e.index / 16
                          : e.sector;
  int err = 0;
  if (disk.handle < 0) return "";
  if (cached != lba + 1) {
    if (!platDiskRead(disk.handle, lba * 512, sector, 1, &err)) return "";
    cached = lba + 1;
  }
  return std::string(reinterpret_cast<char *>(sector) + (e.index % 16) * 32, 11);
}
