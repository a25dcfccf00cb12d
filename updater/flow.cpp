// KaLuRefr: the updater's flow. It accepts only the command line the runner
// builds, makes sure the utility partition exists, lets the user quit,
// expands the release with unzip.exe, compares the installed and the new
// version, asks before overwriting, installs, and reports the outcome in a
// message and its exit code. Silent mode prints nothing and answers yes.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "boot_files.h"
#include "plat.h"
#include "runlog.h"
#include "updater.h"

int silentMode = 0;
std::string packageFolder;
std::string namedFolder;
std::string expandedFolder;

static const char TOKEN[] = "-MkfwLhfsj_Prawv";
enum InstallState { STATE_INSTALLED = 0, STATE_UNSET = 1, STATE_NO_PARTITION = 2 };

static const char NOT_FOUND[] =
    "\nIt was not possible to install QV e-FenoCraft within the Utility Partition\nbecause this partition was "
    "not found on your system. Exiting...\n\n\nPress any key to quit...";
static const char LOCK_NOT_HAD[] =
    "\nIt was not possible to install QV e-FenoCraft within the Utility Partition\nbecause another program was "
    "using the partition for the whole wait. Nothing was\nchanged. Close that program and start the update again.\n\n\n"
    "Press any key to quit...";
static const char NO_UPDATE[] = "\nNo update requested. Keeping the current version.\n\n\nPress any key to quit...";
// The line after "Error Copying files." names the cause (the run's reason).
static const char COPY_ERROR[] =
    "\nError Copying files.\n%s\nIt was not possible to install QV e-FenoCraft within the Utility Partition\n\n\n"
    "Press any key to quit...";
static const char SUCCESS[] =
    "\nA new version of FenoCraft was successfully installed in the Utility\nPartition.\n\n\nPress any key to "
    "quit...";

void waitForKey(void) {
  if (!silentMode) platReadKey();
}

void stopIfInterrupted(void) {
  int code = platInterrupted();
  if (!code) return;
  removeLocalTree(expandedFolder);
  removeExpandedFiles();
  runReason("interrupted (%s) before the next partition write", code == 130 ? "Ctrl-C" : code == 143 ? "termination request" : "a signal");
  platExitNow(finishRun(code));
}

static void printUpdaterBanner(void) {
  platSay(silentMode, "e-FenoCraft Update Utility\t\t\tVersion B.02.03\n");
  platSay(silentMode, "Copyright (c) FenoCraft Corporation. All rights reserved.\n\n");
}

static void printUpdaterError(const char *text) { platSay(silentMode, "Error: %s\n\n", text); }

static bool isSilentSwitch(const char *arg) {
  int letter = platSwitchLetter(arg);
  return letter == 'S' || letter == 's';
}

static int partitionPresent(void) { return kalu.isPresent() != 0; }

static int isBarePartition(void) {
  FindRecord record;
  if (kalu.findfirstEx("\\*.*", 0, &record) == -1) return 0;
  bool io = false, msdos = false, qvstart = false;
  int count = 0;
  do {
    count++;
    if (record.attrib & 0x20) {
      io |= strcasecmp(record.name, "IO.SYS") == 0;
      msdos |= strcasecmp(record.name, "MSDOS.SYS") == 0;
      qvstart |= strcasecmp(record.name, "QVSTART.SYS") == 0;
    }
    if (count > 4) return 0;
  } while (kalu.findnextEx(&record) == 0);
  return io && msdos && qvstart;
}

// The local copy of the partition's kaluconf.ini is a file of this run
// alone: made new in the run's work folder under the first free name
// KCONFnnn.TMP, never through a link nor over anything already there, and
// deleted after its one reading.
static FILE *newLocalCopy(std::string *localPath) {
  for (int serial = 0; serial < 1000; serial++) {
    char name[16];
    snprintf(name, sizeof name, "/KCONF%03d.TMP", serial);
    *localPath = packageFolder + name;
    if (FILE *f = platCreateNewFile(localPath->c_str())) return f;
  }
  return nullptr;
}

static int copyFromPartition(const char *partitionPath, std::string *localPath) {
  KALU_HANDLE h = kalu.fopen(partitionPath, "r");
  if (!h) return 0;
  FILE *out = newLocalCopy(localPath);
  if (!out) {
    kalu.fclose(h);
    return 0;
  }
  static char buffer[9216];
  int n;
  while ((n = kalu.fread(buffer, 1, sizeof buffer, h)) > 0)
    if (fwrite(buffer, 1, (size_t)n, out) != (size_t)n) break;
  kalu.fclose(h);
  fclose(out);
  return 1;
}

// A root with \kaluconf.txt and no readable \kaluconf.ini is a commit that
// was cut between its deletion and its rename: unfinished, not foreign.
static bool interruptedCommit(void) {
  KALU_HANDLE h = kalu.fopen("\\kaluconf.txt", "r");
  if (!h) return false;
  kalu.fclose(h);
  return true;
}

