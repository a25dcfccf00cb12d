// The utility partition as its MBR entry and boot sector state it, for the
// programs above the library (the updater and kalu) that need what the
// library's exports do not tell. Read-only, through the platform layer.
#pragma once

#include <cstdint>
#include <string>

struct UtilityLayout {
  int drive = -1;            // the first fixed drive, the one the library searches
  std::string path;          // the image or device of that drive
  int entry = -1;            // MBR slot of the utility partition, -1 when none
  int type = 0;              // its partition type
  uint32_t start = 0, sectors = 0;
  int fatBits = 0;           // 12 or 16, by the library's count of clusters
  uint32_t bytesPerSector = 0, sectorsPerCluster = 0, reserved = 0, fats = 0, sectorsPerFat = 0;
  uint32_t totalSectors = 0; // as the boot sector states it (0 when it states none)
  uint32_t rootEntries = 0;  // as the boot sector states it
  uint32_t rootSlots = 0;    // the root entries the library loads: whole sectors, at most 512
  uint32_t clusterBytes = 0;
  uint32_t clusterLimit = 0; // the first cluster number past the usable volume, as the library takes it
  uint32_t sectorsPerTrack = 0, heads = 0;
  bool marker = false;       // "Velmar" at offset 495 of the boot sector
  // When no entry is found: the first entry of a utility type whose boot
  // sector was refused, and why (empty when none was); whether the MBR is a
  // GPT disk's protective one (an entry of type 0xEE).
  int refusedEntry = -1, refusedType = 0;
  std::string refusedWhy;
  bool gpt = false;
  int handle = -1;           // the disk, left open for further reads when the caller asked
};

enum {
  LAYOUT_FOUND = 0,
  LAYOUT_NO_PARTITION,  // no utility entry whose boot sector the library would mount
  LAYOUT_NO_DRIVE,      // no fixed drive
  LAYOUT_OPEN_FAILED,   // *err says why
  LAYOUT_MBR_FAILED     // *err says why
};
// Finds the first fixed drive and on it the entry the library mounts: the
// first MBR entry of type 0x12, 0xA0 or 0x84 whose boot sector is signed and
// usable by the library's rule. Fills *layout as far as it gets (drive and
// path whenever a drive is found). One of the LAYOUT_ codes; a boot sector
// that cannot be read ends the search with LAYOUT_NO_PARTITION. With
// keepOpen, the disk stays open in layout->handle (for the reads below and
// the caller's own), else it is closed.
int readUtilityLayout(UtilityLayout *layout, int *err, bool keepOpen = false);
// The FAT's own count of free clusters: the entries 0 of FAT1 on the disk
// from cluster 2 up to the layout's cluster limit, read through the layout's
// open handle when it has one. False (and *err) when FAT1 cannot be read.
bool readFreeClusters(const UtilityLayout &layout, uint32_t *freeClusters, int *err);
