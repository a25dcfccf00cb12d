// kalubench: the library side of the benchmarks. "put DIR [PARTDIR]" writes
// every file of a local folder, and its folders in turn, into the partition
// (the root, or PARTDIR, made first) in 9216-byte calls, as the updater
// does; "get DIR" reads every plain file of the root back into a local
// folder; "mount" attaches (a first attach when no other process holds the
// block) and prints how many read calls the attach made. Disk from
// KALU_PHYSICALDRIVE0.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kalu_core.h"

// The local side moves in 1 MiB transfers, so that the harness's own reads
// and writes stay out of the figure (a buffer that setvbuf is not given is
// only the default 4 KiB, whatever size it is asked for).
static char localBuffer[1 << 20];

static int put(const std::string &dir, const std::string &target) {
  DIR *d = opendir(dir.c_str());
  if (!d) return 1;
  std::vector<std::string> names;
  while (dirent *e = readdir(d))
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  closedir(d);
  static char buf[9216];
  for (const std::string &n : names) {
    std::string local = dir + "/" + n, part = target + "\\" + n;
    struct stat st;
    if (stat(local.c_str(), &st) != 0) return 1;
    if (S_ISDIR(st.st_mode)) {
      if (KaLu_mkdir(part.c_str()) != 0) return 5;
      int rc = put(local, part);
      if (rc) return rc;
      continue;
    }
    FILE *in = fopen(local.c_str(), "rb");
    KALU_HANDLE h = KaLu_fopen(part.c_str(), "w");
    if (!in || !h) return 2;
    setvbuf(in, localBuffer, _IOFBF, sizeof localBuffer);
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, in)) > 0)
      if (KaLu_fwrite(buf, 1, (int)got, h) != (int)got) return 3;
    fclose(in);
    if (KaLu_fclose(h) != 0) return 4;
  }
  return 0;
}

static int get(const std::string &dir) {
  FindRecord r;
  static char buf[9216];
  for (int rc = KaLu_findfirstEx("\\*.*", 0, &r); rc == 0; rc = KaLu_findnextEx(&r)) {
    KALU_HANDLE h = KaLu_fopen((std::string("\\") + r.name).c_str(), "r");
    FILE *out = fopen((dir + "/" + r.name).c_str(), "wb");
    if (!h || !out) return 2;
    setvbuf(out, localBuffer, _IOFBF, sizeof localBuffer);
    int got;
    while ((got = KaLu_fread(buf, 1, sizeof buf, h)) > 0) fwrite(buf, 1, (size_t)got, out);
    fclose(out);
    KaLu_fclose(h);
  }
  return 0;
}

// Read system calls of this process so far, as the kernel counts them.
static long readCalls(void) {
  FILE *f = fopen("/proc/self/io", "r");
  if (!f) return -1;
  char line[128];
  long n = -1;
  while (fgets(line, sizeof line, f))
    if (sscanf(line, "syscr: %ld", &n) == 1) break;
  fclose(f);
  return n;
}

int main(int argc, char **argv) {
  if (argc == 2 && strcmp(argv[1], "mount") == 0) {
    long before = readCalls();
    if (!libraryAttach()) return 2;
    long after = readCalls();
    // The count itself takes one read of /proc/self/io.
    printf("%ld\n", after - before - 1);
    int ok = partitionUsable();
    libraryDetach();
    return ok ? 0 : 1;
  }
  if (argc < 3 || argc > 4 || !libraryAttach()) return 2;
  int rc = 2;
  if (strcmp(argv[1], "put") == 0) {
    std::string target = argc == 4 ? argv[3] : "";
    rc = !target.empty() && KaLu_mkdir(target.c_str()) != 0 ? 5 : put(argv[2], target);
  } else if (strcmp(argv[1], "get") == 0) {
    rc = get(argv[2]);
  }
  libraryDetach();
  return rc;
}
