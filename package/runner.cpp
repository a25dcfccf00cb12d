// REFRxxxx: the program at the front of every update package. It finds its
// own file, checks the package, unpacks every member into a fresh folder
// under TEMP, starts the updater from there, waits for it, removes the
// folder and ends with the updater's exit code. An interruption is passed on
// to the updater; the run then ends with the whole work folder removed.
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "container.h"
#include "plat.h"
#include "runlog.h"
#include "runreport.h"
#include "zip_listing.h"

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

// The work folder, made by this run and entered; every member stays held
// until the run is over. Everything after its creation goes through the
// working folder or the held folder, never again through workFolder's path.
static PlatWorkFolder heldFolder;
struct HeldMember {
  std::string name;
  intptr_t handle;
};
static std::vector<HeldMember> heldMembers;

static void releaseMember(const char *name) {
  for (size_t i = 0; i < heldMembers.size(); i++)
    if (strcasecmp(heldMembers[i].name.c_str(), name) == 0) {  // names match in any case
      platReleaseFile(heldMembers[i].handle);
      heldMembers.erase(heldMembers.begin() + (long)i);
      return;
    }
}

// Also after an interruption or an updater killed by a signal, which leave
// the updater's expanded tree behind: the whole folder goes.
static void removeWorkFolder(void) {
  for (HeldMember &m : heldMembers) platReleaseFile(m.handle);
  heldMembers.clear();
  platRemoveWorkFolder(&heldFolder, workFolder.c_str(), startFolder.c_str());
}

