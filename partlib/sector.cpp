// Physical sector access: the binding of the process-local routines at
// attach (the disk itself on the NT path, the raw-sector DLL on the 95/98
// path), this process's own record of the utility partition, and the guard
// that refuses every write outside the recorded partition. readSector/
// writeSector move one sector; readSectors and writeSectors move a run of
// consecutive sectors, in one host transfer where the path allows, with
// exactly the per-sector effects of single moves: the same guard, the same
// trace lines and the same fault seams, which sit here, where a transfer
// reaches the disk.
//
// The guard's bounds never come from the shared block, which any local user
// can map and change: each process reads the MBR and the boot sector itself
// at attach (where the first process's mount would be enough) and keeps them
// in its own memory.
#include <cstdio>
#include <cstring>

#include "dircache.h"
#include "kalu_core.h"
#include "readahead.h"

SectorRoutine readSector = nullptr;
SectorRoutine writeSector = nullptr;
typedef uint32_t (*RunRoutine)(uint32_t first, uint32_t count, void *buffer);
static RunRoutine readRun = nullptr;
static RunRoutine writeRun = nullptr;

static int diskHandle = -1;
static int boundRawDisk = -1;  // this process's own record of its path
static void *sectorDllModule = nullptr;
static SectorRoutine sectorDllRead = nullptr;
static SectorRoutine sectorDllWrite = nullptr;

PartitionRecord ownPartition = {-1, 0, 0, {}, 0, 0, 0, 0, 0, 0, 0, 0};

// The areas of the recorded boot sector, worked out as the mount works them
// out (bootSectorUsable has held every subtraction below): FAT copies after
// the reserved sectors, the root after them, cluster 2 after the root; the
// cluster limit from the file system's own end, no further than the FAT
// can number nor up to the end-of-chain values.
static void recordAreas(PartitionRecord &r) {
  const uint8_t *b = r.bootSector;
  uint32_t reserved = le16(b + 14), perFat = le16(b + 22), fats = b[16], entries = le16(b + 17);
  uint32_t rootSectors = entries / 16u;
  r.fat1Sector = r.start + reserved;
  r.fatSectors = perFat < (uint32_t)FAT_IMAGE_SECTORS ? perFat : (uint32_t)FAT_IMAGE_SECTORS;
  r.fatCopies = fats;
  r.rootSector = r.fat1Sector + fats * perFat;
  r.rootEntries = entries / 16u * 16u < (uint32_t)ROOT_ENTRIES_MAX ? entries / 16u * 16u : (uint32_t)ROOT_ENTRIES_MAX;
  r.dataSector = r.rootSector + rootSectors;
  r.fat12 = bootFat12(b);
  r.clusterLimit = bootClusterLimit(b, r.size);
}

// The same choice as the mount's: the first entry of a utility type whose
// boot sector is signed and usable. Only this process's buffers are used.
int recordOwnPartition(void) {
  ownPartition.index = -1;
  uint8_t mbr[512], boot[512];
  if (!readSector(0, mbr)) return 0;
  for (int i = 0; i < 4; i++) {
    const uint8_t *e = mbr + 446 + 16 * i;
    if (!utilityType(e[4])) continue;
    uint32_t start = le32(e + 8), size = le32(e + 12);
    if (!readSector(start, boot)) return 0;
    if (boot[510] != 0x55 || boot[511] != 0xAA || !bootSectorUsable(boot, size)) continue;
    ownPartition.start = start;
    ownPartition.size = size;
    memcpy(ownPartition.bootSector, boot, sizeof boot);
    recordAreas(ownPartition);
    ownPartition.index = i;
    return 1;
  }
  return 0;
}

int partitionBounds(uint32_t *start, uint32_t *size) {
  if (ownPartition.index < 0) return 0;
  *start = ownPartition.start;
  *size = ownPartition.size;
  return 1;
}

uint32_t clusterSectors(void) {
  uint8_t spc = ownPartition.bootSector[13];
  return ownPartition.index >= 0 && spc ? spc : 1;
}

