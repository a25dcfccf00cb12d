// probe_core: a test driver linked with the static core, for what tests need
// another real process to do: hold the lock, stay attached, poke the block,
// show the arguments it received. Built for every host.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kalu_core.h"

#include <thread>

#include <unistd.h>

[[noreturn]] static void stayAlive(void) {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  const char *cmd = argv[1];
  if (!strcmp(cmd, "args")) {  // the argument list as this program received it
    for (int k = 0; k < argc; k++) printf("[%s]", argv[k]);
    printf("\n");
    return argc > 2 ? atoi(argv[2]) : 0;
  }
  if (!strcmp(cmd, "hold-guard")) {  // takes the attach guard and keeps it
    int err;
    platObjectsFollowDrive(sectorDrive());
    if (!platGuardAcquire(60000, &err)) return 3;
    printf("guarded\n");
    fflush(stdout);
    stayAlive();
  }
  if (!libraryAttach()) return 66;
  if (!strcmp(cmd, "present")) {
    int p = KaLu_is_present();
    printf("present=%d err=%d partIndex=%d\n", p, KaLu_getLastError(), g->partIndex);
  } else if (!strcmp(cmd, "hold-lock")) {
    if (!libraryLockWait()) return 3;
    printf("locked\n");
    fflush(stdout);
    stayAlive();
  } else if (!strcmp(cmd, "forge-sleep")) {
    // A root entry that no one wrote, put into the block's first free root
    // slot only, then stays attached holding the block.
    if (!libraryLockWait()) return 3;
    for (uint32_t i = 0; i < rootEntryCount(); i++) {
      if (g->rootDir[i].name[0]) continue;
      memcpy(g->rootDir[i].name, "FORGED  TXT", 11);
      g->rootDir[i].attr = 0x20;
      break;
    }
    libraryLockRelease();
    printf("forged\n");
    fflush(stdout);
    stayAlive();
  } else if (!strcmp(cmd, "poke-sleep")) {
    if (!libraryLockWait()) return 3;
    memcpy(g->reservedTail, argv[2], strlen(argv[2]) + 1);
    libraryLockRelease();
    printf("attached\n");
    fflush(stdout);
    stayAlive();
  } else if (!strcmp(cmd, "rewrite-boot")) {
    uint32_t start, size;
    uint8_t sector[512];
    if (!partitionBounds(&start, &size) || !readSector(start, sector)) return 3;
    for (int i = 0; i < 2; i++) printf("write %d: %d\n", i + 1, writeSector(start, sector));
  } else if (!strcmp(cmd, "write") && argc >= 5) {
    // write PATH SIZE SEED: a file of SIZE pattern bytes in 9216-byte calls.
    KALU_HANDLE h = KaLu_fopen(argv[2], "w");
    if (!h) return 4;
    long size = atol(argv[3]), seed = atol(argv[4]);
    static uint8_t chunk[9216];
    for (long done = 0; done < size;) {
      long n = size - done < 9216 ? size - done : 9216;
      for (long k = 0; k < n; k++) chunk[k] = (uint8_t)((done + k) * 7 + seed);
      if (KaLu_fwrite(chunk, 1, (int)n, h) != n) return 5;
      done += n;
    }
    printf("close=%d\n", KaLu_fclose(h));
  } else if (!strcmp(cmd, "open-sleep") && argc >= 4) {
    KALU_HANDLE h = KaLu_fopen(argv[2], argv[3]);
    printf("open=%s err=%d\n", h ? "ok" : "null", KaLu_getLastError());
    fflush(stdout);
    stayAlive();
  } else if (!strcmp(cmd, "write-run")) {
    // Five sectors of 0x5A in one run, 100 sectors into the partition.
    uint32_t start, size;
    static uint8_t run[5 * 512];
    memset(run, 0x5A, sizeof run);
    if (!partitionBounds(&start, &size)) return 3;
    printf("written=%u\n", writeSectors(start + 100, 5, run));
  } else if (!strcmp(cmd, "delete") && argc >= 3) {
    printf("delete=%d\n", KaLu_delete(argv[2]));
  } else if (!strcmp(cmd, "create-wait-create") && argc >= 5) {
    // create-wait-create FIRST FLAG SECOND: makes FIRST, waits until the
    // local file FLAG exists, then reports whether FLAG's text names a file
    // it can open, and makes SECOND. Each file holds its own path.
    auto make = [](const char *path) {
      KALU_HANDLE h = KaLu_fopen(path, "w");
      return h && KaLu_fwrite(path, 1, (int)strlen(path), h) == (int)strlen(path) && KaLu_fclose(h) == 0;
    };
    printf("first=%d\n", make(argv[2]));
    fflush(stdout);
    while (access(argv[3], F_OK) != 0) usleep(10000);
    char seen[256] = {};
    FILE *f = fopen(argv[3], "r");
    if (!f || !fgets(seen, sizeof seen, f)) return 3;
    fclose(f);
    KALU_HANDLE h = KaLu_fopen(seen, "r");
    printf("open %s=%s\n", seen, h ? "ok" : "null");
    if (h) KaLu_fclose(h);
    printf("second=%d\n", make(argv[4]));
  } else if (!strcmp(cmd, "read-wait-read") && argc >= 6) {
    // read-wait-read FIRST FLAG SECOND SEED: reads the first 9216 bytes of
    // FIRST, waits until the local file FLAG exists, then reads all of
    // SECOND and reports whether it holds the pattern of SEED.
    static uint8_t chunk[9216];
    KALU_HANDLE h = KaLu_fopen(argv[2], "r");
    printf("first=%d\n", h && KaLu_fread(chunk, 1, sizeof chunk, h) == (int)sizeof chunk);
    if (h) KaLu_fclose(h);
    fflush(stdout);
    while (access(argv[3], F_OK) != 0) usleep(10000);
    h = KaLu_fopen(argv[4], "r");
    long seed = atol(argv[5]), at = 0;
    bool match = h != nullptr;
    for (int n; h && (n = KaLu_fread(chunk, 1, sizeof chunk, h)) > 0; at += n)
      for (int k = 0; k < n; k++) match &= chunk[k] == (uint8_t)((at + k) * 7 + seed);
    if (h) KaLu_fclose(h);
    printf("match=%d bytes=%ld\n", match, at);
  } else if (!strcmp(cmd, "sum") && argc >= 3) {
    // sum PATH: the file's size and a position-weighted sum of its bytes.
    KALU_HANDLE h = KaLu_fopen(argv[2], "r");
    if (!h) return 4;
    static uint8_t chunk[9216];
    unsigned long long size = 0, sum = 0;
    for (int n; (n = KaLu_fread(chunk, 1, sizeof chunk, h)) > 0;)
      for (int k = 0; k < n; k++, size++) sum += (size + 1) * chunk[k];
    KaLu_fclose(h);
    printf("size=%llu sum=%llu rawDisk=%d\n", size, sum, g->rawDisk);
  } else if (!strcmp(cmd, "peek")) {
    printf("tail=[%.16s]\n", (const char *)g->reservedTail);
  } else {
    return 2;
  }
  libraryDetach();
  return 0;
}
