// The library frame: attach and detach of a process (the named lock, the
// shared block, the sector binding, the mount and this process's own record
// of the partition, acquired in that order and released in reverse), the
// lock protocol that every export follows, the check of the block against
// the record that every export makes first, and the per-process last-error
// code and message printer.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kalu_core.h"
#include "plat.h"

GlobalData *g = nullptr;
int lastErrorCode = ERR_NONE;
uint32_t libraryLockTimeoutMs = 60000;

static const char MUTEX_NAME[] = "KaLuMutex";
static const char BLOCK_NAME[] = "__SHM_KaLu_GlobalData@@@";
static PlatObject mutexObject = {-1, nullptr, 0};
static PlatObject blockObject = {-1, nullptr, 0};

void setErrorCode(int code) { lastErrorCode = code; }

void printSystemText(const char *systemText, const char *text) {
  printf("%s: %s", text, systemText);
}

void printSystemError(int code, const char *text) {
  char sys[256];
  platErrorText(code, sys, sizeof sys);
  printSystemText(sys, text);
}

// Diagnostic seam: tests may shorten the lock wait; the shipped wait is 60000 ms.
static void readLockTimeoutSeam(void) {
  if (const char *v = platEnv("KALU_TEST_LOCK_WAIT_MS")) libraryLockTimeoutMs = (uint32_t)strtoul(v, nullptr, 10);
}

int libraryAttach(void) {
  if (g) return 1;
  int err = 0, fresh = 0, step = 0;
  // Creation, zeroing and first mount run under the attach guard, so a
  // concurrent first attach waits instead of seeing a half-built block.
  if (!platGuardAcquire(&err)) {
    printSystemError(err, "Error creating Mutex");
    return 0;
  }
  // Both objects are created open to every user.
  if (!platLockOpen(MUTEX_NAME, &mutexObject, &err)) {
    platGuardRelease();
    printSystemError(err, "Error creating Mutex");
    return 0;
  }
  if (!platObjectOpen(BLOCK_NAME, sizeof(GlobalData), &blockObject, &fresh, &err, &step)) {
    platLockClose(MUTEX_NAME, &mutexObject);
    platGuardRelease();
    printSystemError(err, step == 2 ? "Error mapping view of file" : "Error creating File Mapping");
    return 0;
  }
  g = (GlobalData *)blockObject.addr;
  if (fresh) memset(g, 0, sizeof *g);
  readLockTimeoutSeam();
  int ok = bindSectors();
  if (ok && !mountPartition()) {
    releaseSectors();
    ok = 0;
  }
  // Also when another process mounted the block: the record is this
  // process's own reading of the disk. Without one, exports fail and no
  // sector is written.
  if (ok && g->mounted == 1) recordOwnPartition();
  if (!ok) {
    g = nullptr;
    platObjectClose(BLOCK_NAME, &blockObject);
    platLockClose(MUTEX_NAME, &mutexObject);
  }
  platGuardRelease();
  return ok;
}

void libraryDetach(void) {
  if (!g) return;
  int err;
  int guarded = platGuardAcquire(&err);
  releaseSectors();
  g = nullptr;
  platObjectClose(BLOCK_NAME, &blockObject);
  platLockClose(MUTEX_NAME, &mutexObject);
  if (guarded) platGuardRelease();
}

int libraryLockWait(void) {
  if (!g || !mutexObject.addr) return 0;
  return platLockWait(&mutexObject, libraryLockTimeoutMs) == PLAT_WAIT_OBTAINED;
}

void libraryLockRelease(void) { platLockRelease(&mutexObject); }

// The block's geometry as the mount leaves it, recomputed from the record
// alone: the boot-sector fields every operation computes with must be the
// ones this process read, a cluster a power of two of at most 128 sectors
// (the most a zero buffer covers), and the FAT, root and data sectors and
// the cluster limit where those fields put them inside the partition.
static bool blockMatchesRecord(void) {
  const PartitionRecord &r = ownPartition;
  const uint8_t *b = r.bootSector;
  if (memcmp(g->bootSector + 11, b + 11, 25) != 0) return false;
  uint32_t spc = b[13];
  if (spc > 128 || (spc & (spc - 1)) != 0) return false;
  uint32_t fat1 = r.start + le16(b + 14), perFat = le16(b + 22);
  uint32_t data = fat1 + b[16] * perFat + le16(b + 17) / 16u;
  uint32_t limit = (r.size - (data - r.start)) / spc + 2;
  return g->fat1Sector == fat1 && g->fat2Sector == fat1 + perFat && g->firstDataSector == data &&
         g->clusterLimit <= limit && (g->fat12 != 0) == (isFat12Volume() != 0);
}

bool partitionUsable(void) {
  return g && g->mounted == 1 && ownPartition.index >= 0 && g->partIndex == ownPartition.index &&
         blockMatchesRecord();
}
