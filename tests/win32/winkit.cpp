// Test kit of the Win32 suite (see winkit.h).
#include "winkit.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>

// A folder named by a variable, a host path (/...) reached through drive Z:.
static std::string envOr(const char *name, const char *fallback) {
  // An unset or empty variable gives the fallback; a host path such as "/tmp/bin" becomes
  // "Z:\tmp\bin" (drive prefix first, then every slash turned to a backslash).
  const char *v = getenv(name);
  std::string s = v && *v ? v : fallback;
  if (s[0] == '/') s = "Z:" + s;
  for (char &c : s)
    if (c == '/') c = '\\';
  return s;
}

std::string winBinDir() { return envOr("KALU_WIN_BIN_DIR", "."); }
std::string winTestBinDir() { return envOr("KALU_WIN_TEST_BIN_DIR", "."); }
std::string winTestData() { return envOr("KALU_WIN_TEST_DATA", "C:\\kalu-tests"); }

static void removeTree(const std::string &path) {
  WIN32_FIND_DATAA f;
  HANDLE h = FindFirstFileA((path + "\\*").c_str(), &f);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      std::string n = f.cFileName, full = path + "\\" + n;
      if (n == "." || n == "..") continue;
      // Cleared first because DeleteFileA and RemoveDirectoryA refuse read-only entries; failures
      // are ignored, so a held file simply stays.
      SetFileAttributesA(full.c_str(), FILE_ATTRIBUTE_NORMAL);
      if (f.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        removeTree(full);
      else
        DeleteFileA(full.c_str());
    } while (FindNextFileA(h, &f));
    FindClose(h);
  }
  // Runs after the contents are gone, since RemoveDirectoryA only removes an empty folder.
  RemoveDirectoryA(path.c_str());
}

WinTempDir::WinTempDir() {
  const ::testing::TestInfo *t = ::testing::UnitTest::GetInstance()->current_test_info();
  // One folder per test and process, e.g.
  // "C:\kalu-tests\Win32Disk.NoDiskGivesTheSystemsText.1234"; "scratch" stands in for the test
  // name outside a running test.
  path = winTestData() + "\\" + (t ? std::string(t->test_suite_name()) + "." + t->name() : "scratch") + "." +
         std::to_string(GetCurrentProcessId());
  // Clears what an earlier process with the same id left behind, so each test starts from an empty
  // folder.
  removeTree(path);
  CreateDirectoryA(path.c_str(), nullptr);
}

WinTempDir::~WinTempDir() { removeTree(path); }

void copyInto(const std::string &from, const std::string &to) {
  // Overwrites an existing target; on failure the assertion ends only this function, so callers go
  // on with the test already marked failed.
  ASSERT_TRUE(CopyFileA(from.c_str(), to.c_str(), FALSE)) << from << " -> " << to << ": " << GetLastError();
}

std::string standardDiskCopy(const WinTempDir &dir) {
  std::string img = dir / "disk.img";
  copyInto(winTestData() + "\\standard.img", img);
  return img;
}

// The environment block of a child: this process's variables without the
// KALU_ ones, then `env` (an empty value leaves the variable out).
static std::string environmentBlock(const WinEnv &env) {
  std::map<std::string, std::string> vars;
  char *block = GetEnvironmentStringsA();
  for (char *p = block; *p; p += strlen(p) + 1) {
    std::string kv = p;
    // The search starts at index 1 because the per-drive entries Windows keeps ("=C:=C:\...")
    // begin with '='.
    size_t eq = kv.find('=', 1);
    if (eq == std::string::npos || kv.rfind("KALU_", 0) == 0) continue;
    if (kv.rfind("KALU_WIN_", 0) == 0) continue;
    vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  FreeEnvironmentStringsA(block);
  for (const auto &kv : env) {
    // An empty value removes the variable rather than setting it empty.
    if (kv.second.empty())
      vars.erase(kv.first);
    else
      vars[kv.first] = kv.second;
  }
  std::string out;
  for (const auto &kv : vars) out += kv.first + "=" + kv.second + '\0';
  // Each entry ends in a NUL and the block in a second one; the map puts the names in sorted
  // order.
  return out + '\0';
}

WinChild startWinChild(const std::string &program, const std::string &commandLine, const WinEnv &env,
                       const std::string &cwd) {
  WinChild c;
  SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
  HANDLE readEnd, writeEnd;
  if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) return c;
  // Only the write end goes to the child.
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOA si;
  ZeroMemory(&si, sizeof si);
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nul;
  si.hStdOutput = writeEnd;
  si.hStdError = writeEnd;
  PROCESS_INFORMATION pi;
  std::string line = commandLine, block = environmentBlock(env);
  // The command line is passed as a writable buffer because CreateProcessA may modify it.
  BOOL ok = CreateProcessA(program.c_str(), &line[0], nullptr, nullptr, TRUE, 0, &block[0],
                           cwd.empty() ? nullptr : cwd.c_str(), &si, &pi);
  // The parent's copy of the write end must close, or ReadFile would never see the pipe end when
  // the child exits and the reads would block forever.
  CloseHandle(writeEnd);
  CloseHandle(nul);
  // On failure both handles stay null, so finishWinChild returns 0xFFFFFFFF and waitForWinOutput
  // returns false.
  if (!ok) {
    CloseHandle(readEnd);
    ADD_FAILURE() << "cannot start " << program << ": " << GetLastError();
    return c;
  }
  CloseHandle(pi.hThread);
  c.process = pi.hProcess;
  c.out = readEnd;
  return c;
}

bool waitForWinOutput(WinChild &c, const std::string &text) {
  char buf[4096];
  DWORD n;
  while (c.output.find(text) == std::string::npos) {
    // Blocks until data arrives; a broken pipe or an empty read means every writer has gone.
    // Output accumulates, so text split across two reads is still found.
    if (!c.out || !ReadFile(c.out, buf, sizeof buf, &n, nullptr) || n == 0) return false;
    c.output.append(buf, n);
  }
  return true;
}

DWORD finishWinChild(WinChild &c) {
  if (!c.process) return 0xFFFFFFFF;
  // Text the child never prints, so this drains the pipe to its end; draining before the wait
  // keeps a child blocked on a full pipe from stalling it.
  waitForWinOutput(c, std::string("\0never", 6));
  WaitForSingleObject(c.process, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(c.process, &code);
  CloseHandle(c.process);
  if (c.out) CloseHandle(c.out);
  // Cleared so a later finish or kill returns at once.
  c.process = c.out = nullptr;
  return code;
}

void killWinChild(WinChild &c) {
  if (!c.process) return;
  TerminateProcess(c.process, 1);
  finishWinChild(c);
}

DWORD runWinChild(const std::string &program, const std::string &commandLine, const WinEnv &env,
                  std::string *output, const std::string &cwd) {
  WinChild c = startWinChild(program, commandLine, env, cwd);
  DWORD code = finishWinChild(c);
  if (output) *output = c.output;
  return code;
}

std::string readWinFile(const std::string &path) {
  std::string s;
  if (FILE *f = fopen(path.c_str(), "rb")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fclose(f);
  }
  return s;
}

std::string probeSum(long size, int seed) {
  unsigned long long sum = 0;
  // Byte k is the low 8 bits of k*7+seed, weighted by k+1: size 2, seed 5 gives bytes 5 and 12, so
  // 1*5 + 2*12 = 29.
  for (long k = 0; k < size; k++) sum += (unsigned long long)(k + 1) * (uint8_t)(k * 7 + seed);
  return "size=" + std::to_string(size) + " sum=" + std::to_string(sum);
}
