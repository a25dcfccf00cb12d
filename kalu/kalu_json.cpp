// kalu info --json: the partition's state as one JSON object for scripts and
// deployment tools (its fields are stable; new ones may be added): where the
// partition lies, its file system, capacity and free bytes, label, the
// installed release and its state, and which boot files stand in the root.
#include <cstdio>
#include <cstring>

#include "kalu.h"
#include "plat.h"

// Names on the partition are bytes of a DOS code page, never UTF-8.
static std::string quoted(const std::string &s) { return platJsonString(s, true); }

static const char *stateName(ReleaseState state) {
  return state == RELEASE_INSTALLED ? "installed" : state == RELEASE_UNFINISHED ? "unfinished" : "none";
}

int cmdInfoJson(void) {
  std::string out = "{\n  \"disk\": " + quoted(disk.path) + ",\n  \"drive\": " + std::to_string(disk.drive) + ",\n";
  int capacity = disk.entry >= 0 ? lib.isPresent() : 0;
  if (capacity <= 0) {
    out += "  \"partition\": null,\n  \"release\": {\"state\": \"none\", \"version\": null}\n}\n";
    fputs(out.c_str(), stdout);
    return KX_NO_PARTITION;
  }
  char type[8];
  snprintf(type, sizeof type, "0x%02X", disk.type);
  out += "  \"partition\": {\"entry\": " + std::to_string(disk.entry + 1) + ", \"type\": " + quoted(type) +
         ", \"firstSector\": " + std::to_string(disk.start) + ", \"sectors\": " + std::to_string(disk.sectors) + "},\n";
  out += "  \"fileSystem\": \"FAT" + std::to_string(disk.fatBits) + "\",\n";
  out += "  \"clusterBytes\": " + std::to_string(clusterBytes()) + ",\n";
  TreeCount count;
  if (!countTree("\\", &count)) return fail(KX_FAILED, "\\", "a directory sector could not be read");
  uint32_t freeClusters = 0;  // the FAT's own count, as info shows it
  if (!readFreeClusters(&freeClusters)) return fail(KX_FAILED, "\\", "the FAT could not be read");
  out += "  \"capacityBytes\": " + std::to_string(capacity) + ",\n";
  out += "  \"freeBytes\": " + std::to_string((uint64_t)freeClusters * clusterBytes()) + ",\n";
  std::vector<Entry> root;
  listDirectory("\\", "*.*", &root);
  std::string label = "null";
  bool io = false, msdos = false, qvstart = false;
  for (const Entry &e : root) {
    if (e.kind == KIND_LABEL && label == "null") label = quoted(e.name.substr(0, e.name.find_last_not_of(' ') + 1));
    if (e.kind != KIND_FILE) continue;
    io |= e.name == "IO.SYS";
    msdos |= e.name == "MSDOS.SYS";
    qvstart |= e.name == "QVSTART.SYS";
  }
  out += "  \"label\": " + label + ",\n";
  std::string version;
  ReleaseState state = readRelease(&version);
  out += "  \"release\": {\"state\": \"" + std::string(stateName(state)) + "\", \"version\": " +
         (state == RELEASE_INSTALLED ? quoted(version) : "null") + "},\n";
  auto flag = [](bool b) { return b ? "true" : "false"; };
  out += std::string("  \"bootFiles\": {\"IO.SYS\": ") + flag(io) + ", \"MSDOS.SYS\": " + flag(msdos) +
         ", \"QVSTART.SYS\": " + flag(qvstart) + "}\n}\n";
  fputs(out.c_str(), stdout);
  return KX_OK;
}
