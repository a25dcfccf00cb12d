// The platform layer: every host service the library, the runner and the
// updater need, named by what the system asks of it. Nothing else in the
// project touches the host directly. The interface carries no host types
// (descriptors and handles are plain integers or opaque addresses), so a
// second backend for the original platform can sit behind it unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

// ---- Errors -------------------------------------------------------------
// A host error number (errno values on Unix, Win32 error codes on Win32).
// The text is the host's message for it followed by a line end, as the
// original system texts are.
void platErrorText(int code, char *out, size_t outSize);
int platIsAccessDenied(int code);
#ifdef _WIN32
enum {
  PLAT_ERR_IO = 1117 /* ERROR_IO_DEVICE */,
  PLAT_ERR_NOENT = 2 /* ERROR_FILE_NOT_FOUND */,
  PLAT_ERR_FOREIGN_OBJECT = 1307 /* ERROR_INVALID_OWNER */
};
#else
enum { PLAT_ERR_IO = 5 /* EIO */, PLAT_ERR_NOENT = 2 /* ENOENT */, PLAT_ERR_FOREIGN_OBJECT = 1 /* EPERM */ };
#endif

// ---- Named shared objects -------------------------------------------------
// A named object is shared memory that lives while any process holds it.
// Every holder keeps a shared claim on it; the last one to let go removes
// the name. An object found without any live holder is stale and comes back
// zeroed, exactly as a newly created one.
//
// The guard, the lock and the objects are open only to those who may write
// the disk, since whoever can change the block chooses what the next writer
// puts on the partition: on Unix the disk's owner and group with at most its
// permission bits, on Windows NT SYSTEM and the Administrators group (95/98
// has no security). An existing object that another user made, or that is
// open to more users than that, is never joined: it is removed and made
// anew where this process may, else the open fails with
// PLAT_ERR_FOREIGN_OBJECT.
struct PlatObject {
  intptr_t fd;  // host descriptor or handle, -1 when closed
  void *addr;   // the mapped view
  size_t size;
};

// Whose objects these are: the disk that drive `drive` maps to (-1: none,
// or a disk that cannot be looked at: this process's own user alone). Set
// before the guard is taken; Unix only, a no-op elsewhere.
void platObjectsFollowDrive(int drive);
// The identity of the disk at `path` that the objects' names carry on Unix
// (an image's device and inode, a block device's number): the same for
// every path to one disk, different for two disks. 1 ok.
int platDiskIdentity(const char *path, char *out, size_t outSize);

// Serialises attach and detach of all processes of one namespace. Never
// removed. Waits at most timeoutMs (the lock's wait). Returns 1, or 0 with
// *err set.
int platGuardAcquire(uint32_t timeoutMs, int *err);
void platGuardRelease(void);

// Opens or creates the named object `baseName` (namespace prefix applied
// here) of `size` bytes and maps it. *fresh is 1 when its content is new
// (created or stale) and therefore zeroed. Returns 1, or 0 with *err set and
// *failedStep 1 for the create/open step or 2 for the mapping step.
int platObjectOpen(const char *baseName, size_t size, PlatObject *obj, int *fresh, int *err,
                   int *failedStep);
// Drops this process's claim; removes the name when no holder remains.
void platObjectClose(const char *baseName, PlatObject *obj);

// ---- The cross-process lock -------------------------------------------------
// The named lock `baseName` (namespace prefix applied here), shared by every
// process that opens it, with the access rules of the objects above. It is recursive for the
// owning thread, and a lock whose owner died holding it counts as obtained.
// Opened and closed under the guard. Returns 1, or 0 with *err set.
int platLockOpen(const char *baseName, PlatObject *lock, int *err);
void platLockClose(const char *baseName, PlatObject *lock);
enum { PLAT_WAIT_OBTAINED = 0, PLAT_WAIT_TIMEOUT = 1, PLAT_WAIT_FAILED = 2 };
int platLockWait(PlatObject *lock, uint32_t timeoutMs);  // monotonic deadline
void platLockRelease(PlatObject *lock);