// How many sectors of the run from `first` lie inside the partition.
static uint32_t insidePartition(uint32_t first, uint32_t count) {
  uint32_t start, size;
  if (!partitionBounds(&start, &size) || first < start) return 0;
  uint64_t end = (uint64_t)start + size;
  if (first >= end) return 0;
  return (uint64_t)first + count <= end ? count : (uint32_t)(end - first);
}

// A quiet read reports nothing when it fails: its caller then reads what it
// needs by the ordinary path, which does.
static uint32_t ntRead(uint32_t first, uint32_t count, void *buffer, bool quiet) {
  platIoTrace('R', first, count);
  int err;
  if (!platDiskRead(diskHandle, (uint64_t)first * 512u, buffer, count, &err)) {
    if (!quiet) printSystemError(err, "Error reading from physical disk");
    return 0;
  }
  return count;
}

static uint32_t ntReadRun(uint32_t first, uint32_t count, void *buffer) { return ntRead(first, count, buffer, false); }

// One transfer of `count` sectors from `buffer` to the disk, followed by
// one from `tail` when it is given, traced and counted by the seams; a
// failure is reported.
static bool ntTransfer(uint32_t first, uint32_t count, const void *buffer, const void *tail) {
  uint32_t all = count + (tail ? 1 : 0);
  platIoTrace('W', first, all);
  platIoWritesDone(all);
  int err = PLAT_ERR_IO;
  uint64_t at = (uint64_t)first * 512u;
  if (tail ? platDiskWriteJoined(diskHandle, at, buffer, count, tail, 1, &err)
           : platDiskWrite(diskHandle, at, buffer, count, &err))
    return true;
  printSystemError(err, "Error writing to physical disk");
  return false;
}

// Writes the part of the run that the guard and the seams let through in
// one transfer; the first sector stopped by a seam is a failed write.
static uint32_t ntWriteRun(uint32_t first, uint32_t count, void *buffer) {
  uint32_t inside = insidePartition(first, count);
  uint32_t allowed = platIoWritesAllowed(inside);
  if (allowed && !ntTransfer(first, allowed, buffer, nullptr)) return 0;
  if (allowed < inside) {
    platIoWriteFault();
    printSystemError(PLAT_ERR_IO, "Error writing to physical disk");
  }
  return allowed;
}

static uint32_t dllReadRun(uint32_t first, uint32_t count, void *buffer) {
  uint8_t *b = static_cast<uint8_t *>(buffer);
  for (uint32_t k = 0; k < count; k++) {
    platIoTrace('R', first + k, 1);
    if (!sectorDllRead(first + k, b + 512 * k)) return k;
  }
  return count;
}

static uint32_t dllWriteRun(uint32_t first, uint32_t count, void *buffer) {
  uint8_t *b = static_cast<uint8_t *>(buffer);
  for (uint32_t k = 0; k < count; k++) {
    if (!insidePartition(first + k, 1)) return k;
    if (!platIoWritesAllowed(1)) {
      platIoWriteFault();
      return k;
    }
    platIoTrace('W', first + k, 1);
    platIoWritesDone(1);
    if (!sectorDllWrite(first + k, b + 512 * k)) return k;
  }
  return count;
}

static int KALU_STDCALL oneRead(uint32_t sector, void *buffer) { return readRun(sector, 1, buffer) == 1; }
static int KALU_STDCALL oneWrite(uint32_t sector, void *buffer) { return writeSectors(sector, 1, buffer) == 1; }

uint32_t readSectors(uint32_t first, uint32_t count, void *buffer) { return count ? readRun(first, count, buffer) : 0; }

uint32_t writeSectors(uint32_t first, uint32_t count, const void *buffer) {
  if (!count) return 0;
  uint32_t written = writeRun(first, count, const_cast<void *>(buffer));
  dirCacheWritten(first, count, written, buffer);
  return written;
}

// Room for a run and its partial sector joined, kept between calls and
// never cleared: every byte of it is copied in before it is written.
static uint8_t *joinBuffer(uint32_t sectors) {
  static uint8_t *room = nullptr;  // set before any code runs; never freed
  static uint32_t roomSectors = 0;
  if (sectors > roomSectors) {
    delete[] room;
    room = new uint8_t[(size_t)sectors * 512];
    roomSectors = sectors;
  }
  return room;
}