static InstallState detectInstallState(void) {
  std::string local;
  if (!copyFromPartition("\\kaluconf.ini", &local)) {
    if (interruptedCommit() || isBarePartition()) return STATE_UNSET;
    runReason("the partition holds no \\kaluconf.ini and its root is not IO.SYS, MSDOS.SYS, the label and "
              "QVSTART.SYS alone: not a utility partition this utility installs into");
    return STATE_NO_PARTITION;
  }
  char version[20];
  platIniRead(local.c_str(), "Fenocraft", "version", "", version, sizeof version);
  platDeleteFile(local.c_str());
  return strcasecmp(version, "empty") == 0 ? STATE_UNSET : STATE_INSTALLED;
}

static int readInstalledVersion(char *out) {
  std::string local;
  if (!copyFromPartition("\\kaluconf.ini", &local)) return 0;
  platIniRead(local.c_str(), "FenoCraft", "Version", "", out, 20);
  platDeleteFile(local.c_str());
  releaseNow = out;
  return 1;
}

static int readNewVersion(char *out) {
  platIniRead((expandedFolder + "/kaluconf.ini").c_str(), "FenoCraft", "Version", "", out, 20);
  return out[0] != 0;
}

// The root's first four entries as the library's emptying of the partition
// needs them (IO.SYS, MSDOS.SYS, the label, QVSTART.SYS): checked before
// anything is asked, so that a partition that cannot take a release is
// "not found" at once rather than refused after the questions.
static bool bootFilesInPlace(void) {
  std::string names[4];
  RootKind kinds[4] = {ROOT_NONE, ROOT_NONE, ROOT_NONE, ROOT_NONE};
  const int wanted[3] = {0x00, 0x10, 0x08};
  const RootKind kindOf[3] = {ROOT_FILE, ROOT_FOLDER, ROOT_LABEL};
  for (int k = 0; k < 3; k++) {
    FindRecord r;
    for (int rc = kalu.findfirstEx("\\*.*", wanted[k], &r); rc == 0; rc = kalu.findnextEx(&r))
      if (r.entryIndex < 4 && r.inRoot) {
        names[r.entryIndex] = r.name;
        kinds[r.entryIndex] = kindOf[k];
      }
  }
  std::string outOfPlace = bootEntryOutOfPlace(names, kinds);
  if (!outOfPlace.empty())
    runReason("the root does not begin with IO.SYS, MSDOS.SYS, the label and QVSTART.SYS: %s is missing or out of place",
              outOfPlace.c_str());
  return outOfPlace.empty();
}

static int showIntro(void) {
  if (silentMode || checkOnly) return 1;
  platSay(silentMode, "\nThis utility will restore or update the QV e-FenoCraft on your hard disk's\nUtility Partition.\n\n"
      "If your system does not have the Utility Partition, this program will not\nrun.\n\n"
      "For the hardware diagnostics and their documentation, visit the FenoCraft\n"
      "support pages at http://support.fenocraft.example/diagnostics.\n\n"
      "Press any key to proceed or ESC to quit...");
  int key = platReadKey();
  stopIfInterrupted();
  platSay(silentMode, "\n");
  runLog("introduction: %s", key == 27 ? "ESC (quit)" : key < 0 ? "end of input (quit)" : "a key (proceed)");
  if (key == 27) runReason("the user quit at the introduction (ESC)");
  if (key < 0) runReason("the introduction found the end of input, which answers as ESC does");
  return key != 27 && key >= 0;  // an ended input answers as ESC does: no update by mistake
}

static int askOverwrite(const char *installed, const char *fresh) {
  if (silentMode || checkOnly) return 1;
  for (;;) {
    platSay(silentMode, "\nThe current version of FenoCraft in your system is: %s\nThis utility is about to install version:      "
        "     %s\n\nDo you want to proceed with the update, overwriting the current version?\nYes (Y) or No (N): ",
        installed, fresh);
    int c = platReadChar();
    stopIfInterrupted();
    if (c < 0) {  // the end of input answers no
      runLog("overwrite question: end of input (no)");
      runReason("the overwrite question found the end of input, which answers no (installed %s, package %s)", installed, fresh);
      return 0;
    }
    if (c == 'y' || c == 'Y' || c == 'n' || c == 'N') {
      // The rest of the answer's line goes, so that it answers no later wait.
      for (int rest = c; rest != '\n' && rest >= 0;) rest = platReadChar();
      runLog("overwrite question: %c", c);
      if (c == 'n' || c == 'N') runReason("the user declined the overwrite (installed %s, package %s)", installed, fresh);
      return c == 'y' || c == 'Y';
    }
  }
}

static int expandArchive(void) {
  char unzip[4096], archive[4096];
  if (!platResolveCase("unzip.exe", unzip, sizeof unzip) ||
      !platResolveCase("vFC_KALU.zip", archive, sizeof archive))
    return 0;
  // Started so that it can never ask (a full disk, a password, a name met
  // twice): no terminal, no input, and told to replace rather than ask.
  int code;
  if (!platRunUnattended(unzip, {unzip, "-qq", "-o", "-d", "./expanded", archive}, &code)) {
    runReason("unzip.exe could not be started");
    return 0;
  }
  if (code != 0) runReason("unzip.exe could not expand %s (its exit code %d)", archive, code);
  else runLog("expanded %s into %s/expanded", archive, namedFolder.c_str());
  return code == 0;
}

