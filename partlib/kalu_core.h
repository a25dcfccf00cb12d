// The library's internal records and operations: the shared block
// (GlobalData and its parts), the process-local state, and the internal
// operations that the exports are made of. Tests link the static core and
// use this header directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "bootsector.h"
#include "entrymemo.h"
#include "kalu_api.h"
#include "plat.h"

// ---- Shared records ---------------------------------------------------------
// The block's layout crosses process boundaries: fixed-width fields, 4-byte
// packing, and reserved bytes at the end up to the documented 89940 bytes.
// A slot's buffer address is pointer-sized: on 32-bit Win32 the fields then
// lie exactly where the original system's 32-bit processes, which share the
// block by name, read them. Elsewhere it takes 8 bytes and the tail is
// shorter by the difference.
#if defined(_WIN32) && !defined(_WIN64)
typedef uint32_t SlotAddress;
enum { SLOT_SIZE = 68, RESERVED_TAIL = 116 };
#else
typedef uint64_t SlotAddress;
enum { SLOT_SIZE = 72, RESERVED_TAIL = 76 };
#endif
#pragma pack(push, 4)

struct DirEntry {
  uint8_t name[11];
  uint8_t attr;
  uint8_t reserved[10];
  uint16_t time;
  uint16_t date;
  uint16_t firstCluster;
  uint32_t size;
};

struct DirWindow {
  uint8_t sector[512];
  uint16_t cluster;
  uint32_t lba;
  uint32_t sectorInCluster;
  uint16_t firstCluster;
};

struct FileSlot {
  DirEntry entry;
  uint32_t position;
  SlotAddress buffer;  // address of the slot buffer in the opening process; recorded only
  uint16_t cluster;
  char mode[6];
  uint16_t entryIndex;
  uint16_t windowCluster;
  uint32_t windowSector;
  uint32_t windowSectorInCluster;
  uint16_t windowFirstCluster;
  int32_t inRoot;
};

enum { FAT_IMAGE_SECTORS = MOUNT_FAT_SECTORS_MAX, ROOT_ENTRIES_MAX = MOUNT_ROOT_ENTRIES_MAX, FILE_SLOTS = 10 };

struct GlobalData {
  uint8_t fatImage[FAT_IMAGE_SECTORS][512];
  int32_t fatDirty[FAT_IMAGE_SECTORS];
  int32_t rawDisk;
  int32_t fat12;
  uint32_t firstDataSector;
  int32_t partIndex;
  int32_t typeA0or84;
  uint32_t fat1Sector;
  uint32_t fat2Sector;
  uint32_t clusterLimit;
  int32_t mounted;
  DirWindow dirWindow;
  DirEntry rootDir[ROOT_ENTRIES_MAX];
  uint8_t bootSector[512];
  uint8_t mbr[512];
  FileSlot fileSlots[FILE_SLOTS];
  uint8_t slotBuffers[FILE_SLOTS][512];
  // Past the documented fields, in the block's reserved tail: every cluster
  // from 2 up to allocHint is in use (kept by setFatEntry and allocCluster),
  // so first-fit allocation need not rescan them. 0 in a new block.
  uint32_t allocHint;
  // Sector writes of all processes so far (dircache.cpp): a process's
  // private copies of directory sectors hold while it alone has written.
  uint32_t sectorChanges;
  // Export calls of all processes so far (entrymemo.cpp): a process's memo
  // of a folder's names holds while the calls since were its own.
  uint32_t entryChanges;
  uint8_t reservedTail[RESERVED_TAIL - 8];
};

#pragma pack(pop)

static_assert(sizeof(DirEntry) == 32, "directory entry layout");
static_assert(sizeof(DirWindow) == 528, "directory window layout");
static_assert(sizeof(FileSlot) == SLOT_SIZE, "file slot layout");
static_assert(sizeof(GlobalData) == 89940, "the shared block is 89940 bytes");
static_assert(offsetof(GlobalData, dirWindow) == 66084, "fields before the window");
static_assert(offsetof(GlobalData, rootDir) == 66612 && offsetof(GlobalData, mbr) == 83508 &&
                  offsetof(GlobalData, fileSlots) == 84020,
              "fields up to the open-file table");
