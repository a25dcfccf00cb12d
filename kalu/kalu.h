// The kalu tool's shared records: its exit codes, the library's exports as
// the tool binds them at run time, what the MBR and the boot sector tell, the
// partition paths it builds and the entries it lists, and the commands.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kalu_api.h"
#include "utility_layout.h"

// ---- Exit codes (documented in kalu --help) ------------------------------------
enum {
  KX_OK = 0,
  KX_FAILED = 1,        // the library refused or a disk or local file failed
  KX_USAGE = 2,         // the command line was not understood
  KX_NO_PARTITION = 3,  // no utility partition on the disk
  KX_NOT_FOUND = 4,
  KX_IN_USE = 5,        // a file is open in another process, or another holds the library's lock
  KX_NO_ROOM = 6,       // partition or root directory full
  KX_BAD_NAME = 7,      // a name that is not 8.3, or a path the library cannot take
  KX_EXISTS = 8,
  KX_NOT_EMPTY = 9,
  KX_NO_DISK = 10,      // image or disk missing, read-only or not accessible
  KX_DECLINED = 11,     // reset not confirmed
  KX_LEFT = 12,         // not everything done: each file left alone is named
  KX_UNFINISHED = 13,   // version: an installation did not finish
  KX_ATTACH = 66        // the library could not attach (its own message says why)
};

// Prints "kalu: WHAT: WHY" (or "kalu: WHY" when WHAT is empty) on standard error
// and returns code.
int fail(int code, const std::string &what, const std::string &why);
// After a failed library call: when the library's lock could not be had,
// says so (the disk is in use) and returns true.
bool lockNotHad(void);

// ---- The library, loaded at run time and bound by export name -------------------
struct KaluExports {
  decltype(&KaLu_is_present) isPresent;
  decltype(&KaLu_fopen) fopen;
  decltype(&KaLu_fclose) fclose;
  decltype(&KaLu_fread) fread;
  decltype(&KaLu_fwrite) fwrite;
  decltype(&KaLu_delete) remove;
  decltype(&KaLu_rename) rename;
  decltype(&KaLu_mkdir) mkdir;
  decltype(&KaLu_rmdir) rmdir;
  decltype(&KaLu_findfirstEx) findfirstEx;
  decltype(&KaLu_findnextEx) findnextEx;
  decltype(&KaLu_resetContents) resetContents;
  decltype(&KaLu_getLastError) getLastError;
};
extern KaluExports lib;

// ---- The disk as its MBR and boot sector describe it -------------------------------
extern UtilityLayout disk;
// Finds the drive the library will search (the first fixed one) and reads
// its MBR and the utility partition's boot sector, read-only. KX_OK or an
// exit code after a message.
int readDiskLayout(void);
// "no utility partition", and when no entry was taken, what the disk shows
// instead: a GPT disk, or the first entry of a utility type whose boot
// sector the library refuses and why. Returns KX_NO_PARTITION.
int noPartition(void);
uint32_t clusterBytes(void);
// The FAT's own count of free clusters, read from the disk: the figure info
// shows and the room check of put uses. False when the FAT cannot be read.
bool readFreeClusters(uint32_t *freeClusters);
// Whether the disk is an image file that cannot be written (then every
// command that writes refuses before it starts; reads work).
bool diskReadOnly(void);

// ---- Partition paths -----------------------------------------------------------------
// A path as the exports take it: '/' turned into '\', a leading '\' added,
// a trailing one dropped ("\" is the root).
std::string partPath(const std::string &arg);
std::string partParent(const std::string &path);
std::string partLeaf(const std::string &path);
std::string partJoin(const std::string &dir, const std::string &name);
bool hasWildcards(const std::string &s);
// kalu's own pattern meaning (the library's exports keep theirs): case is
// ignored, * matches any run of characters and ? one character, and a name
// without an extension is also tried with a dot after it, so that * and *.*
// both match every name and *. the names without an extension.
bool patternMatches(const std::string &pattern, const std::string &name);
// Why a name is not an 8.3 name that the library keeps as it is (letters,
// digits and the DOS punctuation; wildcards only when allowed); empty when
// it is one.
std::string nameProblem(const std::string &name, bool wildcards);
// Checks every component of a partition path; on failure prints the
// message and returns KX_BAD_NAME, else KX_OK.
int checkPartPath(const std::string &path, bool wildcardLeaf);

