// Fuzz target: the mount of a utility partition from a hostile disk image
// (MBR entries, boot sector, FAT, directories), then the export calls that
// walk what was mounted: both searches of the root, a search of a
// subdirectory, open and read of a file, a path lookup, a delete and a
// mkdir. The input is the start of the disk; the harness writes it to an
// image file of fixed size (zeros after the input) that drive 0 names, and
// attaches the static core in this process under a namespace of its own.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kalu_core.h"
#include "scratch.h"

enum : uint64_t { IMAGE_BYTES = 8u << 20 };  // partitions may reach past the input
static std::string image;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  image = scratchFile("disk.img");
  setenv("KALU_NAMESPACE", ("kalufuzz" + std::to_string(getpid())).c_str(), 1);
  setenv("KALU_PHYSICALDRIVE0", image.c_str(), 1);
  for (const char *v : {"KALU_PHYSICALDRIVE1", "KALU_PHYSICALDRIVE2", "KALU_PHYSICALDRIVE3", "KALU_PHYSICALDRIVE4",
                        "KALU_PLATFORM_ID", "KALU_IO_TRACE", "KALU_IO_TRANSFERS", "KALU_IO_FAIL_WRITE_AT",
                        "KALU_IO_CUT_WRITE_AT"})
    unsetenv(v);
  setenv("KALU_TEST_LOCK_WAIT_MS", "2000", 1);
  return 0;
}

static bool writeImage(const uint8_t *data, size_t size) {
  int fd = open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  bool ok = write(fd, data, size) == (ssize_t)size && ftruncate(fd, IMAGE_BYTES) == 0;
  close(fd);
  return ok;
}

// The first entry of a kind (0 files, ATTR_DIRECTORY directories) that the
// extended search finds, "." and ".." left out, after walking the whole
// directory ("" when none).
static std::string firstName(const std::string &pattern, int kind) {
  std::string first;
  FindRecord r;
  int n = 0;
  for (int rc = KaLu_findfirstEx(pattern.c_str(), kind, &r); rc == 0 && n < 600; rc = KaLu_findnextEx(&r), n++) {
    std::string name(r.name, strnlen(r.name, sizeof r.name));
    if (first.empty() && name != "." && name != "..") first = name;
  }
  return first;
}

// The simple search of the root, to its end.
static void searchRootSimply(void) {
  char name[13];
  SearchRecord s;
  int n = 0;
  for (int rc = KaLu_findfirst("*.*", name, &s); rc == 1 && n < 600; rc = KaLu_findnext(name, &s)) n++;
}

static void readWhole(const std::string &path) {
  KALU_HANDLE h = KaLu_fopen(path.c_str(), "r");
  if (!h) return;
  static uint8_t buffer[4096];
  for (int i = 0; i < 64 && KaLu_fread(buffer, 1, sizeof buffer, h) > 0; i++) {
  }
  KaLu_fgetc(h);
  KaLu_fclose(h);
}

static void walk(void) {
  KaLu_is_present();
  searchRootSimply();
  std::string file = firstName("\\*.*", 0), dir = firstName("\\*.*", ATTR_DIRECTORY);
  std::string inner = dir.empty() ? "" : firstName("\\" + dir + "\\*.*", 0);
  if (!file.empty()) readWhole("\\" + file);
  if (!inner.empty()) {
    std::string path = "\\" + dir + "\\" + inner;
    readWhole(path);
    if (libraryLockWait()) {
      lookupPath(path.c_str(), 0);
      libraryLockRelease();
    }
    KaLu_delete(path.c_str());
  }
  if (!dir.empty()) KaLu_mkdir(("\\" + dir + "\\NEWDIR").c_str());
  KaLu_mkdir("\\NEWDIR");
  KALU_HANDLE h = KaLu_fopen("\\NEWDIR\\NEW.TXT", "w");
  if (h) {
    KaLu_fwrite("fuzz", 1, 4, h);
    KaLu_fclose(h);
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (!writeImage(data, size)) abort();
  if (libraryAttach()) {
    walk();
    libraryDetach();
  }
  return 0;
}