#if defined(_WIN32) && !defined(_WIN64)
static_assert(offsetof(GlobalData, slotBuffers) == 84700 && offsetof(GlobalData, allocHint) == 89820,
              "the 32-bit layout: the documented fields end at 89820");
#endif
static_assert(sizeof(SearchRecord) == 15, "search record layout");
static_assert(sizeof(FindRecord) == 57 && offsetof(FindRecord, name) == 44 &&
                  offsetof(FindRecord, inRoot) == 28 && offsetof(FindRecord, size) == 40,
              "find record layout");

// ---- Process-local state ----------------------------------------------------------
extern GlobalData *g;  // this process's view of the block; null when not attached

enum { ERR_NONE = 0, ERR_FAILED = 1, ERR_IN_USE = 2, ERR_LOCK_TIMEOUT = 3 };
extern int lastErrorCode;

// Sector routines bound at attach: nonzero on success.
typedef int(KALU_STDCALL *SectorRoutine)(uint32_t sector, void *buffer);
extern SectorRoutine readSector;
extern SectorRoutine writeSector;

// ---- Frame -------------------------------------------------------------------
int libraryAttach(void);  // 1 attached, 0 failed (messages printed, nothing held)
void libraryDetach(void);
void setErrorCode(int code);
void printSystemError(int code, const char *text);
void printSystemText(const char *systemText, const char *text);

// The lock protocol: last error 1, wait, run, release once. Every export body
// runs through lockedCall; none returns with the lock held.
int libraryLockWait(void);  // 1 obtained
void libraryLockRelease(void);
extern uint32_t libraryLockTimeoutMs;

// True when a utility partition is mounted and the block agrees with this
// process's own record of it (below): the same partition, the same boot-sector
// geometry, and the sectors and cluster limit derived from them where the
// mount puts them. Every export but KaLu_getLastError asks it first and fails
// without it, so no export computes with a block value that was not checked.
bool partitionUsable(void);

template <class T, class Body>
T lockedCall(T timeoutValue, Body body) {
  setErrorCode(ERR_FAILED);
  if (!libraryLockWait()) return timeoutValue;
  entryMemoCallStarts();
  T result = body();
  entryMemoCallEnds();
  libraryLockRelease();
  return result;
}

// ---- Sector access ------------------------------------------------------------
// Runs of consecutive sectors: the number of sectors moved, from the first on
// (count on success); a run stops at the first sector that fails or that the
// write guard refuses.
uint32_t readSectors(uint32_t first, uint32_t count, void *buffer);
// The same, reporting nothing when it fails (for reads made ahead of need,
// whose caller falls back on readSectors).
uint32_t readSectorsQuiet(uint32_t first, uint32_t count, void *buffer);
uint32_t writeSectors(uint32_t first, uint32_t count, const void *buffer);
// The same for `count` sectors from `buffer` followed by one from `tail`:
// the sectors moved of the count + 1, in one transfer.
uint32_t writeSectorsJoined(uint32_t first, uint32_t count, const void *buffer, const void *tail);
int bindSectors(void);  // 1 ok, 0 after printing the binding's message
// The drive whose disk the binding will write: the first fixed drive on the
// NT path, drive 0 (the raw-sector DLL's disk) on the 95/98 path; -1 none.
int sectorDrive(void);
void releaseSectors(void);  // forgets the partition record too