// ---- Entries, in the order of their directory ------------------------------------------
enum EntryKind { KIND_NONE, KIND_FILE, KIND_DIR, KIND_LABEL };
struct Entry {
  std::string name;
  uint8_t attrib;
  uint16_t time, date;
  uint32_t size;
  EntryKind kind;
  bool inRoot;      // where the entry stands: root entry `index`, or entry
  uint32_t sector;  // `index` (0 to 15) of the directory sector `sector`
  uint32_t index;
};
// The eleven name bytes of an entry as they stand on the disk; empty when
// its sector cannot be read.
std::string entryNameBytes(const Entry &e);
// Why the exports cannot reach a file or folder by the name they report (it
// is cut short at a blank, or is no 8.3 name they take; another system wrote
// it), with the name as it stands on the disk in *onDisk; empty when they can.
std::string unreachableName(const Entry &e, std::string *onDisk);
// Every entry of `dir` that matches `pattern` (kalu's meaning), files,
// folders and labels in the order in which they stand in the directory ("."
// and ".." and the long name parts never listed; a label under its full
// eleven characters). *slots counts the directory slots those entries and
// the long name parts fill. False when a directory sector could not be read.
bool listDirectory(const std::string &dir, const std::string &pattern, std::vector<Entry> *out,
                   int *slots = nullptr);
EntryKind kindOf(const std::string &path);
// What holds the name of `path` in its folder: a file, a folder or the label.
EntryKind takenBy(const std::string &path);
// Why `rm`, `mv` and `put` leave a file of `dir` alone unless forced: one of
// the boot files the root begins with (IO.SYS, MSDOS.SYS, QVSTART.SYS), or
// read-only, system or hidden; empty when nothing protects it.
std::string protection(const std::string &dir, const Entry &e);
// Whether `name` in `dir` is one of the boot files the root begins with.
bool isBootFile(const std::string &dir, const std::string &name);

// Files, folders and bytes below a folder; the folders whose entries could
// not be counted are named in unreached, with the reason.
struct TreeCount {
  uint64_t files = 0, folders = 0, bytes = 0;
  std::vector<std::string> unreached;
};
bool countTree(const std::string &dir, TreeCount *count);
// The longest path the exports take (a buffer of 260 bytes).
enum { PART_PATH_MAX = 259 };
// Why the exports cannot reach `path` (a file, or a folder's entries, which
// are listed through `path`\*.*): it is longer than they take. Empty when
// they can.
std::string pastPathLimit(const std::string &path, EntryKind kind);
uint64_t clustersFor(uint64_t bytes);

// ---- The installed release ----------------------------------------------------------
enum ReleaseState { RELEASE_NONE, RELEASE_UNFINISHED, RELEASE_INSTALLED };
// What \kaluconf.ini says; *version is its [FenoCraft] Version when installed.
ReleaseState readRelease(std::string *version);

// ---- Commands ---------------------------------------------------------------------------
// Each takes its operands and the letters of the options given (l, R, r, f
// for --force, y for --yes), all checked against the command's own before
// any disk is opened.
using Args = std::vector<std::string>;
int cmdInfo(const Args &a, const std::string &flags);
int cmdLs(const Args &a, const std::string &flags);
int cmdCat(const Args &a, const std::string &flags);
int cmdGet(const Args &a, const std::string &flags);
int cmdPut(const Args &a, const std::string &flags);
int cmdRm(const Args &a, const std::string &flags);
int cmdMv(const Args &a, const std::string &flags);
int cmdMkdir(const Args &a, const std::string &flags);
int cmdRmdir(const Args &a, const std::string &flags);
int cmdReset(const Args &a, const std::string &flags);
int cmdVersion(const Args &a, const std::string &flags);
int cmdInfoJson(void);  // info --json
inline bool hasFlag(const std::string &flags, char f) { return flags.find(f) != std::string::npos; }
// "N thing" or "N things".
std::string counted(uint64_t n, const char *thing);
// Why an export failed on `path`, from its last error and what the path is.
int openFailure(const std::string &path, EntryKind wanted);
// Why an entry could not be made in a folder that exists (no room, in use).
int createFailure(const std::string &path);
