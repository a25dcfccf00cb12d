// REFRxxxx: the program at the front of every update package. It finds its
// own file, checks the package, unpacks every member into a fresh folder
// under TEMP, starts the updater from there, waits for it, removes the
// folder and ends with the updater's exit code. An interruption is passed on
// to the updater; the run then ends with the whole work folder removed.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "container.h"
#include "plat.h"

static int silentMode = 0;
static char silentSwitch[12];  // 11 characters and the terminator
static std::string startFolder;
static std::string workFolder;
static const char TOKEN[] = "-MkfwLhfsj_Prawv";

static void printPackageBanner(void) {
  printf("\n%-56.56sVersion %-7.7s\n", "e-FenoCraft Update Utility", "B.02.00");
  printf("Copyright (c) FenoCraft Corporation. All rights reserved.\n\n");
  fflush(stdout);
}

static void printUsage(void) {
  platSay(silentMode, "REFRxxxx.EXE [/S | /H]\n\nwhere:\n\r /S defines silent mode operation. All users entries will be "
      "automatically\n\r \r answer with YES and no output will be generated on the screen.\n\r /H issues a help "
      "message with the product name,version,copyright and the\n\r \r command line syntax.\n");
}

static void quitPrompt(void) {
  if (silentMode) return;
  platSay(silentMode, "\nPress any key to quit...");
  platReadKey();
}

static const char *errorText(void) { return strerror(errno); }

// The files of a folder go; its subfolders too when `deep` (after an
// interruption, which leaves the updater's expanded tree behind).
static int clearFolder(const std::string &folder, bool deep) {
  std::vector<PlatListEntry> list;
  if (!platListFolder(folder.c_str(), &list)) return 0;
  for (size_t i = 2; i < list.size(); i++) {
    std::string path = folder + "/" + list[i].name;
    if (deep && list[i].folder) {
      clearFolder(path, true);
      platRemoveFolder(path.c_str());
      continue;
    }
    platClearReadOnly(path.c_str());
    platDeleteFile(path.c_str());
  }
  return 1;
}

static void removeWorkFolder(bool deep = false) {
  platChangeFolder(startFolder.c_str());
  if (clearFolder(workFolder, deep)) platRemoveFolder(workFolder.c_str());
}

// A signed package runs only while its bytes still match its signature, as
// the system judges them, and refuses before it writes anything; whether
// the signer is trusted is the system's decision, made before this program
// started. An unsigned package runs as ever.
static int signatureHolds(const std::string &path) {
  char why[512];
  if (platSignatureHolds(path.c_str(), why, sizeof why)) return 1;
  printf("%s", INCONSISTENCY_MESSAGE);
  fflush(stdout);
  platSay(silentMode, "The package was changed after it was signed: %s", why);
  quitPrompt();
  return 0;
}

// Diagnostic seam: tests may state the free megabytes of TEMP's drive.
static int freeMegabytes(const std::string &temp, uint64_t *mb) {
  if (const char *v = platEnv("KALU_TEST_FREE_MB")) {
    *mb = strtoull(v, nullptr, 10);
    return 1;
  }
  uint64_t bytes;
  if (!platFreeSpace(temp.c_str(), &bytes)) return 0;
  *mb = bytes / 1024 / 1024;
  return 1;
}

static int checkFreeSpace(const std::string &temp, const PackageTrailer &trailer) {
  uint64_t mb;
  if (!freeMegabytes(temp, &mb)) {
    platSay(silentMode, "generic error\n");
    return 0;
  }
  if (mb < trailer.requiredMb) {
    platSay(silentMode, "There is not enough space in the hard drive to proceed with the update.\n\nThis utility requires at least "
        "%ld MBytes of free space in the temporary\ndirectory drive.\n",
        (long)trailer.requiredMb);
    return 0;
  }
  return 1;
}

// A name not present yet, new for this process: "s", the process number in
// base 32, and a serial when that is taken.
static std::string freshFolderName(const std::string &temp) {
  const char digits[] = "0123456789abcdefghijklmnopqrstuv";
  std::string pid;
  for (unsigned long v = (unsigned long)getpid(); v || pid.empty(); v /= 32) pid.insert(pid.begin(), digits[v % 32]);
  std::string base = temp + "/s" + pid, name = base;
  for (int serial = 1; platIsFolder(name.c_str()) || access(name.c_str(), F_OK) == 0; serial++)
    name = base + "." + std::to_string(serial);
  return name;
}

// A member moves in blocks of fifty progress steps; the progress line
// still follows every 20480-byte step, as when each step was one read and
// one write.
static int extractMember(FILE *package, const MemberHeader &header, const char *name) {
  constexpr uint32_t STEP = 20480, CHUNK = 50 * STEP;
  uint8_t *buffer = static_cast<uint8_t *>(malloc(CHUNK));
  if (!buffer) {
    platSay(silentMode, "Insufficient memory.\n");
    return 0;
  }
  char label[64];
  snprintf(label, sizeof label, "\rProcessing file '%s'...", name);
  platSay(silentMode, "%-40.40s0%%", label);
  FILE *out = platOpenFile(name, "wb");
  if (!out) {
    free(buffer);
    platSay(silentMode, "File '%s' does not exists.\n", name);
    return 0;
  }
  uint32_t size = header.dataSize, left = size, crc = 0xFFFFFFFFu;
  while (left > 0) {
    size_t want = left < CHUNK ? left : CHUNK;
    size_t got = platInterrupted() ? 0 : fread(buffer, 1, want, package);
    // Of a short read only the whole steps count, as a step read short
    // was never written.
    size_t whole = got == want ? got : got / STEP * STEP;
    crc = crc32Update(whole, crc, buffer);
    size_t put = whole ? fwrite(buffer, 1, whole, out) : 0;
    size_t shown = put == whole ? whole : put / STEP * STEP;
    for (size_t at = 0; at < shown;) {
      size_t n = shown - at < STEP ? shown - at : STEP;
      at += n;
      left -= (uint32_t)n;
      platSay(silentMode, "%-40.40s%d%%", label, (int)((uint64_t)(size - left) * 100 / size));
    }
    if (got != want || put != whole) {
      bool cut = got != want && feof(package);
      fclose(package);
      fclose(out);
      free(buffer);
      if (cut) platSay(silentMode, "\nMember '%s' is cut short: the package ends inside its data.\n", name);
      else if (!platInterrupted()) platSay(silentMode, "\n%s.\n", errorText());
      return 0;
    }
  }
  bool ok = (crc ^ 0xFFFFFFFFu) == header.dataCrc;
  if (ok) {
    platSay(silentMode, "%-40.40sOK  \n", label);
  } else {
    fclose(package);
    platSay(silentMode, "%-40.40sBad CRC\n", label);
  }
  fclose(out);
  free(buffer);
  return ok;
}

