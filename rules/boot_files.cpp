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
  const char *const wanted[4] = {BOOT_FILES[0], BOOT_FILES[1], nullptr, BOOT_FILES[2]};
  for (int slot = 0; slot < 4; slot++) {
    if (!wanted[slot] && kinds[slot] != ROOT_LABEL) return "the label";
    if (wanted[slot] && (kinds[slot] != ROOT_FILE || strcasecmp(names[slot].c_str(), wanted[slot]) != 0))
      return wanted[slot];
  }
  return "";
}
