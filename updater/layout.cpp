// The utility partition's layout for the check before it is emptied: how
// many root entries the library can use and how many bytes make a cluster.
// The library tells neither; both come from the shared reading of the MBR
// entry and boot sector of the partition the library mounts.
#include "updater.h"
#include "utility_layout.h"

int readPartitionLayout(PartitionLayout *layout) {
  UtilityLayout found;
  int err;
  if (readUtilityLayout(&found, &err) != LAYOUT_FOUND) return 0;
  layout->rootEntries = found.rootSlots;
  layout->clusterBytes = found.clusterBytes;
  return 1;
}
