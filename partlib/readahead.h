// Read-ahead for files open for reading (readahead.cpp).
#pragma once

#include <cstdint>

struct FileSlot;

// Reads the run of `n` sectors from `first` that the file of `slot` needs
// at its position, as readSectors does (sectors moved from the first on),
// taking it from the read-ahead buffer when that holds it.
uint32_t readFileSectors(const FileSlot &slot, uint32_t first, uint32_t n, void *out);
// Forgets the buffer (at detach).
void readAheadDrop(void);
