// kalu: the command-line tool for those who build and service utility
// partitions. This file owns the command line, the help texts, the choice of
// disk and the loading of QvKalu.dll.
//
// The library attaches to the disk when it is loaded, so -d IMAGE must reach
// the environment (KALU_PHYSICALDRIVE0) before that. The tool therefore loads
// the library at run time, after it has set the variable and checked the
// disk, and binds the exports by name: this works alike on both hosts, needs
// no second process, and a disk that cannot be used gets the tool's own
// message instead of a failed load.
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "bootsector.h"
#include "kalu.h"
#include "plat.h"

KaluExports lib;

int fail(int code, const std::string &what, const std::string &why) {
  fflush(stdout);
  if (what.empty())
    fprintf(stderr, "kalu: %s\n", why.c_str());
  else
    fprintf(stderr, "kalu: %s: %s\n", what.c_str(), why.c_str());
  return code;
}

// A call that failed because another process held the library's lock
// past its wait looked at nothing: that is said, never "no partition".
bool lockNotHad(void) {
  if (lib.getLastError() != 3) return false;
  fail(KX_IN_USE, disk.path, "in use: another process held the library's lock for the whole wait");
  return true;
}

struct Command {
  const char *name;
  int (*run)(const Args &, const std::string &);
  const char *usage;
  const char *help;
  const char *options;   // option letters it takes: f stands for --force, y for --yes, j for --json
  size_t minOps, maxOps; // how many operands
  const char *opsWhy;    // what it says when their number is wrong
  bool writes;           // refused on a disk that cannot be written
};

static const size_t MANY = (size_t)-1;

static const Command commands[] = {
    {"info", cmdInfo, "info [--json]",
     "Whether a utility partition was found; its MBR entry (counted from 1 as fdisk\n"
     "does), FAT type, clusters and layout, capacity, installed release and the\n"
     "files and bytes it holds. --json: the same as one JSON object, stable for\n"
     "scripts: disk, partition (null when none; exit 3), fileSystem, clusterBytes,\n"
     "capacityBytes, freeBytes, label, release {state: installed, unfinished or\n"
     "none; version}, bootFiles.\n",
     "j", 0, 0, "takes no arguments", false},
    {"ls", cmdLs, "ls [-l] [-R] [PATH]",
     "Lists a folder (default the root), a file or a pattern in the order of the\n"
     "directory. -l: attributes (d folder, v label, r read-only, h hidden, s system,\n"
     "a archive), date, time and size. -R: folders below as well.\n",
     "lR", 0, 1, "takes one path", false},
    {"cat", cmdCat, "cat PATH", "Writes a file of the partition to standard output.\n", "", 1, 1, "takes one path",
     false},
    {"get", cmdGet, "get [-r] PART_PATH... LOCAL",
     "Copies a file out (into LOCAL, or into the folder LOCAL), with the entry's\n"
     "date and time. -r: copies the folder PART_PATH so that the folder LOCAL holds\n"
     "what it holds (LOCAL is made when missing); a name that cannot be copied is\n"
     "named and passed over, the rest is copied, and the exit code is 12.\n"
     "Several paths, or a pattern in the last part (get '\\DOCS\\*.TXT' out), copy\n"
     "each file (with -r each folder too) into the folder LOCAL, which must exist.\n",
     "r", 2, MANY, "takes a partition path and a local path", false},
    {"put", cmdPut, "put [-r] [--force] LOCAL... PART_PATH",
     "Copies a local file in (an existing file is replaced once the new copy is\n"
     "complete beside it; into a folder it keeps its name). -r: PART_PATH becomes\n"
     "a folder holding what the local folder holds. Several sources go into the\n"
     "folder PART_PATH, each under its own name; so does one when PART_PATH ends\n"
     "in \\ or /. That folder must exist (exit 4 when not). Every name must be 8.3; all are checked, and the room, before\n"
     "anything is written. A boot file (IO.SYS, MSDOS.SYS, QVSTART.SYS in the root)\n"
     "or a read-only, system or hidden file is replaced only with --force;\n"
     "without it nothing is copied (exit 12).\n",
     "rf", 2, MANY, "takes a local path and a partition path", true},
    {"rm", cmdRm, "rm [--force] PATTERN...",
     "Deletes the files that match each pattern. Folders and the volume label are\n"
     "never deleted. The boot files IO.SYS, MSDOS.SYS and QVSTART.SYS of the root\n"
     "and read-only, system and hidden files are left alone and named (exit 12)\n"
     "unless --force is given.\n",
     "f", 1, MANY, "needs a path or pattern", true},
    {"mv", cmdMv, "mv [--force] PATH NEW_NAME",
     "Renames files within their folder; PATH may be a pattern, NEW_NAME takes\n"
     "wildcards as the library does (mv \\*.TXT *.BAK: each match keeps what a\n"
     "* or ? stands over). Every new name is checked first: one that exists, or\n"
     "that two files would get, renames nothing. Folders are not renamed; boot\n"
     "files and read-only, system and hidden files only with --force (else\n"
     "named, exit 12).\n",
     "f", 2, 2, "takes a path and a new name", true},
    {"mkdir", cmdMkdir, "mkdir PATH", "Makes a folder; its parent must exist.\n", "", 1, 1, "takes one path", true},
    {"rmdir", cmdRmdir, "rmdir [--force] PATH",
     "Removes an empty folder. A read-only, system or hidden one is left alone\n"
     "and named (exit 12) unless --force is given.\n",
     "f", 1, 1, "takes one path", true},
    {"reset", cmdReset, "reset [--yes]",
     "Empties the partition down to IO.SYS, MSDOS.SYS, the label and QVSTART.SYS.\n"
     "Asks first unless --yes is given.\n",
     "y", 0, 0, "takes no path", true},
    {"version", cmdVersion, "version",
     "Prints the installed release: [FenoCraft] Version of \\kaluconf.ini. The exit\n"
     "code tells the state, stable for scripts: 0 installed, 13 an installation\n"
     "did not finish, 4 none (no \\kaluconf.ini), 3 no utility partition.\n", "",
     0, 0, "takes no arguments", false},
};