// The installation could not be made: the partition keeps what it has, the
// local files go.
static int copyFailed(void) {
  runReason("the installation failed for a cause not named");
  platSay(silentMode, COPY_ERROR, runReasonText().c_str());
  waitForKey();
  removeLocalTree(expandedFolder);
  removeExpandedFiles();
  return finishRun(1);
}

// Everything that can refuse the run does so before the partition is emptied;
// after that, a step that fails (or an interruption) leaves a partition that
// the next run recognises as unfinished, never a success without the new
// kaluconf.ini.
static int install(const char *fresh) {
  if (!diskCanBeWritten() || !releaseNamesAreFree()) return copyFailed();
  if (!markConfig(expandedFolder)) {
    runReason("the configuration's copy KALUCONF.TXT could not be made in the work folder %s (a path too long, or a "
              "local write failed)", namedFolder.c_str());
    return copyFailed();
  }
  if (!treeCanBeInstalled()) return copyFailed();
  if (checkOnly) return checkPassed(fresh);
  stopIfInterrupted();
  if (kalu.resetContents() != 0) {
    runReason("the partition could not be emptied down to its boot files (a sector write failed)");
    return copyFailed();
  }
  releaseNow = "";  // from here until the commit, the partition holds an unfinished installation
  runLog("emptied the partition down to its boot files");
  bool copied = prepareConfig(expandedFolder) && copyTreeToPartition(expandedFolder);
  stopIfInterrupted();
  if (!copied) return copyFailed();
  if (!commitConfig()) {
    runReason("the new \\kaluconf.ini could not be committed (renaming \\kaluconf.txt failed)");
    return copyFailed();
  }
  releaseNow = fresh;
  runLog("committed \\kaluconf.ini: %s installed", fresh);
  removeExpandedFiles();
  platSay(silentMode, SUCCESS);
  waitForKey();
  runReason("installed %s", fresh);
  return finishRun(0);
}

int main(int argc, char **argv) {
  bindLibrary();
  platTrapInterrupt();
  startRunLog();
  silentMode = 0;
  for (int i = 1; i < argc; i++)
    if (isSilentSwitch(argv[i])) silentMode = 1;
  const char *folder = nullptr;
  if (silentMode && argc == 4 && strcmp(argv[3], TOKEN) == 0) folder = argv[2];
  if (!silentMode && argc == 3 && strcmp(argv[2], TOKEN) == 0) folder = argv[1];
  if (!folder) {
    printUpdaterBanner();
    platSay(silentMode, "This utility is a part of FenoCraft update process.\n\n");
    runReason("the updater's command line is not the one the package gives it");
    return finishRun(1);
  }
  // The folder is taken as this process's working folder, where the runner
  // started it, and used through that alone: its name may lead elsewhere by
  // now if another user can write TEMP.
  if (!platIsWorkingFolder(folder)) {
    printUpdaterBanner();
    platSay(silentMode, "The folder %s is not the one this utility runs in. Nothing was changed.\n\n", folder);
    runReason("the folder %s is not the one the updater runs in", folder);
    return finishRun(1);
  }
  namedFolder = folder;
  packageFolder = ".";
  expandedFolder = packageFolder + "/expanded";
  if (!partitionPresent() || detectInstallState() == STATE_NO_PARTITION || !bootFilesInPlace()) {
    // A lock held by another process past the wait tells nothing about
    // the partition: it is not called missing.
    if (kalu.getLastError() == 3) {
      platSay(silentMode, LOCK_NOT_HAD);
      waitForKey();
      runReason("another program held the library's lock for the whole wait");
      return finishRun(1);
    }
    runReason("no utility partition on the first fixed disk");
    platSay(silentMode, NOT_FOUND);
    waitForKey();
    return finishRun(3);
  }
  if (!showIntro()) return finishRun(6);
  bool expanded = expandArchive();
  stopIfInterrupted();
  if (!expanded) {
    printUpdaterError("expanding Ostrel Image File");
    removeExpandedFiles();
    return finishRun(4);
  }
  char fresh[20];
  if (!readNewVersion(fresh)) {
    runReason("the release's kaluconf.ini has no [FenoCraft] Version");
    removeLocalTree(expandedFolder);
    removeExpandedFiles();
    return finishRun(4);
  }
  switch (detectInstallState()) {
    case STATE_INSTALLED: {
      char installed[20];
      if (!readInstalledVersion(installed)) {
        runReason("the installed \\kaluconf.ini could not be read");
        return finishRun(1);
      }
      runLog("installed release %s, package release %s", installed, fresh);
      if (!askOverwrite(installed, fresh)) {
        platSay(silentMode, NO_UPDATE);
        waitForKey();
        removeLocalTree(expandedFolder);
        removeExpandedFiles();
        return finishRun(6);
      }
      return install(fresh);
    }
    case STATE_UNSET:
      runLog("installed release: none or unfinished, package release %s", fresh);
      return install(fresh);
    case STATE_NO_PARTITION:
    default:
      removeLocalTree(expandedFolder);
      return finishRun(3);
  }
}
