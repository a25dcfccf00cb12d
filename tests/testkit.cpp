// Test kit implementation (see testkit.h).
#include "testkit.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "kalu_core.h"
#include "plat.h"

// Builds test fixtures: scratch folders, FAT disk images made by tools/mkimage.sh and checked with
// mtools and fsck.fat, raw byte patches, child processes whose stdout and stderr share one pipe,
// and an in-process attach of the core under a fresh namespace. Shared objects in /dev/shm belong
// to a namespace when their name starts with the namespace and a dot. Child helpers run in order:
// startChild, waitForOutput any number of times, then finishChild or killChild, which reap the
// child. InProcess builds a ScopedEnv that clears the drive and I/O-seam variables before the
// caller's extras, and restoring it also resets the I/O seam.
std::string binDir() { return KALU_BIN_DIR; }
std::string testBinDir() { return KALU_TEST_BIN_DIR; }
std::string toolsDir() { return KALU_TOOLS_DIR; }

TempDir::TempDir() {
  char tmpl[] = "/tmp/kalutest.XXXXXX";
  // mkdtemp fills in the X characters of tmpl in place and creates the folder with mode 0700;
  // chmod widens it to 0755 so other users, such as the uid 65534 child of runAsOtherUser, can
  // enter it.
  path = mkdtemp(tmpl);
  chmod(path.c_str(), 0755);
}

TempDir::~TempDir() {
  // Setting KALU_KEEP_TEMP to any value keeps the folder for inspection.
  if (!getenv("KALU_KEEP_TEMP")) runShell("rm -rf '" + path + "'");
}

// A test's namespace is named by its process and a count; the attach guard
// of a namespace outlives its last user by design, so a process id that
// comes round again would meet an earlier run's objects. The kit owns these
// names: it removes what is left under a name before handing it out, and
// the objects of every name it handed out when the test process ends.
static void removeNamespaceObjects(const std::string &ns) {
  for (const std::string &name : namespaceObjects(ns)) runShell("rm -rf '/dev/shm/" + name + "'");
}