// ---- The physical disk ------------------------------------------------------
// Drive d (0..4) maps to KALU_PHYSICALDRIVE<d> when any of those variables is
// set, else to the d-th whole disk of the host.
int platDrivePath(int drive, char *out, size_t outSize);  // 1 when the drive exists
enum { PLAT_MEDIA_REMOVABLE = 11, PLAT_MEDIA_FIXED = 12 };
// The geometry query: 1 with *mediaType, or 0 with *err.
int platDriveQuery(int drive, int *mediaType, int *err);
// Open for reading and writing: a handle >= 0, or -1 with *err.
int platDiskOpen(int drive, int *err);
// Move exactly `sectors` × 512 bytes at byte offset `offset` in one transfer.
// 1, or 0 with *err (a short transfer and a write that reaches the end of an
// image file give PLAT_ERR_IO).
int platDiskRead(int handle, uint64_t offset, void *buffer, uint32_t sectors, int *err);
int platDiskWrite(int handle, uint64_t offset, const void *buffer, uint32_t sectors, int *err);
// The same for a run whose last sectors come from a buffer of their own:
// `sectors` from `buffer`, then `tailSectors` from `tail`, one run on the
// disk from `offset`. Linux gathers the two in one call; Win32 writes them
// through one buffer in one call.
int platDiskWriteJoined(int handle, uint64_t offset, const void *buffer, uint32_t sectors, const void *tail,
                        uint32_t tailSectors, int *err);
void platDiskClose(int handle);

// ---- Diagnostic seams of the sector layer ---------------------------------------
// KALU_IO_TRACE=FILE appends "R <sector>" / "W <sector>" per sector moved;
// KALU_IO_TRANSFERS=FILE appends "R <first> <count>" / "W <first> <count>"
// per host transfer. The write seams count sectors, as the trace does.
// KALU_IO_FAIL_WRITE_AT=n fails the n-th and every later write of the process.
// KALU_IO_CUT_WRITE_AT=n ends the process at once just before its n-th write.
void platIoTrace(char op, uint32_t first, uint32_t count);
// How many of the next `count` sector writes may go ahead before a fault
// seam acts (count when none does). Nothing is counted yet.
uint32_t platIoWritesAllowed(uint32_t count);
void platIoWritesDone(uint32_t count);
// The write that a seam stops: ends the process at once (cut), or counts it
// and returns, the caller then reporting a failed write.
void platIoWriteFault(void);
// Forgets what the seams read from the environment and the write count, for
// tests that change the variables within one process.
void platIoSeamReset(void);

// ---- Platform version and run-time libraries --------------------------------
int platPlatformId(void);  // 2 (NT path) unless KALU_PLATFORM_ID is 1
// Loads `name` through the ordinary DLL search (own folder, current folder,
// LD_LIBRARY_PATH, system folders; names matched without regard to case).
// Returns an opaque module or null with the host's text in errText.
void *platLibLoad(const char *name, char *errText, size_t errSize);
void *platLibSymbol(void *module, const char *symbol, char *errText, size_t errSize);
void platLibFree(void *module);
// Whether the last platLibLoad that failed was refused by the library's own
// load-time entry (it found the library, whose attach failed and said why).
// On this side of the layer a refused load never returns: the library ends
// the process with status 66 itself.
int platLibLoadRefused(void);

// ---- Processes and environment ------------------------------------------------
const char *platEnv(const char *name);  // null when unset or empty
// Sets a variable of this process's environment, seen by libraries loaded
// after it and by programs it starts. 1 ok.
int platSetEnv(const char *name, const char *value);
int platExePath(char *out, size_t outSize);    // the program's own file; 1 ok
int platExeFolder(char *out, size_t outSize);  // 1 ok
// Whether a signed program file still matches its signature: its bytes
// only, never whether its signer is trusted (the system decides that before
// the program starts). 1 it matches; 0 the bytes changed after signing or
// the signature cannot be read, `why` saying so. A host whose programs carry
// no signatures answers 1.
// The file is asked about through `file`, the stream open on it that the
// caller goes on reading (its position is kept), never again through
// `path`, which names it in messages only: what is checked is what is read.
int platSignatureHolds(FILE *file, const char *path, char *why, size_t whySize);
// The same check for a file of the working folder held open (platHoldFile),
// read through that handle, and it must carry a signature: 1 it is signed
// and its bytes match; 0 it is unsigned, changed or unreadable, `why`
// saying so. A host whose programs carry no signatures answers 1.
int platHeldFileSigned(intptr_t held, const char *name, char *why, size_t whySize);
[[noreturn]] void platExitNow(int status);  // flushes stdout, ends at once
// The letter of a command-line switch ("-x" or "/x": x), 0 when the argument
// is no switch. On this host an argument that begins with a slash and holds
// another one is a path, never a switch.
int platSwitchLetter(const char *arg);
// From this call on, an interruption (Ctrl-C, a termination request) no
// longer ends the program at once: it is recorded, passed on to a program
// that platRunProgram is waiting for, and a key or line read it breaks
// returns -1 with the console restored. platInterrupted tells the exit code
// an interrupted program ends with (128 + the signal on this host), else 0.
void platTrapInterrupt(void);
int platInterrupted(void);
// Waits until standard input can give a byte without blocking (or is at
// its end) or an interruption has come, so that a read begun afterwards
// cannot block past an interruption that came just before it.
void platAwaitInput(void);

