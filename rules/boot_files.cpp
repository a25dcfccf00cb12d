// The boot-file rule shared by the updater's check before it asks, kalu's
// reset and info, and the package builder's check of a release's top level.
#include "boot_files.h"

#include <strings.h>

const char USUAL_LABEL[] = "KALUUTIL";

static const char *const BOOT_FILES[3] = {"IO.SYS", "MSDOS.SYS", "QVSTART.SYS"};

bool isBootFileName(const std::string &name) {
  for (const char *b : BOOT_FILES)
    if (strcasecmp(name.c_str(), b) == 0) return true;
  return false;
}

std::string bootEntryOutOfPlace(const std::string names[4], const RootKind kinds[4]) {
  const int slot[3] = {0, 1, 3};
  for (int k = 0; k < 3; k++)
    if (kinds[slot[k]] != ROOT_FILE || strcasecmp(names[slot[k]].c_str(), BOOT_FILES[k]) != 0) return BOOT_FILES[k];
  return kinds[2] == ROOT_LABEL ? "" : "the label";
}
