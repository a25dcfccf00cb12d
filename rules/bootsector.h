// The on-disk rules of the utility partition's MBR entry and boot sector,
// shared by the library's mount and the read-only readers above the library
// (the updater's check and the kalu tool), so that all of them take the
// same partition: which entry types count, and which signed boot sectors a
// mount can work with. Pure functions over bytes; no state.
#pragma once

#include <cstdint>

// Little-endian helpers over byte arrays.
inline uint16_t le16(const uint8_t *p) { return (uint16_t)(p[0] | (p[1] << 8)); }
inline uint32_t le32(const uint8_t *p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

// What a mount can hold: the FAT copy it loads is at most 128 sectors, and
// the root directory at most 512 entries. A volume past either is refused
// at the mount ("Partition too big", "Too many entries on root directory").
enum { MOUNT_FAT_SECTORS_MAX = 128, MOUNT_ROOT_ENTRIES_MAX = 512 };

// The partition types of a utility partition.
inline bool utilityType(uint8_t type) { return type == 0x12 || type == 0xA0 || type == 0x84; }

// The boot sector's own count of sectors (the 16-bit field, else the 32-bit one).
inline uint32_t bootTotalSectors(const uint8_t *boot) { return le16(boot + 19) ? le16(boot + 19) : le32(boot + 32); }

// Data clusters as the boot sector counts them: what its own total leaves
// after the reserved sectors, the FAT copies and the root, in whole
// clusters; none when its areas exceed that total (or a field would divide
// by zero). Every reader takes the FAT type from this count.
inline uint32_t bootClusterCount(const uint8_t *boot) {
  uint32_t perSec = le16(boot + 11), perClus = boot[13];
  if (perSec == 0 || perClus == 0) return 0;
  uint64_t meta = (uint64_t)le16(boot + 17) * 32 / perSec + (uint64_t)boot[16] * le16(boot + 22) + le16(boot + 14);
  uint64_t total = bootTotalSectors(boot);
  return total > meta ? (uint32_t)((total - meta) / perClus) : 0;
}

// FAT12 up to 4084 clusters, FAT16 from 4086. Makers disagree on a count of
// exactly 4085 (FAT12 by some, FAT16 by others) and on 65525 or more (no
// FAT16 by the count, though the 16-bit FAT field says so); such volumes
// are refused rather than guessed, since a wrong guess writes entries of
// the wrong width over the other tools' FAT.
enum { FAT12_LAST_COUNT = 4084, DISPUTED_COUNT = 4085, FAT16_END_COUNT = 65525 };
inline bool bootFat12(const uint8_t *boot) { return bootClusterCount(boot) <= FAT12_LAST_COUNT; }

// Why the library cannot work with a signed boot sector on a partition
// entry of `size` sectors; null when it can. Sectors of 512 bytes (every
// position the library computes takes 512, so any other size would put
// FATs, root and data on wrong sectors), a 16-bit sectors-per-FAT count (0
// there is FAT32, whose FAT and root lie elsewhere), clusters of 1, 2, 4,
// ... 128 sectors (the size of the zero buffer), at least one reserved
// sector (else FAT1 lies over the boot sector and the first FAT write
// destroys it), a root of whole sectors of entries (other tools refuse any
// other), a cluster count whose FAT type every maker agrees on, and FAT and
// root areas within the file system, which ends at the smaller of its own
// total and its entry. The signature is checked apart.
inline const char *bootSectorProblem(const uint8_t *boot, uint32_t size) {
  uint32_t perClus = boot[13], entries = le16(boot + 17);
  if (le16(boot + 11) != 512) return "sectors are not of 512 bytes";
  if (le16(boot + 22) == 0) return "no 16-bit sectors-per-FAT count (FAT32)";
  if (perClus == 0 || (perClus & (perClus - 1)) != 0) return "sectors per cluster not 1, 2, 4, ... 128";
  if (boot[16] == 0) return "no FAT";
  if (le16(boot + 14) == 0) return "no reserved sector (the FAT would lie over the boot sector)";
  if (entries == 0) return "a root directory of 0 entries";
  if (entries % 16 != 0) return "a root directory that does not fill whole sectors";
  uint32_t total = bootTotalSectors(boot);
  uint32_t sectors = total != 0 && total < size ? total : size;
  uint64_t meta = (uint64_t)le16(boot + 14) + (uint64_t)boot[16] * le16(boot + 22) + entries / 16;
  if (meta > sectors) return "FAT or root directory past the end of the file system";
  uint32_t clusters = bootClusterCount(boot);
  if (clusters == DISPUTED_COUNT) return "4085 clusters: FAT12 to some tools, FAT16 to others";
  if (clusters >= FAT16_END_COUNT) return "65525 clusters or more: too many for FAT16 to other tools";
  return nullptr;
}

inline bool bootSectorUsable(const uint8_t *boot, uint32_t size) { return bootSectorProblem(boot, size) == nullptr; }

// The first cluster number past the usable volume of a usable boot sector on
// an entry of `size` sectors: the data area of the file system (which ends
// at the smaller of its own total and its entry) in whole clusters, no
// further than its FAT can number nor up to the end-of-chain values.
inline uint32_t bootClusterLimit(const uint8_t *boot, uint32_t size) {
  uint32_t reserved = le16(boot + 14), perFat = le16(boot + 22), fats = boot[16], spc = boot[13];
  uint32_t total = bootTotalSectors(boot);
  uint32_t sectors = total != 0 && total < size ? total : size;
  uint32_t limit = (sectors - perFat * fats - le16(boot + 17) / 16u - reserved) / spc + 2;
  bool fat12 = bootFat12(boot);
  uint32_t fatEntries = fat12 ? perFat * 4096u / 12u : perFat * 256u;
  uint32_t ceiling = fat12 ? 0xFF7u : 0xFFF7u;
  if (limit > fatEntries) limit = fatEntries;
  return limit > ceiling ? ceiling : limit;
}

// Entry c of a FAT image of 12- or 16-bit entries (the caller keeps c
// within the image).
inline uint16_t fatEntryAt(const uint8_t *fat, bool fat12, uint32_t c) {
  if (!fat12) return le16(fat + 2u * c);
  uint32_t o = c / 2 * 3;
  return c & 1 ? (uint16_t)(le16(fat + o + 1) >> 4) : (uint16_t)(le16(fat + o) & 0xFFF);
}
