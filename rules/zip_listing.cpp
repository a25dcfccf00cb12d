// The reading of a ZIP central directory (with the ZIP64 sizes and end
// record) and the room rule for files in TEMP, shared by the runner's room
// check and the package builder's, so that both count alike.
#include "zip_listing.h"

#include <cstring>

static uint16_t get16(const uint8_t *p) { return (uint16_t)(p[0] | (p[1] << 8)); }
static uint32_t get32(const uint8_t *p) { return (uint32_t)get16(p) | ((uint32_t)get16(p + 2) << 16); }
static uint64_t get64(const uint8_t *p) { return (uint64_t)get32(p) | ((uint64_t)get32(p + 4) << 32); }

// The end record: within the last 22 + 65535 bytes, the last signature whose
// comment length reaches exactly to the archive's end.
static bool findEnd(uint64_t size, ZipReadAt readAt, void *context, uint64_t *at, std::vector<uint8_t> *tail) {
  uint64_t span = size < 22 + 65535 ? size : 22 + 65535;
  tail->resize((size_t)span);
  if (span < 22 || !readAt(context, size - span, tail->data(), (size_t)span)) return false;
  for (size_t i = (size_t)span - 22 + 1; i-- > 0;) {
    const uint8_t *p = tail->data() + i;
    if (get32(p) == 0x06054b50 && i + 22 + get16(p + 20) == span) {
      *at = size - span + i;
      tail->erase(tail->begin(), tail->begin() + (long)i);
      return true;
    }
  }
  return false;
}

// The ZIP64 sizes that stand in the extra field for fields set to all ones.
static void zip64Sizes(const uint8_t *extra, size_t length, bool wantExpanded, uint64_t *expanded) {
  for (size_t at = 0; at + 4 <= length;) {
    uint16_t id = get16(extra + at), n = get16(extra + at + 2);
    if (at + 4 + n > length) return;
    if (id == 0x0001 && wantExpanded && n >= 8) *expanded = get64(extra + at + 4);
    at += 4 + (size_t)n;
  }
}

int zipListing(uint64_t size, ZipReadAt readAt, void *context, std::vector<ZipEntry> *entries) {
  entries->clear();
  uint64_t endAt;
  std::vector<uint8_t> end;
  if (!findEnd(size, readAt, context, &endAt, &end)) return 0;
  uint64_t count = get16(&end[10]), dirSize = get32(&end[12]), dirAt = get32(&end[16]);
  if (get16(&end[4]) != 0 || get16(&end[6]) != 0) return 0;  // parts of a multi-part archive
  if ((count == 0xFFFF || dirSize == 0xFFFFFFFFu || dirAt == 0xFFFFFFFFu) && endAt >= 20) {
    uint8_t locator[20], record[56];
    if (!readAt(context, endAt - 20, locator, 20) || get32(locator) != 0x07064b50) return 0;
    uint64_t recordAt = get64(locator + 8);
    if (recordAt > size - 56 || !readAt(context, recordAt, record, 56) || get32(record) != 0x06064b50) return 0;
    count = get64(record + 32);
    dirSize = get64(record + 40);
    dirAt = get64(record + 48);
  }
  // Data before the archive (a self-extracting front) moves every offset.
  if (dirAt + dirSize > endAt || dirSize > 0x7FFFFFFF) return 0;
  uint64_t shift = endAt - (dirAt + dirSize);
  std::vector<uint8_t> dir((size_t)dirSize);
  if (dirSize && !readAt(context, dirAt + shift, dir.data(), (size_t)dirSize)) return 0;
  size_t at = 0;
  for (uint64_t k = 0; k < count; k++) {
    if (at + 46 > dir.size() || get32(&dir[at]) != 0x02014b50) return 0;
    const uint8_t *h = &dir[at];
    size_t nameLength = get16(h + 28), extraLength = get16(h + 30), commentLength = get16(h + 32);
    if (at + 46 + nameLength + extraLength + commentLength > dir.size()) return 0;
    ZipEntry e;
    e.name.assign(reinterpret_cast<const char *>(h + 46), nameLength);
    e.expanded = get32(h + 24);
    if (e.expanded == 0xFFFFFFFFu) zip64Sizes(h + 46 + nameLength, extraLength, true, &e.expanded);
    e.encrypted = (get16(h + 8) & 1) != 0;
    uint32_t mode = get32(h + 38) >> 16;
    e.link = (h[5] == 3 || h[5] == 19) && (mode & 0170000) == 0120000;  // made on Unix or OS X
    entries->push_back(e);
    at += 46 + nameLength + extraLength + commentLength;
  }
  return 1;
}

uint64_t roomForFiles(const std::vector<uint64_t> &sizes, uint64_t folders) {
  const uint64_t BLOCK = 4096;
  uint64_t room = folders * BLOCK;
  for (uint64_t s : sizes) room += s ? (s + BLOCK - 1) / BLOCK * BLOCK : BLOCK;
  return room;
}

uint64_t roomForExpanded(const std::vector<ZipEntry> &entries) {
  std::vector<uint64_t> sizes;
  uint64_t folders = 1;  // the folder the archive is expanded into
  for (const ZipEntry &e : entries) {
    if (!e.name.empty() && e.name.back() == '/') folders++;
    else sizes.push_back(e.expanded);
  }
  return roomForFiles(sizes, folders);
}
