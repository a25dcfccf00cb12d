// Scratch files of a fuzz target: one fresh folder per process, removed with
// its file when the process ends. It lies in memory (/dev/shm) where there is
// one: a disk file system flushes a file rewritten in place on every close,
// which would slow each execution a hundredfold.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>

inline std::string scratchFile(const char *name) {
  static std::string folder, path;
  folder = std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + "/kalufuzz.XXXXXX";
  if (!mkdtemp(&folder[0])) abort();
  path = folder + "/" + name;
  atexit([] {
    unlink(path.c_str());
    rmdir(folder.c_str());
  });
  return path;
}
