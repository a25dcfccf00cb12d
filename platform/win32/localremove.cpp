// Removal of a local file that a listing has just shown as a writable file:
// on Win32 one DeleteFileA is already the fewest calls, so the ordinary
// deletion serves.
#include "plat.h"

int platDeleteListedFile(const char *path) { return platDeleteFile(path); }
