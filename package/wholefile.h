// Whole files and packages held in memory, for the package builder's
// commands (mkpackage.cpp, membersign.cpp): a file read or written in one
// piece, and the reader that lets the container code walk bytes in memory.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

// 1 when all of `path` was read into *data.
static inline bool readAll(const std::string &path, std::string *data) {
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return false;
  char buf[65536];
  size_t n;
  data->clear();
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) data->append(buf, n);
  bool ok = !ferror(f);
  fclose(f);
  return ok;
}

// 1 when all of `data` was written to `path` and the file closed.
static inline bool writeAll(const std::string &path, const std::string &data) {
  FILE *f = fopen(path.c_str(), "wb");
  bool written = f && fwrite(data.data(), 1, data.size(), f) == data.size();
  if (f && fclose(f) != 0) written = false;
  return written;
}

// A PackageReadAt over a std::string (the context): 1 when all `length`
// bytes at `offset` are there.
static inline int readMemoryAt(void *context, uint64_t offset, void *buffer, size_t length) {
  const std::string *bytes = static_cast<const std::string *>(context);
  if (offset > bytes->size() || bytes->size() - offset < length) return 0;
  memcpy(buffer, bytes->data() + offset, length);
  return 1;
}