// ---- Local time -------------------------------------------------------------
struct PlatTime {
  int year, month, day, hour, minute, second;  // month 1..12
};
void platLocalTime(PlatTime *t);

// ---- Local names ------------------------------------------------------------
// Resolves a local path whose exact spelling is absent, component by
// component, to an existing entry that differs only in letter case (the first
// in byte order). Returns 1 with the result in out (the path unchanged when
// nothing matched), 0 when the result does not fit.
int platResolveCase(const char *path, char *out, size_t outSize);

// ---- Local files (every path goes through the case rule) ----------------------
// Opens a local file as fopen does ("rb", "wb"); a file created here gets
// mode 0777 less the umask (the original platform has no execute bit).
FILE *platOpenFile(const char *path, const char *mode);
// Creates a file that did not exist, for writing bytes, readable by its owner
// only (and runnable by it when `runnable`); null when anything (file,
// folder, link) stands at that name. The name is taken exactly as given and
// no link is ever followed.
FILE *platCreateNewFile(const char *path, int runnable = 0);
// Gives an existing file a second name in the same folder (a hard link). 1 ok.
int platLinkFile(const char *existing, const char *newName);
int platDeleteFile(const char *path);     // 1 ok; a read-only file is not deleted
int platMakeFolder(const char *path);     // 1 ok
int platRemoveFolder(const char *path);   // 1 ok; only an empty folder
int platClearReadOnly(const char *path);  // 1 ok: owner read and write
int platIsReadOnly(const char *path);
int platIsFolder(const char *path);
int platFileSize(const char *path, uint64_t *size);  // 1 ok
int platChangeFolder(const char *path);   // 1 ok
struct PlatListEntry {
  std::string name;
  bool folder;
  bool readOnly;
  bool link = false;  // a link (Win32: a reparse point): removed itself, never entered
  uint64_t size = 0;  // a file's size (of a link: what it leads to on Linux, the link's own on Win32)
};
// "." and ".." first, then the other entries sorted by their names compared
// after upper-casing a-z (ties by byte value). 0 when the folder cannot be listed.
int platListFolder(const char *path, std::vector<PlatListEntry> *entries);
// Deletes a file that a listing has just shown, under this exact name, as a
// file that is not read-only; 1 when it is gone.
int platDeleteListedFile(const char *path);
// Opens for reading a file that a listing has just shown, under this exact
// name (no lookup of the name's case), unbuffered: for a caller that reads
// in large blocks and has its size from the listing. Null when it cannot.
FILE *platOpenListedFile(const char *path);
// One read call of the host on a file opened by platOpenFile or
// platOpenListedFile from which stdio has read nothing yet: the bytes read,
// 0 at the end, -1 on a failure (or a signal that broke the call).
long platReadOnce(FILE *f, void *buffer, size_t n);
// The variable TEMP, made absolute against the working folder; where it is
// missing, the host's own choice (here TMPDIR, else /tmp; Win32: the
// system's temporary folder).
std::string platTempFolder(void);
// Whether programs stored in the folder can be started (on this host: its
// file system is not mounted noexec). 1 also when it cannot be told.
int platCanStartProgramsIn(const char *folder);
int platFreeSpace(const char *folder, uint64_t *bytes);  // 1 ok

// ---- The work folder of a run ----------------------------------------------------
// A folder of this run alone, made fresh at `path` and entered (it becomes
// the working folder): mode 0700 here, a protected DACL for the running
// user, SYSTEM and Administrators on Win32. It is held open (Win32: without
// delete sharing, so its name cannot be moved), and everything later done
// in it goes through the working folder or the held handle, never again
// through `path`, which another user may be able to swap in a shared TEMP.
// Returns 1; 0 with errno set (EEXIST when something stands at `path`, so
// that the caller tries another name).
struct PlatWorkFolder {
  intptr_t handle = -1;
};
int platMakeWorkFolder(const char *path, PlatWorkFolder *folder);
// Whether a run may make its work folder in `folder`: nobody but this user
// and the system's administrator can move, replace or enter what it makes
// there. On Unix the folder and every folder above it belong to root or
// this user, and one that others may write is sticky (others cannot then
// move entries they do not own); Win32 asks the same of the folder's owner
// and DACL. 1 with the folder's own spelling, free of links, in *real; 0
// with the reason in `why`.
int platTempIsPrivate(const char *folder, std::string *real, char *why, size_t whySize);
// Keeps a file of the working folder open so that it cannot be changed,
// replaced or deleted (Win32: no write or delete sharing) until released;
// -1 when it cannot be opened. A link is never held.
intptr_t platHoldFile(const char *name);
void platReleaseFile(intptr_t held);
// Changes to `returnTo` and removes the work folder with everything in it.
// Entries go through the held handle; a link is removed itself and never
// followed; the name `path` is removed only while it still names the folder
// that was made. 1 when nothing is left.
int platRemoveWorkFolder(PlatWorkFolder *folder, const char *path, const char *returnTo);
// Whether `path` names this process's working folder (the same folder, not
// merely the same spelling).
int platIsWorkingFolder(const char *path);

