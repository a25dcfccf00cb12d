// Removal of a local file that a listing has just shown as a writable file
// under its exact name: one unlink, the fewest calls the host allows. What
// that one call cannot do (the folder refuses the change, the name is gone
// or is now a folder) goes the whole way through platDeleteFile.
#include <unistd.h>

#include "plat.h"

int platDeleteListedFile(const char *path) { return unlink(path) == 0 || platDeleteFile(path); }
