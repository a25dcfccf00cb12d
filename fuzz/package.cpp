// Fuzz target: the package reader as the runner uses it: the trailer, the
// check of the front part, then member after member its header, name and
// data with the data's CRC, until the last member or the first refusal.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "container.h"

static int readMember(FILE *file, const MemberHeader &header) {
  static uint8_t buffer[20480];
  uint32_t left = header.dataSize, crc = 0xFFFFFFFFu;
  while (left > 0) {
    size_t want = left < sizeof buffer ? left : sizeof buffer;
    if (fread(buffer, 1, want, file) != want) return 0;
    crc = crc32Update(want, crc, buffer);
    left -= (uint32_t)want;
  }
  return (crc ^ 0xFFFFFFFFu) == header.dataCrc;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  FILE *file = fmemopen(const_cast<uint8_t *>(data), size, "rb");
  if (!file) abort();
  PackageTrailer trailer;
  MemberHeader header;
  if (readTrailer(file, &trailer, false) && checkStub(file, trailer, false)) {
    while (readMemberHeader(file, &header) && headerIsConsistent(header) &&
           (header.type == 'T' || header.type == 'I') && memberNameIsPlain(header)) {
      if (strnlen(header.name, sizeof header.name) > 12) __builtin_trap();  // a plain name fits 12
      if (!readMember(file, header) || header.type == 'I') break;
    }
  }
  fclose(file);
  return 0;
}
