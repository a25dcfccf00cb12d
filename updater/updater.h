// The updater's process-wide records: the switches and folders of the run,
// the library's exports bound by ordinal, and the operations of the flow
// and of the installation.
#pragma once

#include <cstdint>
#include <string>

#include "kalu_api.h"

// ---- Run state ------------------------------------------------------------------
extern int silentMode;
extern std::string packageFolder;   // "." : the working folder, which the command line names
extern std::string namedFolder;     // the folder as the command line names it
extern std::string expandedFolder;  // packageFolder + "/expanded"
enum { LOCAL_PATH_MAX = 259, CONFIG_PATH_MAX = 199 };
// A local path's length as spelled from the named folder, which the limits count.
size_t localLength(const std::string &path);

// ---- The library, bound through its ordinal table only ---------------------------------
struct KaLuExports {
  int (*isPresent)(void);
  KALU_HANDLE (*fopen)(const char *, const char *);
  int (*fclose)(KALU_HANDLE);
  int (*fread)(void *, unsigned int, int, KALU_HANDLE);
  int (*fwrite)(const void *, unsigned int, int, KALU_HANDLE);
  int (*remove)(const char *);
  int (*rename)(const char *, const char *);
  int (*mkdir)(const char *);
  int (*findfirstEx)(const char *, int, FindRecord *);
  int (*findnextEx)(FindRecord *);
  int (*resetContents)(void);
  int (*getLastError)(void);
};
extern KaLuExports kalu;
void bindLibrary(void);

// ---- Console ---------------------------------------------------------------------
void waitForKey(void);              // one key unless silent; end of input counts
// An interrupted run (Ctrl-C, a termination request) ends here, before any
// further partition write: local files removed, the interruption's exit code.
void stopIfInterrupted(void);

// ---- The partition's layout, read before anything is written -------------------------
struct PartitionLayout {
  uint32_t rootEntries;   // root directory entries the library can use
  uint32_t clusterBytes;
};
int readPartitionLayout(PartitionLayout *layout);  // 1 ok

// ---- Installation --------------------------------------------------------------------
// The local half of the configuration transaction, done before the partition
// is emptied: KALUCONF.TXT as a copy of the new configuration, KALUCONF.INI
// marked unfinished. 0 when a path does not fit or a step fails.
int markConfig(const std::string &folder);
// The partition half: the marked file, then the real one, into the root.
int prepareConfig(const std::string &folder);
int copyTreeToPartition(const std::string &folder);
int copyFileToPartition(const std::string &localPath);
int commitConfig(void);  // 1 when the real configuration stands under its name
void copyLocalFile(const std::string &src, const std::string &dst);
void removeLocalTree(const std::string &folder);
void removeExpandedFiles(void);
// The partition path of a local path below expandedFolder ('\' separators);
// empty when it has none or it does not fit the library's paths.
std::string partitionPathOf(const std::string &localPath);
// Whether the expanded tree can be installed at all: names the library keeps
// as they are, paths that fit, root entries within the root's capacity and
// the clusters of files and folders within the partition's. Checked before
// the partition is emptied.
// Called after markConfig, so that the configuration counts as written.
int treeCanBeInstalled(void);
// Whether no top-level name of the release is one the copy cannot make (a
// boot file's, the label's, KALUCONF.TXT). Checked before markConfig.
int releaseNamesAreFree(void);

// ---- The run's outcome, as the log, the runner and the install record see it ----------
extern int checkOnly;            // a dry run: everything is checked, nothing written to the partition
extern std::string releaseNow;   // the release the partition holds now ("" none or unfinished)
// Opens the log the runner names and takes the dry-run request.
void startRunLog(void);
// Ends the run's log with the code and its reason, leaves both and the
// partition's release in the work folder for the runner; returns code.
int finishRun(int code);
// The dry run's end once every check has passed: the install would end with 0.
int checkPassed(const char *fresh);
// Whether the disk can be written at all: a disk image without write
// permission is refused before anything is changed (the reason names it).
int diskCanBeWritten(void);