// This process's own record of the utility partition, read from the disk by
// this process at attach and kept outside the shared block: the MBR entry,
// its first sector and size, and its boot sector. The block is open to every
// local user, so the write guard and the check of the block's geometry trust
// this record only. index is -1 while nothing is recorded: every write is
// refused then.
//
// Where the areas lie comes from the same reading, worked out once when the
// record is made: every sector number a write goes to (the FAT copies, the
// root sectors, the data area) is computed from these, never from the
// block's copies of them, which may change between the check of an export
// and the write it makes.
struct PartitionRecord {
  int index;
  uint32_t start, size;
  uint8_t bootSector[512];
  uint32_t fat1Sector;     // first sector of FAT copy 1; copy 2 follows it
  uint32_t fatSectors;     // sectors per FAT copy, at most the image's 128
  uint32_t fatCopies;      // as the boot sector counts them
  uint32_t rootSector;     // first sector of the root directory
  uint32_t rootEntries;    // loaded and writable: at most 512, whole sectors
  uint32_t dataSector;     // the sector of cluster 2
  uint32_t clusterLimit;   // first cluster number past the usable volume
  int fat12;
};
extern PartitionRecord ownPartition;
// Reads the MBR and the candidates' boot sectors into the record and takes
// the entry that the mount takes: 1 recorded, 0 none.
int recordOwnPartition(void);
// A signed boot sector's fields are usable for a partition of `size` sectors:
// no zero divisor, and FATs and root directory inside the partition.
// The recorded partition's first sector and size; 0 when none is recorded.
int partitionBounds(uint32_t *start, uint32_t *size);
// Sectors per cluster as recorded: the divisor of every position computation
// and the length of every cluster-sized write, read from this process's
// memory so that no change of the block in the middle of a call can make it
// 0 or larger than the zero buffer (partitionUsable has checked the recorded
// value: a power of two up to 128). 1 when nothing is recorded.
uint32_t clusterSectors(void);

// ---- Mount -------------------------------------------------------------------------
int mountPartition(void);
int isFat12Volume(void);

// Boot-sector fields, read little-endian from the block's copy.
uint16_t bpbBytesPerSector(void);
uint8_t bpbSectorsPerCluster(void);
uint16_t bpbReservedSectors(void);
uint8_t bpbNumFats(void);
uint16_t bpbRootEntries(void);
uint16_t bpbFatSectors(void);
uint32_t bpbTotalSectors(void);
uint8_t bpbMedia(void);


// ---- Checked geometry ---------------------------------------------------------
// The volume's extent as this process's record of the partition gives it
// (never the block's copies), so that nothing in the block can send an
// access outside it or the area it belongs to.
uint32_t fatSectorCount(void);    // sectors per FAT, at most the image's 128
uint32_t rootEntryCount(void);    // root entries loaded and writable, at most 512
uint32_t rootSectorCount(void);   // rootEntryCount() / 16
uint32_t clusterEnd(void);        // first cluster number past the usable volume
inline bool validCluster(uint32_t c) { return c >= 2 && c < clusterEnd(); }

// ---- FAT engine -------------------------------------------------------------------
enum { CHAIN_BROKEN = -2 };
uint32_t clusterToSector(uint16_t c);
uint16_t getFatEntry(uint16_t c);  // an end-of-chain value for a cluster outside the FAT
void setFatEntry(uint16_t c, uint16_t v);
void markFatEntryDirty(uint16_t c);
int isEndOfChain(uint16_t v);
uint16_t endOfChainValue(void);
// The chain's last cluster, or CHAIN_BROKEN when the chain loops or links to
// a cluster outside the volume.
int lastClusterOfChain(uint16_t c);
// Frees the chain in the image only (marked dirty); flushFat writes it.
void freeChain(uint16_t c);
int allocCluster(uint16_t prev);
// Writes the dirty FAT sectors to every copy: 0, or -2 on a failed write.
int flushFat(void);
int writeDirWindow(void);
int writeRootSector(uint32_t index);
int writeEntrySector(DirEntry *p);

// ---- Names and path syntax ---------------------------------------------------------
typedef uint8_t FatName[11];
// A path split into drive ("X:" or empty), directory part (up to and with
// its last separator), base name and extension (from the last '.', dot
// included); each part cut to 255 characters.
struct PathParts {
  std::string drive, dir, base, ext;
};
void splitPath(const std::string &text, PathParts *parts);
int validatePath(const char *path, int allowWildcards);
void toFatName(const char *text, uint8_t *out);
void makeFatName(uint8_t *out, char *base, char *ext);
int matchFatName(const uint8_t *a, const uint8_t *b);
int sameFatName(const uint8_t *a, const uint8_t *b);  // equal up to the case of A-Z
// Whether a name made from a caller's text may become an entry's name: 1, or
// 0 for a name that no FAT checker accepts.
int storableFatName(const uint8_t *name);
// A first byte 0xE5 marks a deleted entry, so a name that begins with that
// character is stored with 0x05 there: toStoredName makes the form on disk,
// toShownName turns it back.
void toStoredName(uint8_t *name);
void toShownName(uint8_t *name);