std::vector<std::string> namespaceObjects(const std::string &ns) {
  std::vector<std::string> names;
  if (DIR *d = opendir("/dev/shm")) {
    while (struct dirent *e = readdir(d))
      if (strncmp(e->d_name, (ns + ".").c_str(), ns.size() + 1) == 0) names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

bool objectExists(const std::string &ns, const std::string &base) {
  for (const std::string &name : namespaceObjects(ns))
    if (name.compare(0, ns.size() + 1 + base.size(), ns + "." + base) == 0) return true;
  return false;
}

std::string objectPath(const std::string &ns, const std::string &base, const std::string &image) {
  char identity[64] = "";
  // The disk's identity makes up the last part of the object's name.
  platDiskIdentity(image.c_str(), identity, sizeof identity);
  return "/dev/shm/" + ns + "." + base + "." + identity;
}

static std::vector<std::string> namespacesHandedOut;

std::string uniqueNamespace() {
  static std::atomic<int> n{0};
  static std::mutex guard;
  // The atomic counter gives distinct names to concurrent callers; for example, the third call in
  // process 4242 yields "kt4242_2".
  std::string ns = "kt" + std::to_string(getpid()) + "_" + std::to_string(n++);
  removeNamespaceObjects(ns);
  std::lock_guard<std::mutex> hold(guard);
  // Captured once, on the first call, so the exit handler can tell the test process from a forked
  // child.
  static pid_t owner = getpid();
  // The list is empty only before the first name is handed out, so the handler is registered once.
  if (namespacesHandedOut.empty())
    atexit([] {  // not in a forked child that leaves through exit()
      if (getpid() != owner) return;
      for (const std::string &name : namespacesHandedOut) removeNamespaceObjects(name);
    });
  namespacesHandedOut.push_back(ns);
  return ns;
}

int runAsOtherUser(const std::function<int()> &body) {
  pid_t pid = fork();
  if (pid == 0) {
    // Groups are dropped before the uid, because once the uid is 65534 the process may no longer
    // change its groups. Exit status 100 reports a failed drop.
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
      _exit(100);
    _exit(body());
  }
  int st = 0;
  waitpid(pid, &st, 0);
  // A child killed by a signal reports 128 plus the signal number; SIGSEGV (11) gives 139.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

static int decodeStatus(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

int runShell(const std::string &cmd, std::string *output) {
  // stderr is merged into the captured output.
  FILE *p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return -1;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  if (output) *output = out;
  return decodeStatus(st);
}

void makeImage(const std::string &path, const std::string &args) {
  std::string out;
  int rc = runShell(toolsDir() + "/mkimage.sh -o '" + path + "' " + args, &out);
  ASSERT_EQ(rc, 0) << out;
}

void makeStandardImage(const std::string &path, const std::string &extra) {
  // The second partition's start and size must stay equal to UTIL_START and UTIL_SIZE, which
  // expectClean uses as its defaults.
  makeImage(path, "-s 65536 -p 6,2048,20480,16,4,512 -p 12,22528,20480,12,8,224 " + extra);
}

std::string standardDisk(const TempDir &dir) {
  std::string img = dir / "disk.img";
  makeStandardImage(img);
  return img;
}

std::string volumeWithFullDir(const TempDir &dir, int sectorsPerCluster, int files) {
  std::string img = dir / "disk.img", sources;
  // The partition starts at sector 2048, the start that the mtools calls below use.
  makeImage(img, "-s 16384 --no-boot-files -p a0,2048,4000,12," + std::to_string(sectorsPerCluster) + ",224");
  runShell("mkdir -p '" + dir / "dirfiles" + "'");
  for (int i = 0; i < files; i++) {
    std::string f = dir / ("dirfiles/F" + std::to_string(i));
    runShell("echo x > '" + f + "'");
    sources += " '" + f + "'";
  }
  EXPECT_EQ(mtools(img, 2048, "mmd ::DIR"), 0);
  // mcopy is skipped when there is nothing to copy.
  if (files) {
    EXPECT_EQ(mtools(img, 2048, "mcopy" + sources + " ::DIR/"), 0);
  }
  return img;
}

void patchBytes(const std::string &path, uint64_t offset, const std::vector<uint8_t> &bytes) {
  int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  // A short write fails the test.
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), (off_t)offset), (ssize_t)bytes.size());
  close(fd);
}

void patchLe16(const std::string &path, uint64_t offset, uint16_t v) {
  // Little-endian order: 0x1234 is written as the bytes 34 12.
  patchBytes(path, offset, {(uint8_t)v, (uint8_t)(v >> 8)});
}

void patchLe32(const std::string &path, uint64_t offset, uint32_t v) {
  patchBytes(path, offset, {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)});
}

std::vector<uint8_t> readBytes(const std::string &path, uint64_t offset, size_t n) {
  std::vector<uint8_t> v(n);
  int fd = open(path.c_str(), O_RDONLY);
  if (fd >= 0) {
    ssize_t got = pread(fd, v.data(), n, (off_t)offset);
    // A read that stops at end of file shrinks the vector; an error or an offset past the end
    // leaves it empty.
    v.resize(got > 0 ? (size_t)got : 0);
    close(fd);
  }
  return v;
}