static const char *const patternHelp =
    "Patterns (ls, get, rm, mv) have * and ? in their last part: * stands for any\n"
    "run of characters, ? for one; case does not matter.\n"
    "* and *.* match every name, *. the names without an extension, *.TXT those\n"
    "ending in .TXT; . and .. are never matched.\n";

static void printMainHelp(FILE *to) {
  fputs("usage: kalu [-d IMAGE] COMMAND [ARGS]\n"
        "Looks into and changes the hidden utility partition through QvKalu.dll.\n\n"
        "  -d IMAGE   use the disk image file IMAGE as drive 0 for this run (before or\n"
        "             after the command). Without it the library's drive rules apply:\n"
        "             KALU_PHYSICALDRIVE0..4 when set, else the host's disks, so on a\n"
        "             real PC it is the real first fixed disk (administrator or root\n"
        "             rights needed).\n\n"
        "commands:\n",
        to);
  for (const Command &c : commands) fprintf(to, "  kalu %s\n", c.usage);
  fputs("\nPartition paths start at the root: \\DIAG\\README.TXT (/ is taken as \\).\n", to);
  fputs(patternHelp, to);
  fputs("The whole command line is checked before any disk is opened; -- ends the\n"
        "options. kalu COMMAND --help tells more.\n\n"
        "exit codes: 0 done, 1 failed, 2 usage, 3 no utility partition, 4 not found,\n"
        "5 in use, 6 no room, 7 not 8.3 or bad path, 8 exists, 9 folder not empty,\n"
        "10 disk or image not usable (missing, read-only, no access), 11 reset not\n"
        "confirmed, 12 not everything done (each file left alone is named), 13 version:\n"
        "an installation did not finish, 66 the library could not attach (its\n"
        "message says why); 129, 130, 143 interrupted (hang-up, Ctrl-C, termination\n"
        "request: the run stops at its next step, removes a partial copy and says\n"
        "what was left).\n",
        to);
}

