// This process's copies of subdirectory sectors (dircache.cpp) and the
// sector layer's entries into them.
#pragma once

#include <cstdint>

// A subdirectory sector, from this process's copy when it still matches the
// disk, else from the disk (with the rest of its cluster, in one transfer),
// with the entries of files open for writing whose entry is not on disk yet
// shown in their places: nonzero on success, as readSector.
int dirSectorRead(uint32_t sector, void *buffer);
// Called by the sector layer after every write of `count` sectors from
// `first`, of which `written` reached the disk: counts the change in the
// shared block and keeps this process's copies equal to the disk.
void dirCacheWritten(uint32_t first, uint32_t count, uint32_t written, const void *buffer);
// Forgets every copy (at detach: the next block may be another disk's).
void dirCacheDrop(void);