// ---- Private-profile (INI) files ------------------------------------------------
// Names match without regard to case, blanks around names and values are
// ignored, a missing file, section or key reads as `def`; the value is cut
// to outSize - 1 characters. Writing replaces the key's value, or adds the
// key (and its section), and leaves every other line as it was.
void platIniRead(const char *file, const char *section, const char *key, const char *def, char *out,
                 size_t outSize);
int platIniWrite(const char *file, const char *section, const char *key, const char *value);  // 1 ok
// The same reading rules over the text of an INI file held in memory.
void platIniReadText(const std::string &text, const char *section, const char *key, const char *def,
                     char *out, size_t outSize);

// ---- Processes and console ------------------------------------------------------
// Starts `program` (a relative name is found in the working folder only,
// and such a program looks for its load-time libraries there first, through
// the folder itself, as the original platform's loader looks in a
// program's own folder)
// with the argument list joined into one command line, each argument quoted
// by the C run-time's rules where it needs it, which the child receives
// split again by the original platform's rules (blanks separate, double
// quotes group, backslashes escape quotes), so that every argument arrives
// exactly; and waits for it. 1 with its exit code (128 + signal when a
// signal ended it), 0 when it could not be started.
int platRunProgram(const char *program, const std::vector<std::string> &args, int *exitCode);
// The same for a program that must never ask anything: no terminal or
// console of its own to ask on, its standard input at its end and its output
// discarded (an archiver's questions about a full disk, a password or a
// duplicated name can then neither show nor wait).
int platRunUnattended(const char *program, const std::vector<std::string> &args, int *exitCode);
// The argument list as one command line that splits back into exactly it.
std::string platJoinCommandLine(const std::vector<std::string> &args);
std::vector<std::string> platSplitCommandLine(const std::string &line);
// printf to standard output, flushed, unless `quiet` (a program's silent mode).
void platSay(int quiet, const char *format, ...) __attribute__((format(printf, 2, 3)));
// One key from standard input, without echo and without Enter on a
// terminal; -1 at the end of input.
int platReadKey(void);
// One character of buffered line input; -1 at the end of input.
int platReadChar(void);

// ---- A run's log and its install record --------------------------------------
// Opens `path` for appending lines: created readable by its owner only when
// missing, never through a link (a symbolic link, a second hard link, a
// reparse point) and never anything but a plain file. Null with the reason
// in *why.
FILE *platOpenLog(const char *path, std::string *why);
// Whether this process runs with the machine's administrative rights
// (root here; on Win32 a member of the Administrators group, elevated).
int platIsAdministrator(void);
// The folder an administrator's run logs to (here /var/log/kalu, Win32
// %ProgramData%\KaLu\Logs).
std::string platAdminLogFolder(void);
// Makes `path` and every missing folder above it. 1 when it stands as a folder.
int platMakeFolders(const char *path);
// The install record: named text fields kept outside the partition for the
// deployment tools (here `install.json` in /var/lib/kalu or KALU_STATE_DIR;
// Win32 the values of HKLM\SOFTWARE\KaLu\UtilityPartition). Write sets
// the fields given and keeps the others; *where names the record. 1 ok,
// else 0 with *why.
using PlatFields = std::vector<std::pair<std::string, std::string>>;
int platRecordWrite(const PlatFields &fields, std::string *where, std::string *why);
// The record's fields as they stand (none when there is no record). 1 ok.
int platRecordRead(PlatFields *fields, std::string *where);
// `text` as a JSON string: quoted, with quotes, backslashes and control
// characters escaped; bytes from 0x80 as they are (UTF-8 text), or each as
// the character of that number (the bytes of a name on a FAT volume).
std::string platJsonString(const std::string &text, bool highBytesEscaped = false);

// ---- Standard streams -------------------------------------------------------------
enum { PLAT_STDIN = 0, PLAT_STDOUT = 1, PLAT_STDERR = 2 };
int platIsTerminal(int stream);  // 1 when the stream is a terminal (console)
// Standard output carries bytes unchanged (no line-end translation).
void platBinaryStdout(void);