static int usageError(const Command *cmd, const std::string &what, const std::string &why) {
  return fail(KX_USAGE, what, why + " (usage: kalu " + (cmd ? cmd->usage : "[-d IMAGE] COMMAND [ARGS]") + ")");
}

// The command line as a whole: the command, -d IMAGE wherever it stands, the
// options (before or after the command) and the operands. Everything is
// checked here, before the disk is looked at or the library loaded.
struct CommandLine {
  const Command *cmd = nullptr;
  const char *image = nullptr;
  std::string flags;
  Args operands;
  bool help = false;
};

static int parseCommandLine(int argc, char **argv, CommandLine *cl) {
  std::vector<std::string> options;
  bool optionsDone = false;
  std::string firstWord;
  for (int i = 1; i < argc; i++) {
    std::string s = argv[i];
    if (optionsDone || s.size() < 2 || s[0] != '-') {
      if (firstWord.empty() && !cl->cmd) {
        firstWord = s;
        for (const Command &c : commands)
          if (s == c.name) cl->cmd = &c;
        if (!cl->cmd) return fail(KX_USAGE, s, "unknown command (kalu --help lists them)");
      } else {
        cl->operands.push_back(s);
      }
    } else if (s == "--") {
      optionsDone = true;
    } else if (s == "-d") {
      if (cl->image) return usageError(cl->cmd, "-d", "given twice");
      if (i + 1 >= argc) return usageError(cl->cmd, "-d", "needs an image file");
      cl->image = argv[++i];
    } else if (s == "--help" || s == "-h") {
      cl->help = true;
    } else {
      options.push_back(s);
    }
  }
  if (cl->help) return KX_OK;
  if (!cl->cmd) {
    if (!cl->image && options.empty()) {  // nothing at all: the whole usage
      printMainHelp(stderr);
      return KX_USAGE;
    }
    std::string why = "no command given";
    for (const Command &c : commands)
      if (cl->image && !strcmp(cl->image, c.name))
        why += std::string(": -d took '") + c.name + "' as its image file";
    return usageError(nullptr, "", why);
  }
  for (const std::string &s : options) {
    std::string letters = s == "--force" ? "f" : s == "--yes" ? "y" : s == "--json" ? "j" : s[1] == '-' ? "-" : s.substr(1);
    if (letters.find_first_not_of(cl->cmd->options) != std::string::npos || (letters == "y" && s != "--yes") ||
        (letters == "j" && s != "--json"))
      return usageError(cl->cmd, cl->cmd->name, "unknown option " + s);
    cl->flags += letters;
  }
  size_t n = cl->operands.size();
  if (n < cl->cmd->minOps || n > cl->cmd->maxOps) return usageError(cl->cmd, cl->cmd->name, cl->cmd->opsWhy);
  return KX_OK;
}

// Whether the disk can be used before the library attaches to it: an image
// given with -d must exist, and some drive must be fixed media. A command
// that writes refuses a disk image that cannot be written.
static int prepareDisk(const char *image, bool writes) {
  if (image) {
    uint64_t size;
    if (platIsFolder(image)) return fail(KX_NO_DISK, image, "is a folder, not a disk image");
    if (!platFileSize(image, &size)) return fail(KX_NO_DISK, image, "image not found");
    if (!platSetEnv("KALU_PHYSICALDRIVE0", image)) return fail(KX_FAILED, image, "cannot set KALU_PHYSICALDRIVE0");
  }
  int rc = readDiskLayout();
  if (rc == KX_OK && writes && diskReadOnly())
    return fail(KX_NO_DISK, disk.path, "read-only image: nothing can be written (reading commands work)");
  return rc;
}

