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

// The partition types of a utility partition.
inline bool utilityType(uint8_t type) { return type == 0x12 || type == 0xA0 || type == 0x84; }

// The boot sector's own count of sectors (the 16-bit field, else the 32-bit one).
inline uint32_t bootTotalSectors(const uint8_t *boot) { return le16(boot + 19) ? le16(boot + 19) : le32(boot + 32); }

// A boot sector the library can work with on a partition entry of `size`
// sectors: sectors of 512 bytes (every position the library computes takes
// 512, so any other size would put FATs, root and data on wrong sectors), a
// 16-bit sectors-per-FAT count (0 there is FAT32, whose FAT and root lie
// elsewhere), clusters of 1, 2, 4, ... 128 sectors (the size of the zero
// buffer), and FAT and root areas within the file system, which ends at the
// smaller of its own total and its entry. The signature is checked apart.
inline bool bootSectorUsable(const uint8_t *boot, uint32_t size) {
  uint32_t perClus = boot[13];
  if (le16(boot + 11) != 512 || le16(boot + 22) == 0) return false;
  if (perClus == 0 || (perClus & (perClus - 1)) != 0 || boot[16] == 0) return false;
  uint32_t total = bootTotalSectors(boot);
  uint32_t sectors = total != 0 && total < size ? total : size;
  uint64_t meta = (uint64_t)le16(boot + 14) + (uint64_t)boot[16] * le16(boot + 22) + le16(boot + 17) / 16;
  return meta <= sectors;
}