// ---- Directory walk and entries --------------------------------------------------------
enum { ATTR_VOLUME = 0x08, ATTR_DIRECTORY = 0x10, ATTR_ARCHIVE = 0x20, ATTR_KIND = 0x18, ATTR_LONG_NAME = 0x0F };
inline bool sameKind(uint8_t a, uint8_t b) { return ((a ^ b) & ATTR_KIND) == 0; }
// A part of a long name that other systems keep before a short entry: never
// a file, directory or label of this library.
inline bool longNamePart(uint8_t attr) { return (attr & 0x3F) == ATTR_LONG_NAME; }
DirEntry *lookupPath(const char *path, uint8_t attr);
// The next entry after `after` (in rootDir or the window) in its own
// directory that the last component `component` of a walk for `attr`
// matches, or none.
DirEntry *nextMatch(const DirEntry *after, const std::string &component, uint8_t attr);
int openDirWindow(uint16_t firstCluster);
// The entries of the window's sector.
DirEntry *windowEntries(void);
// Sectors a directory can span at most: a longer walk follows a loop.
uint32_t dirSectorBound(void);
enum { DIR_MOVED = 1, DIR_END = 0, DIR_READ_FAILED = -2 };
int nextDirSector(void);
// Entry creation in the root image or the directory in the window: the
// entry's index. A new entry is stamped in memory only (the caller writes
// it once what it names is on disk); a reused one that named a chain is
// written cleared, then its chain freed in the FAT image.
int createRootEntry(const uint8_t *name, uint8_t attr);
// Fills a new entry of the name and kind, dated now, with no cluster.
void stampEntry(DirEntry *e, const uint8_t *name, uint8_t attr);
int createSubdirEntry(const uint8_t *name, uint8_t attr, int allowReplace);
// Creates (or reuses) an entry named `name` in the directory that the
// directory part of a valid path names: the root when it is empty, "\" or a
// ".." that leads back to the root, else the subdirectory it names. Returns
// the entry (in rootDir or the window), or null.
DirEntry *createEntryIn(const std::string &dirPart, const uint8_t *name, uint8_t attr, int allowReplace);
int entryInUse(const DirEntry *entry);
// Marks deleted the long-name parts that stand before an entry (in rootDir
// or the window) and carry its name's checksum. Parts in the entry's own
// sector change in memory only and reach the disk with the entry's sector;
// parts in earlier sectors are written here. 0, or -2 on a failed read or
// write.
int dropLongName(const DirEntry *entry);
// The single deletion of one entry of a kind (0 file, 0x10 directory) that
// a path names: 0 deleted, 1 none found, 2 held by an open file (last error
// 2), -2 a failed write. The entry is written deleted, its chain freed in the
// FAT image only: the caller flushes.
int deleteSingle(const char *path, uint8_t kind);
extern const uint8_t DOT_NAME[11], DOTDOT_NAME[11];
extern const uint8_t zeroSectors[FAT_IMAGE_SECTORS * 512];  // a cluster of zeros at most
bool entryInRoot(const DirEntry *entry);
uint32_t entryIndex(const DirEntry *entry);  // in rootDir, or 0..15 in the window

// ---- Open files -----------------------------------------------------------------
// The slot a handle names: its index when the handle is exactly one of this
// view's ten slots and that slot is taken, else -1.
int slotIndexOf(KALU_HANDLE handle);
bool slotIsReading(const FileSlot &slot);
// Per slot, in this process: the partial last sector in the slot's buffer is
// on disk as the buffer holds it (written with the run before it), so close
// need not write it again. Cleared with the slot and by every byte put into
// the buffer.
extern bool slotTailWritten[FILE_SLOTS];
// The absolute sector holding byte `position` of a file whose current
// cluster is `cluster`; 0 when that cluster is not one of the volume.
uint32_t fileSector(uint16_t cluster, uint32_t position);

// DOS encodings of a local time, and the clock used for new entries (tests
// may fix it).
uint16_t dosTime(int hour, int minute, int second);
uint16_t dosDate(int year, int month, int day);
extern bool fixedClockSet;
extern PlatTime fixedClock;