// A signed package runs only while its bytes still match its signature, as
// the system judges them, and refuses before it writes anything; whether
// the signer is trusted is the system's decision, made before this program
// started. An unsigned package runs as ever.
static int signatureHolds(FILE *package, const std::string &path) {
  char why[512];
  if (platSignatureHolds(package, path.c_str(), why, sizeof why)) return 1;
  printf("%s", INCONSISTENCY_MESSAGE);
  fflush(stdout);
  platSay(silentMode, "The package was changed after it was signed: %s", why);
  runReason("the package's bytes no longer match its signature: %.*s", (int)strcspn(why, "\r\n"), why);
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

static int readPackageAt(void *context, uint64_t offset, void *buffer, size_t length) {
  FILE *f = static_cast<FILE *>(context);
  return offset <= 0x7FFFFFFF && fseek(f, (long)offset, SEEK_SET) == 0 && fread(buffer, 1, length, f) == length;
}

struct ArchiveSlice {
  FILE *file;
  uint64_t start;
};
static int readArchiveAt(void *context, uint64_t offset, void *buffer, size_t length) {
  ArchiveSlice *a = static_cast<ArchiveSlice *>(context);
  return readPackageAt(a->file, a->start + offset, buffer, length);
}

// The room the run takes in TEMP, from the package's own sizes: every
// member, and the release archive expanded as its listing states. Odd
// headers count nothing here: the member loop reports them.
static uint64_t roomTheRunTakes(FILE *package, const PackageTrailer &trailer) {
  std::vector<uint64_t> members;
  uint64_t expanded = 0;
  uint64_t at = trailer.stubLength;
  MemberHeader header;
  while (readPackageAt(package, at, &header, sizeof header) && headerIsConsistent(header) &&
         (header.type == 'T' || header.type == 'I')) {
    members.push_back(header.dataSize);
    at += sizeof header;
    char name[20] = {};
    memcpy(name, header.name, strnlen(header.name, sizeof header.name));
    std::vector<ZipEntry> entries;
    ArchiveSlice slice = {package, at};
    if (strcasecmp(name, "vFC_KaLu.zip") == 0 && zipListing(header.dataSize, readArchiveAt, &slice, &entries))
      expanded = roomForExpanded(entries);
    at += header.dataSize;
    if (header.type == 'I') break;
  }
  return roomForFiles(members, 1) + expanded;
}

// Enough room in TEMP: the megabytes the trailer asks for, and what the
// members and the expanded release will take, so that a run never starts
// unpacking what it cannot finish (where the archiver would stop to ask).
static int checkFreeSpace(const std::string &temp, const PackageTrailer &trailer, FILE *package) {
  uint64_t mb;
  if (!freeMegabytes(temp, &mb)) {
    runReason("the free space of TEMP %s cannot be determined", temp.c_str());
    platSay(silentMode, "generic error\n");
    return 0;
  }
  uint64_t room = roomTheRunTakes(package, trailer);
  uint64_t neededMb = (room + 1024 * 1024 - 1) / (1024 * 1024);
  if (neededMb < trailer.requiredMb) neededMb = trailer.requiredMb;
  runLog("TEMP %s: %llu MB free, the run needs %llu MB", temp.c_str(), (unsigned long long)mb,
         (unsigned long long)neededMb);
  if (mb < neededMb) {
    runReason("too little room in TEMP %s: %llu MB free, the run needs %llu MB", temp.c_str(),
              (unsigned long long)mb, (unsigned long long)neededMb);
    platSay(silentMode, "There is not enough space in the hard drive to proceed with the update.\n\nThis utility requires at least "
        "%ld MBytes of free space in the temporary\ndirectory drive.\n",
        (long)neededMb);
    return 0;
  }
  return 1;
}

// A name no one can foresee: "s" and ten base-32 digits drawn from the
// system's random source, so that nobody can take it in a shared TEMP
// before this run does.
static std::string unforeseeableName(void) {
  static std::random_device random;
  const char digits[] = "0123456789abcdefghijklmnopqrstuv";
  uint64_t bits = ((uint64_t)random() << 32) ^ random();
  std::string name = "s";
  for (int k = 0; k < 10; k++, bits >>= 5) name += digits[bits & 31];
  return name;
}

// A folder new for this process, made and entered under a fresh
// unforeseeable name while a name is found taken. 0 with errno set.
static int makeFreshFolder(const std::string &temp) {
  for (int attempt = 0; attempt < 100; attempt++) {
    workFolder = temp + "/" + unforeseeableName();
    if (platMakeWorkFolder(workFolder.c_str(), &heldFolder)) return 1;
    if (errno != EEXIST) return 0;
  }
  return 0;
}

// TEMP must be a folder where no other user can move or replace what this
// run makes (the updater and its libraries run from there, as root where
// root starts the package). From here on it is used in its own spelling,
// free of links. 0 after saying why.
static int tempIsPrivate(std::string *temp) {
  char why[1024];
  if (platTempIsPrivate(temp->c_str(), temp, why, sizeof why)) return 1;
  runReason("TEMP %s cannot be used for the update: %s", temp->c_str(), why);
  platSay(silentMode, "The TEMP folder %s cannot be used for the update: %s.\n"
      "Set TEMP to a folder of your own and start the update again.\n", temp->c_str(), why);
  quitPrompt();
  return 0;
}

// A member moves in blocks of fifty progress steps; the progress line
// still follows every 20480-byte step, as when each step was one read and
// one write.
static int extractMember(FILE *package, const MemberHeader &header, const char *name) {
  constexpr uint32_t STEP = 20480, CHUNK = 50 * STEP;
  uint8_t *buffer = static_cast<uint8_t *>(malloc(CHUNK));
  if (!buffer) {
    runReason("no memory to unpack member %s", name);
    platSay(silentMode, "Insufficient memory.\n");
    return 0;
  }
  char label[64];
  snprintf(label, sizeof label, "\rProcessing file '%s'...", name);
  platSay(silentMode, "%-40.40s0%%", label);
  FILE *out = platCreateNewFile(name, 1);
  if (!out) {
    free(buffer);
    runReason("member %s cannot be created in the work folder: %s", name, errorText());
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
      if (cut) runReason("member %s is cut short: the package ends inside its data", name);
      else if (!platInterrupted()) runReason("member %s could not be unpacked: %s", name, errorText());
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
    runReason("member %s fails its CRC", name);
  }
  bool closed = fclose(out) == 0;
  free(buffer);
  if (ok && !closed) {
    runReason("member %s could not be written in the work folder: %s", name, errorText());
    fclose(package);
    platSay(silentMode, "\n%s.\n", errorText());
    return 0;
  }
  // Held from now on: nobody changes or replaces it before it has run.
  intptr_t held = ok ? platHoldFile(name) : -1;
  if (ok && held == -1) {
    runReason("member %s could not be held in the work folder: %s", name, errorText());
    fclose(package);
    platSay(silentMode, "\n%s.\n", errorText());
    return 0;
  }
  if (ok) heldMembers.push_back({name, held});
  if (ok) runLog("unpacked %s, %lu bytes", name, (unsigned long)size);
  return ok;
}

// The last member ends exactly where the trailer begins, as the builder
// writes a package and as its verification demands: bytes between them
// (or a member that runs into the trailer) make a damaged package, which
// is refused before anything is started.
static int membersEndAtTrailer(FILE *package) {
  long long at = ftello(package);
  if (at >= 0 && (uint64_t)at + sizeof(PackageTrailer) == packageSeal.end) return 1;
  runReason("bytes stand between the last member and the trailer");
  printf("%s", INCONSISTENCY_MESSAGE);
  fflush(stdout);
  return 0;
}

// In a signed package every program member (a program to start or a
// library the updater loads) must be signed itself and still match its
// signature, checked through the handle that holds it, before anything
// starts: application control judges programs started from TEMP by their
// own publisher, and the package's signature says nothing of them once
// they are unpacked. The first that fails is named, in a silent run too
// (as the package's own refusal is).
static int programMembersSigned(void) {
  for (const HeldMember &m : heldMembers) {
    if (!memberIsProgram(m.name.c_str())) continue;
    char why[400];
    if (platHeldFileSigned(m.handle, m.name.c_str(), why, sizeof why)) continue;
    runReason("the member %s of this signed package is not signed, or was changed after it was signed: %.*s",
              m.name.c_str(), (int)strcspn(why, "\r\n"), why);
    printf("The member '%s' of this signed package is not signed, or was changed after it was signed: %s",
           m.name.c_str(), why);
    fflush(stdout);
    return 0;
  }
  return 1;
}

// Diagnostic seam: with KALU_TEST_START_GATE=FILE the run waits (up to a
// minute) for FILE to exist before it starts the updater, so that a test
// can change TEMP at that moment.
static void waitAtStartGate(void) {
  const char *gate = platEnv("KALU_TEST_START_GATE");
  for (int waited = 0; gate && waited < 6000 && access(gate, F_OK) != 0; waited++) usleep(10000);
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

// /H, and the spellings people try for help: --help, -? and /?. A person
// asking for help never wants an update; other unknown switches are
// ignored as ever.
static bool asksForHelp(const char *arg, int letter) {
  return letter == 'H' || letter == 'h' || letter == '?' || strcmp(arg, "--help") == 0;
}

static int runPackage(int argc, char **argv) {
  platTrapInterrupt();
  for (int i = 1; i < argc; i++) {
    const char *a = argv[i];
    if (takeReportSwitch(a)) continue;
    int letter = platSwitchLetter(a);
    if (!letter) continue;
    if (asksForHelp(a, letter)) {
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
  char cwd[4096];
  bool cwdKnown = getcwd(cwd, sizeof cwd) != nullptr;
  std::string temp = platTempFolder();
  reportStart(packagePath, cwdKnown ? cwd : "", temp);
  FILE *package = platOpenFile(packagePath.c_str(), "rb");
  if (!package) {
    runReason("the package file %s cannot be opened: %s", packagePath.c_str(), errorText());
    platSay(silentMode, "File '%s' does not exists.\n", packagePath.c_str());
    quitPrompt();
    return 1;
  }
  if (!cwdKnown) {
    runReason("the working folder cannot be determined: %s", errorText());
    platSay(silentMode, "%s\n", errorText());
    quitPrompt();
    return 1;
  }
  startFolder = cwd;
  if (!platChangeFolder(temp.c_str())) {
    runReason("TEMP %s cannot be entered: %s", temp.c_str(), errorText());
    if (!platChangeFolder("/")) platSay(silentMode, "%s\n", errorText());
    quitPrompt();
    return 1;
  }
  PackageTrailer trailer;
  if (!readTrailer(package, &trailer, !silentMode)) {
    runReason("the package's trailer is damaged or missing");
    return 5;
  }
  reportPackage(packagePath, package, packageSeal.signedPackage);
  if (packageSeal.signedPackage && !signatureHolds(package, packagePath)) return 1;
  if (!checkFreeSpace(temp, trailer, package)) return 5;
  if (!tempIsPrivate(&temp)) return 1;
  if (!makeFreshFolder(temp)) {
    runReason("the work folder %s cannot be made: %s", workFolder.c_str(), errorText());
    platSay(silentMode, "%s\n", errorText());
    quitPrompt();
    return 1;
  }
  runLog("work folder %s", workFolder.c_str());
  if (!platCanStartProgramsIn(".")) {
    runReason("programs cannot be started from TEMP %s: its file system does not allow it", temp.c_str());
    removeWorkFolder();
    platSay(silentMode, "Programs cannot be started from the TEMP folder %s: its file system does not allow it.\n"
        "Set TEMP to another folder and start the update again.\n", temp.c_str());
    quitPrompt();
    return 1;
  }
  if (!checkStub(package, trailer, !silentMode)) {
    runReason("the runner's own image is damaged: it fails its CRC");
    removeWorkFolder();
    quitPrompt();
    return 1;
  }
  MemberHeader header;
  for (;;) {
    if (!readMemberHeader(package, &header)) {
      if (feof(package)) platSay(silentMode, "The package is shorter than its trailer says: it ends inside a member header.\n");
      else platSay(silentMode, "%s\n", errorText());
      runReason(feof(package) ? "the package ends inside a member header" : "a member header cannot be read");
      removeWorkFolder();
      return 2;
    }
    if (!headerIsConsistent(header) || ((header.type == 'T' || header.type == 'I') && !memberNameIsPlain(header))) {
      runReason("a member header is damaged (its CRC, its mark or its name)");
      printf("%s", INCONSISTENCY_MESSAGE);
      fflush(stdout);
      removeWorkFolder();
      return 2;
    }
    if (header.type != 'T' && header.type != 'I') break;
    char name[20] = {};
    memcpy(name, header.name, strnlen(header.name, sizeof header.name));
    // A later member of the same name replaces the earlier one.
    releaseMember(name);
    platDeleteFile(name);
    if (!extractMember(package, header, name)) {
      removeWorkFolder();
      return platInterrupted() ? platInterrupted() : 2;
    }
    if (header.type == 'I') break;
  }
  if (!membersEndAtTrailer(package)) {
    fclose(package);
    removeWorkFolder();
    return 2;
  }
  fclose(package);
  if (packageSeal.signedPackage && !programMembersSigned()) {
    removeWorkFolder();
    quitPrompt();
    return 1;
  }
  provideLibraryName();
  std::vector<std::string> args = {workFolder + "/KaLuRefr.exe"};
  if (silentMode) args.push_back(silentSwitch);
  args.push_back(workFolder);
  args.push_back(TOKEN);
  waitAtStartGate();
  runLog("starting the updater KaLuRefr.exe%s", checkRequested ? " for the check" : "");
  int code = -1;
  // Started from the working folder, the folder this run made and holds.
  if (!platRunProgram("KaLuRefr.exe", args, &code)) {
    code = platInterrupted() ? platInterrupted() : -1;
    if (code == -1) platSay(silentMode, "KaLuRefr.exe could not be started from %s.\n", workFolder.c_str());
  }
  reportUpdaterOutcome();
  removeWorkFolder();
  runLog("updater ended with code %d; work folder removed", code);
  return code;
}

int main(int argc, char **argv) { return reportEnd(runPackage(argc, argv)); }
