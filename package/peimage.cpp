// Reading the PE headers, the certificate table's place and one resource
// (see peimage.h). Every offset is checked against the bytes given before
// it is followed.
#include "peimage.h"

#include <cstring>

static uint16_t u16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
static uint32_t u32(const uint8_t *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }

// The optional header's place, its directory array and entry count.
struct Headers {
  size_t optional, directories, sections;
  uint32_t directoryCount, sectionCount;
};

static int readHeaders(const uint8_t *p, size_t n, Headers *h) {
  if (n < 64 || p[0] != 'M' || p[1] != 'Z') return 0;
  uint32_t pe = u32(p + 0x3C);
  if (pe > n || n - pe < 24 || memcmp(p + pe, "PE\0\0", 4) != 0) return 0;
  h->sectionCount = u16(p + pe + 6);
  uint16_t optionalSize = u16(p + pe + 20);
  h->optional = pe + 24;
  if (n - h->optional < optionalSize || optionalSize < 2) return 0;
  uint16_t magic = u16(p + h->optional);
  size_t countAt = magic == 0x20b ? 108 : magic == 0x10b ? 92 : 0;
  if (!countAt || optionalSize < countAt + 4) return 0;
  h->directoryCount = u32(p + h->optional + countAt);
  h->directories = h->optional + countAt + 4;
  if ((optionalSize - countAt - 4) / 8 < h->directoryCount) return 0;
  h->sections = h->optional + optionalSize;
  if ((n - h->sections) / 40 < h->sectionCount) h->sectionCount = 0;  // sections unreadable from here
  return 1;
}

int peReadLayout(const uint8_t *head, size_t headLength, PeLayout *layout) {
  Headers h;
  if (!readHeaders(head, headLength, &h) || h.directoryCount <= 4) return 0;
  layout->checksumAt = (uint32_t)(h.optional + 64);
  layout->directoryAt = (uint32_t)(h.directories + 4 * 8);
  layout->tableOffset = u32(head + layout->directoryAt);
  layout->tableSize = u32(head + layout->directoryAt + 4);
  return 1;
}

// A relative virtual address as a file offset, through the section table.
static int fileOffsetOf(const uint8_t *p, const Headers &h, uint32_t rva, size_t *offset) {
  for (uint32_t i = 0; i < h.sectionCount; i++) {
    const uint8_t *s = p + h.sections + 40 * i;
    uint32_t size = u32(s + 8) > u32(s + 16) ? u32(s + 8) : u32(s + 16), va = u32(s + 12);
    if (rva >= va && rva - va < size) {
      *offset = (size_t)u32(s + 20) + (rva - va);
      return 1;
    }
  }
  return 0;
}

// The first entry of a resource directory, or the one with the given id;
// its target's offset within the section and whether it is a directory.
static int directoryEntry(const uint8_t *section, size_t sectionLength, size_t at, int id, uint32_t *target,
                          bool *isDirectory) {
  if (at > sectionLength || sectionLength - at < 16) return 0;
  uint32_t count = (uint32_t)u16(section + at + 12) + u16(section + at + 14);
  for (uint32_t i = 0; i < count; i++) {
    size_t e = at + 16 + 8 * (size_t)i;
    if (e > sectionLength - 8) return 0;
    uint32_t name = u32(section + e), data = u32(section + e + 4);
    if (id >= 0 && ((name & 0x80000000u) || name != (uint32_t)id)) continue;
    *target = data & 0x7FFFFFFFu;
    *isDirectory = (data & 0x80000000u) != 0;
    return 1;
  }
  return 0;
}

int peFindResource(const uint8_t *image, size_t length, uint16_t type, size_t *offset, size_t *size,
                   size_t *sizeFieldAt) {
  Headers h;
  if (!readHeaders(image, length, &h) || h.directoryCount <= 2) return 0;
  uint32_t rva = u32(image + h.directories + 2 * 8), sectionSize = u32(image + h.directories + 2 * 8 + 4);
  size_t start;
  if (!rva || !fileOffsetOf(image, h, rva, &start) || start > length) return 0;
  size_t sectionLength = length - start < sectionSize ? length - start : sectionSize;
  const uint8_t *section = image + start;
  uint32_t at = 0;
  bool isDirectory = true;
  // Type, then name, then language: the first of each below the type.
  for (int level = 0; level < 3; level++) {
    if (!isDirectory || !directoryEntry(section, sectionLength, at, level == 0 ? type : -1, &at, &isDirectory)) return 0;
  }
  if (isDirectory || at > sectionLength || sectionLength - at < 16) return 0;
  size_t dataAt;
  if (!fileOffsetOf(image, h, u32(section + at), &dataAt)) return 0;
  uint32_t dataSize = u32(section + at + 4);
  if (dataAt > length || length - dataAt < dataSize) return 0;
  *offset = dataAt;
  *size = dataSize;
  *sizeFieldAt = start + at + 4;
  return 1;
}
