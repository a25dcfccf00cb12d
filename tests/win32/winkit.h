// Test kit of the Win32 suite (run under Wine): scratch folders inside the
// prefix's drive C:, copies of the disk images the suite's set-up made with
// the Linux tools, child processes with their own environment whose output
// comes back through a pipe, and the programs of the build.
#pragma once

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

using WinEnv = std::vector<std::pair<std::string, std::string>>;

std::string winBinDir();      // the deliverables (QvKalu.dll, SKTRAW32.DLL, ...)
std::string winTestBinDir();  // the probes
std::string winTestData();    // images made by the set-up: standard.img, pd0.img

// A fresh folder for one test under the test data folder, removed at the end.
struct WinTempDir {
  std::string path;
  WinTempDir();
  ~WinTempDir();
  std::string operator/(const std::string &name) const { return path + "\\" + name; }
};

// Copies the set-up's standard disk (FAT16 data partition, FAT12 utility
// partition of type 0x12 at sector 22528) into dir; returns the copy's path.
std::string standardDiskCopy(const WinTempDir &dir);
void copyInto(const std::string &from, const std::string &to);

struct WinChild {
  HANDLE process = nullptr;
  HANDLE out = nullptr;
  std::string output;
};
// Starts `commandLine` (program path first) with the variables of env set
// ("" removes one) and every KALU_ variable of this process removed unless
// named; stdout and stderr come back through one pipe.
WinChild startWinChild(const std::string &program, const std::string &commandLine, const WinEnv &env,
                       const std::string &cwd = "");
bool waitForWinOutput(WinChild &c, const std::string &text);  // true when found before the child ended
DWORD finishWinChild(WinChild &c);                            // waits, collects the output; exit code
void killWinChild(WinChild &c);                               // TerminateProcess and wait
DWORD runWinChild(const std::string &program, const std::string &commandLine, const WinEnv &env,
                  std::string *output, const std::string &cwd = "");

std::string readWinFile(const std::string &path);
// Deterministic contents as probe_core's "write" makes them, and its "sum".
std::string probeSum(long size, int seed);
