// A ZIP archive's central directory as the package's programs read it: the
// runner to know the room the expanded release takes in TEMP, the builder
// to refuse entries the updater cannot install. The archive is read through
// a callback, so that it may lie inside a package file or stand alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct ZipEntry {
  std::string name;      // as stored, '/' between parts, a folder ends with '/'
  uint64_t expanded;     // uncompressed size
  bool encrypted;        // general-purpose flag bit 0
  bool link;             // a symbolic link (Unix mode bits in the external attributes)
};

// 1 when all `length` bytes at `offset` came.
typedef int (*ZipReadAt)(void *context, uint64_t offset, void *buffer, size_t length);
// The entries of the archive of `size` bytes; 0 when no sound central
// directory is found (no archive, a cut one, a multi-part one).
int zipListing(uint64_t size, ZipReadAt readAt, void *context, std::vector<ZipEntry> *entries);

// The room in bytes that files of these sizes and `folders` folders take
// on a file system of blocks up to 4096 bytes: every file and folder a
// whole number of blocks, the smallest being one.
uint64_t roomForFiles(const std::vector<uint64_t> &sizes, uint64_t folders);
// The room the archive's entries take once expanded.
uint64_t roomForExpanded(const std::vector<ZipEntry> &entries);