static int loadLibrary(void) {
  char err[512] = "";
  void *m = platLibLoad("QvKalu.dll", err, sizeof err);
  if (!m && platLibLoadRefused()) return KX_ATTACH;  // the library has said why
  if (!m) return fail(KX_FAILED, "QvKalu.dll", std::string(err, strcspn(err, "\n")));
  bool ok = true;
  auto bind = [&](auto *slot, const char *name) {
    void *p = platLibSymbol(m, name, err, sizeof err);
    if (!p) ok = false;
    *slot = reinterpret_cast<std::remove_pointer_t<decltype(slot)>>(p);
  };
  bind(&lib.isPresent, "KaLu_is_present");
  bind(&lib.fopen, "KaLu_fopen");
  bind(&lib.fclose, "KaLu_fclose");
  bind(&lib.fread, "KaLu_fread");
  bind(&lib.fwrite, "KaLu_fwrite");
  bind(&lib.remove, "KaLu_delete");
  bind(&lib.rename, "KaLu_rename");
  bind(&lib.mkdir, "KaLu_mkdir");
  bind(&lib.rmdir, "KaLu_rmdir");
  bind(&lib.findfirstEx, "KaLu_findfirstEx");
  bind(&lib.findnextEx, "KaLu_findnextEx");
  bind(&lib.resetContents, "KaLu_resetContents");
  bind(&lib.getLastError, "KaLu_getLastError");
  if (!ok) return fail(KX_FAILED, "QvKalu.dll", std::string(err, strcspn(err, "\n")));
  return KX_OK;
}

// A volume larger than a mount holds: the library refuses to attach with
// its own message ("Partition too big", "Too many entries on root
// directory") and ends the process as it loads, so the limit and what to do
// about it are said before the load.
static void sayMountLimit(void) {
  if (disk.entry < 0) return;
  if (disk.sectorsPerFat > MOUNT_FAT_SECTORS_MAX)
    fail(KX_ATTACH, disk.path,
         "a FAT of " + counted(disk.sectorsPerFat, "sector") + "; the library takes " +
             std::to_string(MOUNT_FAT_SECTORS_MAX) +
             " at most: format the partition with a larger cluster size (fewer clusters, a smaller FAT)");
  else if (disk.rootEntries > MOUNT_ROOT_ENTRIES_MAX)
    fail(KX_ATTACH, disk.path,
         "a root directory of " + std::to_string(disk.rootEntries) + " entries; the library takes " +
             std::to_string(MOUNT_ROOT_ENTRIES_MAX) + " at most: format the partition with " +
             std::to_string(MOUNT_ROOT_ENTRIES_MAX) + " root entries or fewer");
}

int main(int argc, char **argv) {
  CommandLine cl;
  int rc = parseCommandLine(argc, argv, &cl);
  if (rc != KX_OK) return rc;
  if (cl.help) {
    if (!cl.cmd) {
      printMainHelp(stdout);
    } else {
      printf("usage: kalu [-d IMAGE] %s\n%s", cl.cmd->usage, cl.cmd->help);
      if (cl.cmd->run == cmdLs || cl.cmd->run == cmdGet || cl.cmd->run == cmdRm || cl.cmd->run == cmdMv)
        fputs(patternHelp, stdout);
    }
    return KX_OK;
  }
  if ((rc = prepareDisk(cl.image, cl.cmd->writes)) != KX_OK) return rc;
  sayMountLimit();
  if ((rc = loadLibrary()) != KX_OK) return rc;
  if (cl.cmd->run != cmdInfo && lib.isPresent() <= 0) {
    if (lockNotHad()) return KX_IN_USE;
    return noPartition();
  }
  // From here a Ctrl-C or a termination request is recorded: each command
  // stops at its next step (a copy at its next block), removes what it left
  // half made and says what was done; the run then ends with the signal's code.
  platTrapInterrupt();
  rc = cl.cmd->run(cl.operands, cl.flags);
  int signalCode = platInterrupted();
  if (signalCode == 0 || rc == signalCode) return rc;
  fail(signalCode, "", "interrupted");
  return signalCode;
}
