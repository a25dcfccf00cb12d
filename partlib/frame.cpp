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

// An object this process may not use: the step's message, then why, as
// the disk's access-denied message is followed.
static void printObjectError(int err, const char *text) {
  printSystemError(err, text);
  if (err == PLAT_ERR_FOREIGN_OBJECT)
    printf("This is because another user made the object or it is open to more users than the disk.\n");
  else if (platIsAccessDenied(err))
    printf("This is probably because user does not have administrative privileges.\n");
}

int libraryAttach(void) {
  if (g) return 1;
  int err = 0, fresh = 0, step = 0;
  readLockTimeoutSeam();
  // The guard, the lock and the block are open to those who may write the
  // disk alone: whoever can change the block steers the next writer.
  platObjectsFollowDrive(sectorDrive());
  // Creation, zeroing and first mount run under the attach guard, so a
  // concurrent first attach waits instead of seeing a half-built block; the
  // wait ends with the lock's.
  if (!platGuardAcquire(libraryLockTimeoutMs, &err)) {
    printObjectError(err, "Error creating Mutex");
    return 0;
  }
  if (!platLockOpen(MUTEX_NAME, &mutexObject, &err)) {
    platGuardRelease();
    printObjectError(err, "Error creating Mutex");
    return 0;
  }
  if (!platObjectOpen(BLOCK_NAME, sizeof(GlobalData), &blockObject, &fresh, &err, &step)) {
    platLockClose(MUTEX_NAME, &mutexObject);
    platGuardRelease();
    printObjectError(err, step == 2 ? "Error mapping view of file" : "Error creating File Mapping");
    return 0;
  }
  g = (GlobalData *)blockObject.addr;
  if (fresh) memset(g, 0, sizeof *g);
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
  int guarded = platGuardAcquire(libraryLockTimeoutMs, &err);
  releaseSectors();
  g = nullptr;
  platObjectClose(BLOCK_NAME, &blockObject);
  platLockClose(MUTEX_NAME, &mutexObject);
  if (guarded) platGuardRelease();
}

// A wait that ends at its deadline says so in the last error: the caller
// then knows that the partition was not looked at, not that it is missing.
int libraryLockWait(void) {
  if (!g || !mutexObject.addr) return 0;
  int waited = platLockWait(&mutexObject, libraryLockTimeoutMs);
  if (waited == PLAT_WAIT_TIMEOUT) setErrorCode(ERR_LOCK_TIMEOUT);
  return waited == PLAT_WAIT_OBTAINED;
}

void libraryLockRelease(void) { platLockRelease(&mutexObject); }

// The block's geometry as the mount leaves it, against the record alone:
// the boot-sector fields every operation computes with must be the ones
// this process read, a cluster a power of two of at most 128 sectors (the
// most a zero buffer covers), and the FAT, root and data sectors and the
// cluster limit where the record puts them. The operations themselves take
// those sectors from the record (the block may change after this check).
static bool blockMatchesRecord(void) {
  const PartitionRecord &r = ownPartition;
  if (memcmp(g->bootSector + 11, r.bootSector + 11, 25) != 0) return false;
  uint32_t spc = r.bootSector[13];
  if (spc > 128 || (spc & (spc - 1)) != 0) return false;
  return g->fat1Sector == r.fat1Sector && g->fat2Sector == r.fat1Sector + le16(r.bootSector + 22) &&
         g->firstDataSector == r.dataSector && g->clusterLimit == r.clusterLimit &&
         (g->fat12 != 0) == (r.fat12 != 0);
}

bool partitionUsable(void) {
  return g && g->mounted == 1 && ownPartition.index >= 0 && g->partIndex == ownPartition.index &&
         blockMatchesRecord();
}