std::string readFile(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void execInChild(const std::vector<std::string> &argv, const EnvList &env, const std::string &cwd) {
  // Exit status 127 reports a failed chdir or exec.
  if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
  for (const auto &kv : env) {
    if (kv.second.empty())
      unsetenv(kv.first.c_str());
    else
      setenv(kv.first.c_str(), kv.second.c_str(), 1);
  }
  std::vector<char *> args;
  for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  _exit(127);
}

Child startChild(const std::vector<std::string> &argv, const EnvList &env, const std::string &cwd,
                 const std::string &stdinPath) {
  Child c;
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of the executed program; dup2 gives fds 1 and 2 copies
  // without the flag. On failure the Child keeps pid -1.
  if (pipe2(fds, O_CLOEXEC) != 0) return c;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    if (!stdinPath.empty()) {
      int in = open(stdinPath.c_str(), O_RDONLY);
      if (in < 0 || dup2(in, 0) < 0) _exit(127);
    }
    execInChild(argv, env, cwd);
  }
  // The parent closes its write end so that read returns EOF once the child and its descendants
  // close theirs.
  close(fds[1]);
  c.pid = pid;
  c.outFd = fds[0];
  return c;
}

static bool readSome(Child &c, int timeoutMs) {
  struct pollfd p = {c.outFd, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return false;
  char buf[4096];
  ssize_t n = read(c.outFd, buf, sizeof buf);
  // Zero means every writer has closed the pipe; a negative value is a read error.
  if (n <= 0) return false;
  c.output.append(buf, (size_t)n);
  return true;
}

bool waitForOutput(Child &c, const std::string &text, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (c.output.find(text) == std::string::npos) {
    // The remaining time is recomputed on each pass, so the total wait stays within timeoutMs:
    // after 5000 ms of a 20000 ms budget, poll gets 15000.
    int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // Checked once more, because the last read may have completed the text.
    if (left <= 0 || !readSome(c, left)) return c.output.find(text) != std::string::npos;
  }
  return true;
}

int finishChild(Child &c) {
  // Drains until EOF, or until 120 s pass without data, before waitpid, so a child blocked on a
  // full pipe can still finish.
  while (readSome(c, 120000)) {
  }
  close(c.outFd);
  int st = 0;
  waitpid(c.pid, &st, 0);
  // Setting pid to -1 makes a later killChild do nothing.
  c.pid = -1;
  return decodeStatus(st);
}

void killChild(Child &c) {
  if (c.pid <= 0) return;
  kill(c.pid, SIGKILL);
  finishChild(c);
}

int runChild(const std::vector<std::string> &argv, const EnvList &env, std::string *output, const std::string &cwd,
             const std::string &stdinPath) {
  Child c = startChild(argv, env, cwd, stdinPath);
  int rc = finishChild(c);
  if (output) *output = c.output;
  return rc;
}

ScopedEnv::ScopedEnv(const EnvList &vars) {
  for (const auto &kv : vars) {
    const char *old = getenv(kv.first.c_str());
    // Records whether the variable was set and its old value; restoring in reverse means a key
    // listed twice ends at its original value.
    saved.push_back({kv.first, {old != nullptr, old ? old : ""}});
    if (kv.second.empty())
      unsetenv(kv.first.c_str());
    else
      setenv(kv.first.c_str(), kv.second.c_str(), 1);
  }
}

ScopedEnv::~ScopedEnv() {
  for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
    if (it->second.first)
      setenv(it->first.c_str(), it->second.second.c_str(), 1);
    else
      unsetenv(it->first.c_str());
  }
  // The I/O seam is reset after the environment is restored.
  platIoSeamReset();
}

static EnvList inProcessEnv(const std::string &ns, const std::string &image, const EnvList &extra) {
  // Drives 1 to 4 and the trace and fault variables are cleared so values from the caller's
  // environment do not reach the attach. The extras are appended after them, so ScopedEnv applies
  // them last and they override these entries.
  EnvList env = {{"KALU_NAMESPACE", ns}, {"KALU_PHYSICALDRIVE0", image}, {"KALU_PHYSICALDRIVE1", ""},
                 {"KALU_PHYSICALDRIVE2", ""}, {"KALU_PHYSICALDRIVE3", ""}, {"KALU_PHYSICALDRIVE4", ""},
                 {"KALU_PLATFORM_ID", ""}, {"KALU_IO_TRACE", ""}, {"KALU_IO_FAIL_WRITE_AT", ""},
                 {"KALU_IO_CUT_WRITE_AT", ""}, {"KALU_TEST_LOCK_WAIT_MS", ""}};
  for (const auto &kv : extra) env.push_back(kv);
  return env;
}

