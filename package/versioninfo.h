// A program's version resource (VS_VERSIONINFO) as a tree of blocks, read
// and written byte-exact, so that the package builder can give the runner
// at the front of a package the version of the release it installs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct VersionBlock {
  std::u16string key;
  uint16_t type;      // 1: the value is text, 0: binary
  std::string value;  // raw bytes (text: UTF-16LE with its terminator)
  std::vector<VersionBlock> children;
};

// 1 when `data` holds a whole VS_VERSIONINFO tree.
int versionParse(const uint8_t *data, size_t length, VersionBlock *root);
std::string versionWrite(const VersionBlock &root);

// Sets a string of every string table (FileVersion, ProductVersion,
// OriginalFilename, ...); 0 when the tree holds no such string.
int versionSetString(VersionBlock *root, const char *key, const std::string &value);
// The numeric file and product versions of the fixed part.
int versionSetNumbers(VersionBlock *root, const uint16_t numbers[4]);
// A version text as four numbers: up to four parts split by dots, each
// decimal digits (at most 65535) or one letter (A or a is 1, Z is 26), so
// "B.02.03" is 2.2.3.0. 0 when the text has no such form.
int versionNumbersOf(const std::string &text, uint16_t numbers[4]);
