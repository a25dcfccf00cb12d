// The boot files of the utility partition's root: the names no release may
// take at the top of the partition, and the order of the root's first four
// entries without which the partition cannot be emptied for an install.
#pragma once

#include <string>

// IO.SYS, MSDOS.SYS or QVSTART.SYS, in any letter case.
bool isBootFileName(const std::string &name);
// The label the disk images of this system carry (tools/mkimage.sh).
extern const char USUAL_LABEL[];

enum RootKind { ROOT_NONE, ROOT_FILE, ROOT_FOLDER, ROOT_LABEL };
// Whether the root's first four entries are IO.SYS, MSDOS.SYS (files), the
// label, and QVSTART.SYS (a file); empty when they are, else the first
// that is missing or out of place ("IO.SYS", "the label", ...).
std::string bootEntryOutOfPlace(const std::string names[4], const RootKind kinds[4]);