// Members are initialized in declaration order, so ns exists before env reads it.
InProcess::InProcess(const std::string &image, const EnvList &extra)
    : ns(uniqueNamespace()), env(inProcessEnv(ns, image, extra)) {
  platIoSeamReset();
}

int InProcess::attach() {
  int ok = libraryAttach();
  // Any nonzero result counts as attached, and the destructor then detaches.
  attached = ok;
  return ok;
}

InProcess::~InProcess() {
  if (attached) libraryDetach();
  // Restores the lock timeout to 60000 in case a test changed it.
  libraryLockTimeoutMs = 60000;
}

int mtools(const std::string &image, uint32_t start, const std::string &command, std::string *output) {
  size_t sp = command.find(' ');
  // Splits at the first space and keeps that space in args: "mdir -a ::DIR" gives "mdir" and " -a
  // ::DIR".
  std::string tool = command.substr(0, sp), args = sp == std::string::npos ? "" : command.substr(sp);
  // The offset in the image@@offset syntax is in bytes: start 2048 gives 1048576.
  return runShell("MTOOLS_SKIP_CHECK=1 MTOOLS_NO_VFAT=1 " + tool + " -i '" + image + "@@" +
                      std::to_string((uint64_t)start * 512) + "'" + args,
                  output);
}

int fsckPartition(const std::string &image, uint32_t start, uint32_t size, std::string *output) {
  std::string part = image + ".part";
  // skip_bytes and count_bytes make skip and count byte counts, so the copy is exactly the
  // partition's sectors times 512.
  runShell("dd if='" + image + "' of='" + part + "' bs=1M iflag=skip_bytes,count_bytes skip=" +
           std::to_string((uint64_t)start * 512) + " count=" + std::to_string((uint64_t)size * 512) + " status=none");
  int rc = runShell("fsck.fat -n '" + part + "'", output);
  // The copy is removed whatever fsck.fat reports.
  unlink(part.c_str());
  return rc;
}

std::vector<std::string> mtoolsNames(const std::string &image, uint32_t start, const std::string &dosDir) {
  std::string out;
  mtools(image, start, "mdir -a -b " + dosDir, &out);
  std::vector<std::string> names;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '/') line.pop_back();  // a directory
    size_t slash = line.find_last_of('/');
    std::string n = slash == std::string::npos ? line : line.substr(slash + 1);
    // Lines without "::" are not entries, so they are skipped.
    if (n.empty() || n == "." || n == ".." || line.find("::") == std::string::npos) continue;
    names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string patternBytes(size_t n, int seed) {
  std::string s(n, '\0');
  // Each value is truncated to a byte: i = 40 and seed 3 give 283, stored as 27.
  for (size_t i = 0; i < n; i++) s[i] = (char)(uint8_t)(i * 7 + (size_t)seed);
  return s;
}

std::string mtoolsRead(const std::string &image, uint32_t start, const std::string &dosPath) {
  std::string local = image + ".read";
  // Removes a copy left over from an earlier read.
  unlink(local.c_str());
  if (mtools(image, start, "mcopy -n " + dosPath + " '" + local + "'") != 0) return "<missing>";
  std::string data = readFile(local);
  unlink(local.c_str());
  return data;
}

std::vector<std::string> traceWrites(const std::string &trace) {
  std::vector<std::string> w;
  std::istringstream in(readFile(trace));
  std::string line;
  while (std::getline(in, line))
    if (line.size() > 2 && line[0] == 'W') w.push_back(line.substr(2));
  return w;
}

void expectClean(const std::string &image, uint32_t start, uint32_t size) {
  std::string out;
  // fsck.fat's output is shown when the check fails.
  EXPECT_EQ(fsckPartition(image, start, size, &out), 0) << out;
}
