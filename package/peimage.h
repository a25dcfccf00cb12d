// The few parts of a Win32 program file (PE) that the package needs: the
// header fields that Authenticode signing rewrites, where the certificate
// table lies, and a resource found by its type. Read from bytes in memory;
// a file that is no PE, or whose headers do not hold together, is simply
// not one.
#pragma once

#include <cstddef>
#include <cstdint>

struct PeLayout {
  uint32_t checksumAt;   // file offset of the optional header's CheckSum (4 bytes)
  uint32_t directoryAt;  // file offset of the certificate table's directory entry (8 bytes)
  uint32_t tableOffset;  // the certificate table: file offset and size, 0 and 0 when unsigned
  uint32_t tableSize;
};

// 1 when `head` (the file's first bytes) begins a PE image whose headers lie
// within it; *layout filled. 0 otherwise.
int peReadLayout(const uint8_t *head, size_t headLength, PeLayout *layout);

// The first resource of a type (16 version, 24 manifest) in a whole image:
// 1 and the file offset and size of its data, and the file offset of the
// size field of its data entry (so that a writer can shrink it); 0 when the
// image has none or its resource section does not hold together.
int peFindResource(const uint8_t *image, size_t length, uint16_t type, size_t *offset, size_t *size,
                   size_t *sizeFieldAt);