// The updater binds QvKalu.dll at load time, and this host's loader matches
// library names exactly: a member stored in another letter case is given
// the exact name as well (a second link to the same file).
static void provideLibraryName(void) {
  static const char LIBRARY[] = "QvKalu.dll";
  char found[4096];
  if (access(LIBRARY, F_OK) == 0 || !platResolveCase(LIBRARY, found, sizeof found)) return;
  if (strcmp(found, LIBRARY) != 0) platLinkFile(found, LIBRARY);
}

int main(int argc, char **argv) {
  platTrapInterrupt();
  for (int i = 1; i < argc; i++) {
    const char *a = argv[i];
    int letter = platSwitchLetter(a);
    if (!letter) continue;
    if (letter == 'H' || letter == 'h') {
      printPackageBanner();
      printUsage();
      return 0;
    }
    if (letter == 'S' || letter == 's') {
      silentMode = 1;
      snprintf(silentSwitch, sizeof silentSwitch, "%s", a);  // cut to 11 characters
    }
  }
  // The package is this program's own file, whatever folder it was started from.
  char self[4096];
  std::string packagePath = platExePath(self, sizeof self) ? std::string(self) : std::string(argv[0]);
  if (!silentMode) printPackageBanner();
  crc32Table();
  FILE *package = platOpenFile(packagePath.c_str(), "rb");
  if (!package) {
    platSay(silentMode, "File '%s' does not exists.\n", packagePath.c_str());
    quitPrompt();
    return 1;
  }
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) {
    platSay(silentMode, "%s\n", errorText());
    quitPrompt();
    return 1;
  }
  startFolder = cwd;
  std::string temp = platTempFolder();
  if (!platChangeFolder(temp.c_str())) {
    if (!platChangeFolder("/")) platSay(silentMode, "%s\n", errorText());
    quitPrompt();
    return 1;
  }
  PackageTrailer trailer;
  if (!readTrailer(package, &trailer, !silentMode)) return 5;
  if (packageSeal.signedPackage && !signatureHolds(packagePath)) return 1;
  if (!checkFreeSpace(temp, trailer)) return 5;
  workFolder = freshFolderName(temp);
  if (!platMakeFolder(workFolder.c_str())) {
    platSay(silentMode, "%s\n", errorText());
    quitPrompt();
    return 1;
  }
  if (!platChangeFolder(workFolder.c_str())) {
    int saved = errno;
    platRemoveFolder(workFolder.c_str());
    errno = saved;
    platSay(silentMode, "%s\n", errorText());
    quitPrompt();
    return 1;
  }
  if (!platCanStartProgramsIn(workFolder.c_str())) {
    removeWorkFolder();
    platSay(silentMode, "Programs cannot be started from the TEMP folder %s: its file system does not allow it.\n"
        "Set TEMP to another folder and start the update again.\n", temp.c_str());
    quitPrompt();
    return 1;
  }
  if (!checkStub(package, trailer, !silentMode)) {
    removeWorkFolder();
    quitPrompt();
    return 1;
  }
  MemberHeader header;
  for (;;) {
    if (!readMemberHeader(package, &header)) {
      if (feof(package)) platSay(silentMode, "The package is shorter than its trailer says: it ends inside a member header.\n");
      else platSay(silentMode, "%s\n", errorText());
      removeWorkFolder();
      return 2;
    }
    if (!headerIsConsistent(header) || ((header.type == 'T' || header.type == 'I') && !memberNameIsPlain(header))) {
      printf("%s", INCONSISTENCY_MESSAGE);
      fflush(stdout);
      removeWorkFolder();
      return 2;
    }
    if (header.type != 'T' && header.type != 'I') break;
    char name[20] = {};
    memcpy(name, header.name, strnlen(header.name, sizeof header.name));
    if (access(name, F_OK) == 0 || platIsFolder(name)) {
      platClearReadOnly(name);
      platDeleteFile(name);
    }
    if (!extractMember(package, header, name)) {
      removeWorkFolder();
      return platInterrupted() ? platInterrupted() : 2;
    }
    if (header.type == 'I') break;
  }
  fclose(package);
  provideLibraryName();
  std::vector<std::string> args = {workFolder + "/KaLuRefr.exe"};
  if (silentMode) args.push_back(silentSwitch);
  args.push_back(workFolder);
  args.push_back(TOKEN);
  int code = -1;
  if (!platRunProgram(args[0].c_str(), args, &code)) {
    code = platInterrupted() ? platInterrupted() : -1;
    if (code == -1) platSay(silentMode, "KaLuRefr.exe could not be started from %s.\n", workFolder.c_str());
  }
  removeWorkFolder(platInterrupted() != 0);
  return code;
}
