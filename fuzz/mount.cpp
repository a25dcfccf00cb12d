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
                        "KALU_PLATFORM_ID", "KALU_IO_TRACE", "KALU_IO_FAIL_WRITE_AT", "KALU_IO_CUT_WRITE_AT"})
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

// A file of the root and one of its subdirectories, as the extended search
// finds them ("" when none).
struct RootNames {
  std::string file, dir;
};

static RootNames searchRoot(void) {
  RootNames found;
  FindRecord r;
  int n = 0;
  for (int rc = KaLu_findfirstEx("\\*.*", ATTR_DIRECTORY, &r); rc == 0 && n < 600; rc = KaLu_findnextEx(&r), n++) {
    std::string name(r.name, strnlen(r.name, sizeof r.name));
    if (name == "." || name == "..") continue;
    std::string &slot = (r.attrib & ATTR_DIRECTORY) ? found.dir : found.file;
    if (slot.empty()) slot = name;
  }
  char name[13];
  SearchRecord s;
  n = 0;
  for (int rc = KaLu_findfirst("*.*", name, &s); rc == 0 && n < 600; rc = KaLu_findnext(name, &s)) n++;
  return found;
}

static std::string searchDir(const std::string &dir) {
  std::string file;
  FindRecord r;
  int n = 0;
  for (int rc = KaLu_findfirstEx(("\\" + dir + "\\*.*").c_str(), 0, &r); rc == 0 && n < 600;
       rc = KaLu_findnextEx(&r), n++)
    if (file.empty() && !(r.attrib & ATTR_DIRECTORY)) file = std::string(r.name, strnlen(r.name, sizeof r.name));
  return file;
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
  RootNames root = searchRoot();
  std::string inner = root.dir.empty() ? "" : searchDir(root.dir);
  if (!root.file.empty()) readWhole("\\" + root.file);
  if (!inner.empty()) {
    std::string path = "\\" + root.dir + "\\" + inner;
    readWhole(path);
    if (libraryLockWait()) {
      lookupPath(path.c_str(), 0);
      libraryLockRelease();
    }
    KaLu_delete(path.c_str());
  }
  if (!root.dir.empty()) KaLu_mkdir(("\\" + root.dir + "\\NEWDIR").c_str());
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
