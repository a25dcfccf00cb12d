// probe_ops: one writing operation of the library's exports, made by a
// program linked with QvKalu.dll at load time, as any program that loads the
// library makes it. Tests cut it before each of its sector writes and judge
// the partition each cut leaves. Exit 0 when the export succeeded, 1 when not.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kalu_api.h"

// Writes SIZE pattern bytes of SEED to PATH opened with MODE, in calls of
// CHUNK bytes: 1 when every call and the close succeeded.
static int writeFile(const char *path, const char *mode, long size, int seed, long chunk) {
  KALU_HANDLE h = KaLu_fopen(path, mode);
  if (!h) return 0;
  std::vector<unsigned char> bytes((size_t)chunk);
  int ok = 1;
  for (long done = 0; done < size && ok;) {
    long n = size - done < chunk ? size - done : chunk;
    for (long k = 0; k < n; k++) bytes[(size_t)k] = (unsigned char)((done + k) * 7 + seed);
    ok = KaLu_fwrite(bytes.data(), 1, (int)n, h) == n;
    done += n;
  }
  return KaLu_fclose(h) == 0 && ok;
}

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  const char *op = argv[1];
  int ok = 0;
  if ((!strcmp(op, "write") || !strcmp(op, "append")) && argc >= 5)
    // write|append PATH SIZE SEED [CHUNK]
    ok = writeFile(argv[2], op[0] == 'w' ? "w" : "a", atol(argv[3]), atoi(argv[4]), argc >= 6 ? atol(argv[5]) : 65536);
  else if (!strcmp(op, "delete") && argc >= 3)
    ok = KaLu_delete(argv[2]) == 0;
  else if (!strcmp(op, "rename") && argc >= 4)
    ok = KaLu_rename(argv[2], argv[3]) == 0;
  else if (!strcmp(op, "mkdir") && argc >= 3)
    ok = KaLu_mkdir(argv[2]) == 0;
  else if (!strcmp(op, "rmdir") && argc >= 3)
    ok = KaLu_rmdir(argv[2]) == 0;
  else if (!strcmp(op, "reset"))
    ok = KaLu_resetContents() == 0;
  else
    return 2;
  printf("%s: %s (last error %d)\n", op, ok ? "done" : "failed", KaLu_getLastError());
  return ok ? 0 : 1;
}
