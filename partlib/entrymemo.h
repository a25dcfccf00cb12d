// This process's memo of the one directory it last made entries in
// (entrymemo.cpp): its names and its free places, so that a run of new
// entries in one folder costs no rescan of the folder per entry.
#pragma once

#include <cstdint>

// A new entry `name` (stored form) made from the memo: in the root image, or
// in the directory whose first sector the window is on (as createEntryIn
// leaves it), the window then on the entry's sector. The entry's index, or
// -1 when the memo cannot answer (no memo of the folder and none could be
// made, the name is there already, or the folder has no free place left
// without growing): the caller then makes the entry by a full scan.
int memoCreateRootEntry(const uint8_t *name, uint8_t attr);
int memoCreateSubdirEntry(const uint8_t *name, uint8_t attr);

// The memo holds only while every change since it was made is one it saw.
// Every export runs between these two calls, under the lock: a call of
// another process since this one's last leaves the memo behind; a call of
// this process keeps it only when its body said, by entryMemoKept, that it
// changes no directory but through the memo (open, read, write, close and
// the searches).
void entryMemoCallStarts(void);
void entryMemoCallEnds(void);
void entryMemoKept(void);
// Forgets the memo: an entry made or changed past it, or a detach.
void entryMemoDrop(void);