// A run straight from the caller's memory where the disk is bound directly
// and the whole run may be written: the host joins the two parts in one
// transfer. Otherwise (the sector DLL, a seam or the guard stopping inside
// the run) the parts are copied together and written as any run.
uint32_t writeSectorsJoined(uint32_t first, uint32_t count, const void *buffer, const void *tail) {
  if (writeRun == ntWriteRun && insidePartition(first, count + 1) == count + 1 &&
      platIoWritesAllowed(count + 1) == count + 1) {
    bool written = ntTransfer(first, count, buffer, tail);
    dirCacheWritten(first, count, written ? count : 0, buffer);
    dirCacheWritten(first + count, 1, written ? 1 : 0, tail);
    return written ? count + 1 : 0;
  }
  uint8_t *joined = joinBuffer(count + 1);
  memcpy(joined, buffer, (size_t)count * 512);
  memcpy(joined + (size_t)count * 512, tail, 512);
  return writeSectors(first, count + 1, joined);
}

// The first drive that is fixed media, or -1 with *err.
static int firstFixedDrive(int *err) {
  int media = 0;
  for (int d = 0; d <= 4; d++)
    if (platDriveQuery(d, &media, err) && media == PLAT_MEDIA_FIXED) return d;
  return -1;
}

int sectorDrive(void) {
  int err = PLAT_ERR_NOENT;
  return platPlatformId() == 2 ? firstFixedDrive(&err) : 0;
}

static int bindNt(void) {
  int err = PLAT_ERR_NOENT;
  int drive = firstFixedDrive(&err);
  if (drive >= 0) diskHandle = platDiskOpen(drive, &err);
  if (drive < 0 || diskHandle < 0) {
    printSystemError(err, "Error opening physical disk");
    if (platIsAccessDenied(err)) printf("This is probably because user does not have administrative privileges.\n");
    return 0;
  }
  readRun = ntReadRun;
  writeRun = ntWriteRun;
  return 1;
}

static int bindSectorDll(void) {
  char text[1024];
  sectorDllModule = platLibLoad("SKTRAW32.DLL", text, sizeof text);
  if (!sectorDllModule) {
    printSystemText(text, "Error loading SKTRAW32.DLL");
    return 0;
  }
  const char *failure = nullptr;
  if (!(sectorDllRead = (SectorRoutine)platLibSymbol(sectorDllModule, "CallReadPhysicalSector1", text, sizeof text)))
    failure = "Error resolving function ReadPhysicalSector";
  else if (!(sectorDllWrite = (SectorRoutine)platLibSymbol(sectorDllModule, "CallWritePhysicalSector1", text,
                                                           sizeof text)))
    failure = "Error resolving function WritePhysicalSector";
  if (failure) {
    platLibFree(sectorDllModule);
    sectorDllModule = nullptr;
    printSystemText(text, failure);
    return 0;
  }
  readRun = dllReadRun;
  writeRun = dllWriteRun;
  return 1;
}

int bindSectors(void) {
  boundRawDisk = platPlatformId() == 2;
  g->rawDisk = boundRawDisk;
  int ok = boundRawDisk ? bindNt() : bindSectorDll();
  if (ok) {
    readSector = oneRead;
    writeSector = oneWrite;
  } else {
    boundRawDisk = -1;
  }
  return ok;
}

void releaseSectors(void) {
  dirCacheDrop();
  entryMemoDrop();
  readAheadDrop();
  if (boundRawDisk == 1 && diskHandle >= 0) platDiskClose(diskHandle);
  if (boundRawDisk == 0) platLibFree(sectorDllModule);
  diskHandle = -1;
  sectorDllModule = nullptr;
  boundRawDisk = -1;
  ownPartition.index = -1;
  readSector = writeSector = nullptr;
  readRun = writeRun = nullptr;
}

uint32_t readSectorsQuiet(uint32_t first, uint32_t count, void *buffer) {
  if (!count) return 0;
  if (readRun == dllReadRun) return dllReadRun(first, count, buffer);  // prints nothing itself
  return readRun ? ntRead(first, count, buffer, true) : 0;
}
