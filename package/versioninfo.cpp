// VS_VERSIONINFO read and written as a tree (see versioninfo.h). Each block:
// its length, its value's length, its type, its key (UTF-16, terminated),
// zero bytes to a 4-byte boundary, the value, zero bytes to a 4-byte
// boundary, then its children; a text value's length counts UTF-16 units.
#include "versioninfo.h"

#include <cstdlib>
#include <cstring>

// Reads a little-endian 16-bit value; every caller has first checked that both bytes lie before
// its limit.
static uint16_t u16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
// Rounds up to a multiple of 4: 13 becomes 16, and 16 stays 16.
static size_t aligned(size_t n) { return (n + 3) & ~(size_t)3; }

// Parses the block at `at`, which must fit before `limit`, then its children recursively within
// the block's own end, and sets *next to that end rounded up to 4 bytes; any overrun returns 0.
static int parseBlock(const uint8_t *base, size_t at, size_t limit, VersionBlock *b, size_t *next) {
  if (limit < at || limit - at < 6) return 0;
  size_t length = u16(base + at), valueLength = u16(base + at + 2);
  b->type = u16(base + at + 4);
  if (length < 6 || length > limit - at) return 0;
  size_t end = at + length, p = at + 6;
  b->key.clear();
  for (;; p += 2) {
    // A key with no terminator before the block's end rejects the block.
    if (p + 2 > end) return 0;
    char16_t c = (char16_t)u16(base + p);
    if (!c) break;
    b->key += c;
  }
  p = aligned(p + 2);
  // A text value's length counts UTF-16 units, so a valueLength of 5 means 10 bytes.
  size_t valueBytes = b->type == 1 ? 2 * valueLength : valueLength;
  if (p > end || end - p < valueBytes) return 0;
  b->value.assign(reinterpret_cast<const char *>(base + p), valueBytes);
  p = aligned(p + valueBytes);
  b->children.clear();
  while (p < end) {
    VersionBlock child;
    if (!parseBlock(base, p, end, &child, &p)) return 0;
    b->children.push_back(child);
  }
  *next = aligned(end);
  return 1;
}

int versionParse(const uint8_t *data, size_t length, VersionBlock *root) {
  size_t next;
  // Bytes after the root block are not looked at.
  return parseBlock(data, 0, length, root, &next) && root->key == u"VS_VERSION_INFO";
}

static void put16(std::string *out, size_t at, uint16_t v) {
  (*out)[at] = (char)(v & 0xFF);
  (*out)[at + 1] = (char)(v >> 8);
}

// The header is written as zeros and filled in after the key, value and children, so its length
// covers the whole subtree; padding goes only before each child, never after the last.
static void writeBlock(const VersionBlock &b, std::string *out) {
  size_t start = out->size();
  out->append(6, '\0');
  for (char16_t c : b.key) out->append({(char)(c & 0xFF), (char)(c >> 8)});
  out->append(2, '\0');
  out->resize(aligned(out->size()), '\0');
  *out += b.value;
  for (const VersionBlock &child : b.children) {
    out->resize(aligned(out->size()), '\0');
    writeBlock(child, out);
  }
  put16(out, start, (uint16_t)(out->size() - start));
  // A text value of "A" with its terminator is 4 bytes and so is written as 2 units.
  put16(out, start + 2, (uint16_t)(b.type == 1 ? b.value.size() / 2 : b.value.size()));
  put16(out, start + 4, b.type);
}

std::string versionWrite(const VersionBlock &root) {
  std::string out;
  writeBlock(root, &out);
  return out;
}

int versionSetString(VersionBlock *root, const char *key, const std::string &value) {
  // Each byte of `key` is widened to one UTF-16 unit.
  std::u16string wanted(key, key + strlen(key));
  std::string text;
  for (unsigned char c : value) text.append({(char)c, '\0'});  // the versions and names written here are ASCII
  text.append(2, '\0');
  int found = 0;
  // Every matching string in every string table under StringFileInfo is overwritten, not only the
  // first.
  for (VersionBlock &info : root->children) {
    if (info.key != u"StringFileInfo") continue;
    for (VersionBlock &table : info.children)
      for (VersionBlock &s : table.children)
        if (s.key == wanted) {
          s.type = 1;
          s.value = text;
          found = 1;
        }
  }
  return found;
}

int versionSetNumbers(VersionBlock *root, const uint16_t numbers[4]) {
  // VS_FIXEDFILEINFO: signature 0xFEEF04BD, then the file version (most
  // significant double word first) at 8, the product version at 16.
  if (root->value.size() < 52 || memcmp(root->value.data(), "\xBD\x04\xEF\xFE", 4) != 0) return 0;
  uint32_t ms = (uint32_t)numbers[0] << 16 | numbers[1], ls = (uint32_t)numbers[2] << 16 | numbers[3];
  // Both versions get the same numbers, each double word stored low byte first.
  for (size_t at : {8, 16}) {
    for (int i = 0; i < 4; i++) {
      root->value[at + i] = (char)(ms >> (8 * i));
      root->value[at + 4 + i] = (char)(ls >> (8 * i));
    }
  }
  return 1;
}

int versionNumbersOf(const std::string &text, uint16_t numbers[4]) {
  for (int i = 0; i < 4; i++) numbers[i] = 0;
  int part = 0;
  // Running to size inclusive makes a trailing dot give an empty last part, which fails; size + 1
  // ends the loop.
  for (size_t from = 0; from <= text.size(); part++) {
    size_t dot = text.find('.', from);
    std::string p = text.substr(from, dot == std::string::npos ? std::string::npos : dot - from);
    from = dot == std::string::npos ? text.size() + 1 : dot + 1;
    // A fifth part, or an empty part as in "1..2", rejects the text.
    if (part == 4 || p.empty()) return 0;
    if (p.size() == 1 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'))) {
      numbers[part] = (uint16_t)((p[0] | 0x20) - 'a' + 1);
    } else {
      // Five digits at most keeps strtoul in range; 99999 then fails the 65535 check.
      if (p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return 0;
      unsigned long v = strtoul(p.c_str(), nullptr, 10);
      if (v > 65535) return 0;
      numbers[part] = (uint16_t)v;
    }
  }
  return 1;
}
