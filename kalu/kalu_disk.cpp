// What the exports cannot tell: which drive the library searches, which MBR
// entry holds the utility partition, its FAT type, cluster size and layout,
// all from the shared read-only reading of the MBR and the boot sector. The
// partition's contents are reached only through the exports.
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
