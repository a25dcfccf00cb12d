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

#include "kalu.h"
#include "plat.h"

KaluExports lib;

int fail(int code, const std::string &what, const std::string &why) {
  fflush(stdout);
  fprintf(stderr, "kalu: %s: %s\n", what.c_str(), why.c_str());
  return code;
}

struct Command {
  const char *name;
  int (*run)(const Args &);
  const char *usage;
  const char *help;
};

static const Command commands[] = {
    {"info", cmdInfo, "info",
     "Whether a utility partition was found; its MBR entry, FAT type, clusters and\n"
     "layout, capacity, installed release and the files and bytes it holds.\n"},
    {"ls", cmdLs, "ls [-l] [-R] [PATH]",
     "Lists a folder (default the root), a file or a pattern in the order of the\n"
     "directory. -l: attributes, date, time and size. -R: folders below as well.\n"},
    {"cat", cmdCat, "cat PATH", "Writes a file of the partition to standard output.\n"},
    {"get", cmdGet, "get [-r] PART_PATH LOCAL",
     "Copies a file out (into LOCAL, or into the folder LOCAL). -r: copies the\n"
     "folder PART_PATH so that the folder LOCAL holds what it holds (LOCAL is made\n"
     "when missing).\n"},
    {"put", cmdPut, "put [-r] LOCAL PART_PATH",
     "Copies a local file in (an existing file is replaced; into a folder it keeps\n"
     "its name). -r: PART_PATH becomes a folder holding what the local folder\n"
     "holds. Every name must be 8.3; all are checked, and the room, before\n"
     "anything is written.\n"},
    {"rm", cmdRm, "rm PATTERN...",
     "Deletes the files that match each pattern (* and ? in the last part).\n"},
    {"mv", cmdMv, "mv PATH NEW_NAME",
     "Renames files within their folder; wildcards as the library takes them\n"
     "(mv \\*.TXT *.BAK). Folders are not renamed.\n"},
    {"mkdir", cmdMkdir, "mkdir PATH", "Makes a folder; its parent must exist.\n"},
    {"rmdir", cmdRmdir, "rmdir PATH", "Removes an empty folder.\n"},
    {"reset", cmdReset, "reset [--yes]",
     "Empties the partition down to IO.SYS, MSDOS.SYS, the label and QVSTART.SYS.\n"
     "Asks first unless --yes is given.\n"},
    {"version", cmdVersion, "version",
     "Prints the installed release: [FenoCraft] Version of \\kaluconf.ini.\n"},
};

static void printMainHelp(FILE *to) {
  fputs("usage: kalu [-d IMAGE] COMMAND [ARGS]\n"
        "Looks into and changes the hidden utility partition through QvKalu.dll.\n\n"
        "  -d IMAGE   use the disk image file IMAGE as drive 0 for this run. Without\n"
        "             it the library's drive rules apply: KALU_PHYSICALDRIVE0..4 when\n"
        "             set, else the host's disks, so on a real PC it is the real\n"
        "             first fixed disk (administrator or root rights needed).\n\n"
        "commands:\n",
        to);
  for (const Command &c : commands) fprintf(to, "  kalu %s\n", c.usage);
  fputs("\nPartition paths start at the root: \\DIAG\\README.TXT (/ is taken as \\).\n"
        "kalu COMMAND --help tells more.\n\n"
        "exit codes: 0 done, 1 failed, 2 usage, 3 no utility partition, 4 not found,\n"
        "5 in use, 6 no room, 7 not 8.3 or bad path, 8 exists, 9 folder not empty,\n"
        "10 disk or image not usable (missing, read-only, no access), 11 reset not\n"
        "confirmed, 66 the library could not attach (its message says why).\n",
        to);
}

int usageError(const std::string &cmd, const std::string &why) {
  for (const Command &c : commands)
    if (cmd == c.name) return fail(KX_USAGE, cmd, why + " (usage: kalu " + c.usage + ")");
  return fail(KX_USAGE, cmd, why);
}

int splitOptions(const std::string &cmd, const Args &a, const std::string &allowed, std::string *flags,
                 Args *operands) {
  bool optionsDone = false;
  for (const std::string &s : a) {
    if (optionsDone || s.size() < 2 || s[0] != '-') {
      operands->push_back(s);
    } else if (s == "--") {
      optionsDone = true;
    } else if (s == "--yes" && allowed.find('y') != std::string::npos) {
      *flags += 'y';
    } else if (s[1] != '-' && s.find_first_not_of(allowed, 1) == std::string::npos) {
      *flags += s.substr(1);  // -l, -R, -lR
    } else {
      return usageError(cmd, "unknown option " + s);
    }
  }
  return KX_OK;
}

// Whether the disk can be used before the library attaches to it: an image
// given with -d must exist and be writable (the library opens it for
// writing), and some drive must be fixed media.
static int prepareDisk(const char *image) {
  if (image) {
    uint64_t size;
    if (platIsFolder(image)) return fail(KX_NO_DISK, image, "is a folder, not a disk image");
    if (!platFileSize(image, &size)) return fail(KX_NO_DISK, image, "image not found");
    if (platIsReadOnly(image)) return fail(KX_NO_DISK, image, "read-only image (the library opens it for writing)");
    if (!platSetEnv("KALU_PHYSICALDRIVE0", image)) return fail(KX_FAILED, image, "cannot set KALU_PHYSICALDRIVE0");
  }
  return readDiskLayout();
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

int main(int argc, char **argv) {
  Args args(argv + 1, argv + argc);
  const char *image = nullptr;
  size_t i = 0;
  if (i < args.size() && (args[i] == "--help" || args[i] == "-h")) {
    printMainHelp(stdout);
    return KX_OK;
  }
  if (i < args.size() && args[i] == "-d") {
    if (i + 1 >= args.size()) return fail(KX_USAGE, "-d", "needs an image file");
    image = argv[1 + i + 1];
    i += 2;
  }
  if (i >= args.size()) {
    printMainHelp(stderr);
    return KX_USAGE;
  }
  const Command *cmd = nullptr;
  for (const Command &c : commands)
    if (args[i] == c.name) cmd = &c;
  if (!cmd) return fail(KX_USAGE, args[i], "unknown command (kalu --help lists them)");
  Args rest(args.begin() + (long)i + 1, args.end());
  for (const std::string &s : rest)
    if (s == "--help" || s == "-h") {
      printf("usage: kalu [-d IMAGE] %s\n%s", cmd->usage, cmd->help);
      return KX_OK;
    }
  int rc = prepareDisk(image);
  if (rc != KX_OK) return rc;
  if ((rc = loadLibrary()) != KX_OK) return rc;
  if (cmd->run != cmdInfo && lib.isPresent() <= 0) {
    return fail(KX_NO_PARTITION, disk.path, "no utility partition");
  }
  return cmd->run(rest);
}
