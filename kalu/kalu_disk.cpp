// What the exports cannot tell: which drive the library searches, which MBR
// entry holds the utility partition, its FAT type, cluster size and layout,
// all from the shared read-only reading of the MBR and the boot sector, and
// the name bytes of a directory entry as they stand on the disk. The
// partition's contents are changed only through the exports.
#include <cstring>

#include "kalu.h"
#include "plat.h"

UtilityLayout disk;

static std::string errorText(int err) {
  char text[256];
  platErrorText(err, text, sizeof text);
  return std::string(text, strcspn(text, "\n"));
}

int readDiskLayout(void) {
  int err = 0;
  switch (readUtilityLayout(&disk, &err)) {
    case LAYOUT_NO_DRIVE:
      return fail(KX_NO_DISK, "drive", "no fixed disk found (give -d IMAGE or set KALU_PHYSICALDRIVE0)");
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

uint32_t clusterBytes(void) { return disk.entry >= 0 ? disk.clusterBytes : 512; }

bool diskReadOnly(void) { return !disk.path.empty() && !platIsFolder(disk.path.c_str()) && platIsReadOnly(disk.path.c_str()); }

// The text name the extended search gives stops at the first blank and puts
// a dot after the eighth character: right for the names the library makes,
// not for a label or for a name another system wrote. The eleven bytes are
// read from the entry's sector as they stand; one sector is kept, since the
// entries of a listing come in sector order.
std::string entryNameBytes(const Entry &e) {
  static int handle = -1;
  static uint64_t cached = 0;
  static unsigned char sector[512];
  if (disk.entry < 0 || (e.inRoot && e.index >= disk.rootSlots) || (!e.inRoot && e.index >= 16)) return "";
  uint64_t lba = e.inRoot ? (uint64_t)disk.start + disk.reserved + (uint64_t)disk.fats * disk.sectorsPerFat + e.index / 16
                          : e.sector;
  int err = 0;
  if (handle < 0 && (handle = platDiskOpen(disk.drive, &err)) < 0) return "";
  if (cached != lba + 1) {
    if (!platDiskRead(handle, lba * 512, sector, 1, &err)) return "";
    cached = lba + 1;
  }
  return std::string(reinterpret_cast<char *>(sector) + (e.index % 16) * 32, 11);
}
