// Real processes: the shared block and its lifetime across processes, the
// lock across processes (timeout, a holder killed with the lock), and the
// load-time attach of QvKalu.dll with every attach failure ending the
// process with status 66 before main and leaving no object behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "kalu_core.h"
#include "testkit.h"

namespace {

EnvList childEnv(const std::string &ns, const std::string &img, EnvList extra = {}) {
  EnvList env = {{"KALU_NAMESPACE", ns}, {"KALU_PHYSICALDRIVE0", img}, {"KALU_PLATFORM_ID", ""},
                 {"KALU_IO_TRACE", ""}, {"LD_LIBRARY_PATH", ""}};
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::string probeCore() { return testBinDir() + "/probe_core"; }

}  // namespace

// The second attach loads nothing into the block; it reads only what its own
// record of the partition needs: the MBR and the partition's boot sector.
TEST(SharedBlock, SecondAttachReadsOnlyItsOwnRecordAndSeesTheFirstOnesBlock) {
  TempDir dir;
  std::string img = standardDisk(dir);
  std::string trace = dir / "trace";
  InProcess p(img, {{"KALU_IO_TRACE", trace}});
  Child first = startChild({probeCore(), "poke-sleep", "FROM-FIRST"}, childEnv(p.ns, img));
  ASSERT_TRUE(waitForOutput(first, "attached")) << first.output;
  ASSERT_TRUE(p.attach());
  EXPECT_STREQ((const char *)g->reservedTail, "FROM-FIRST");
  EXPECT_EQ(readFile(trace), "R 0\nR " + std::to_string(UTIL_START) + "\n");
  killChild(first);
}

TEST(SharedBlock, NextAttachAfterTheLastDetachMountsAgainFromTheDisk) {
  TempDir dir;
  std::string img = standardDisk(dir);
  std::string ns = uniqueNamespace();
  std::string out;
  ASSERT_EQ(runChild({probeCore(), "present"}, childEnv(ns, img), &out), 0);
  EXPECT_NE(out.find("err=0"), std::string::npos) << out;
  EXPECT_EQ(out.find("present=0 "), std::string::npos) << out;
  EXPECT_FALSE(objectExists(ns, "KaLuMutex"));
  EXPECT_FALSE(objectExists(ns, "__SHM_KaLu_GlobalData@@@"));
  // Without the marker the partition is no longer recognised.
  patchBytes(img, (uint64_t)UTIL_START * 512 + 495, {'X'});
  ASSERT_EQ(runChild({probeCore(), "present"}, childEnv(ns, img), &out), 0);
  EXPECT_NE(out.find("present=0 err=0"), std::string::npos) << out;
}

TEST(SharedBlock, AProcessKilledWhileAttachedLeavesNoStaleBlock) {
  TempDir dir;
  std::string img = standardDisk(dir);
  std::string trace = dir / "trace";
  InProcess p(img, {{"KALU_IO_TRACE", trace}});
  Child first = startChild({probeCore(), "poke-sleep", "STALE"}, childEnv(p.ns, img));
  ASSERT_TRUE(waitForOutput(first, "attached")) << first.output;
  killChild(first);
  ASSERT_TRUE(p.attach());
  EXPECT_STREQ((const char *)g->reservedTail, "");
  EXPECT_EQ(readFile(trace).rfind("R 0\n", 0), 0u);  // mounted afresh, from the MBR on
}

TEST(Lock, AHolderKilledWithTheLockDoesNotBlockTheNextCall) {
  TempDir dir;
  std::string img = standardDisk(dir);
  InProcess p(img, {{"KALU_TEST_LOCK_WAIT_MS", "20000"}});
  Child holder = startChild({probeCore(), "hold-lock"}, childEnv(p.ns, img));
  ASSERT_TRUE(waitForOutput(holder, "locked")) << holder.output;
  ASSERT_TRUE(p.attach());
  killChild(holder);
  EXPECT_GT(KaLu_is_present(), 0);
  EXPECT_EQ(KaLu_getLastError(), ERR_NONE);
  EXPECT_GT(KaLu_is_present(), 0);  // and it was released again
}

TEST(Lock, AWaitThatTimesOutReturnsTheTimeoutValue) {
  TempDir dir;
  std::string img = standardDisk(dir);
  InProcess p(img, {{"KALU_TEST_LOCK_WAIT_MS", "300"}});
  Child holder = startChild({probeCore(), "hold-lock"}, childEnv(p.ns, img));
  ASSERT_TRUE(waitForOutput(holder, "locked")) << holder.output;
  ASSERT_TRUE(p.attach());
  EXPECT_EQ(KaLu_is_present(), 0);
  EXPECT_EQ(KaLu_getLastError(), ERR_LOCK_TIMEOUT);  // not "failed": nothing was looked at
  EXPECT_EQ(KaLu_mkdir("\\NEW"), -2);
  EXPECT_EQ(KaLu_getLastError(), ERR_LOCK_TIMEOUT);
  FindRecord fr{};
  EXPECT_EQ(KaLu_findfirstEx("\\*.*", 0, &fr), -1);
  killChild(holder);
  EXPECT_GT(KaLu_is_present(), 0);
}

TEST(SectorSeams, ACutEndsTheProcessJustBeforeTheNthWrite) {
  TempDir dir;
  std::string img = standardDisk(dir);
  std::string trace = dir / "trace";
  std::string out;
  int rc = runChild({probeCore(), "rewrite-boot"},
                    childEnv(uniqueNamespace(), img, {{"KALU_IO_CUT_WRITE_AT", "2"}, {"KALU_IO_TRACE", trace}}), &out);
  EXPECT_EQ(rc, 128 + 9);
  EXPECT_EQ(out, "write 1: 1\n");
  std::string t = readFile(trace);
  EXPECT_EQ(std::count(t.begin(), t.end(), 'W'), 1) << t;
}

// A run of sectors cut by a power failure: the sectors before the cut are on
// the disk, none after it.
TEST(SectorSeams, ACutInsideARunKeepsTheSectorsBeforeIt) {
  TempDir dir;
  std::string img = standardDisk(dir);
  std::string out;
  int rc = runChild({probeCore(), "write-run"}, childEnv(uniqueNamespace(), img, {{"KALU_IO_CUT_WRITE_AT", "3"}}), &out);
  EXPECT_EQ(rc, 128 + 9);
  EXPECT_EQ(out, "");
  for (uint32_t k = 0; k < 5; k++) {
    auto sector = readBytes(img, (uint64_t)(UTIL_START + 100 + k) * 512, 512);
    EXPECT_EQ(sector == std::vector<uint8_t>(512, 0x5A), k < 2) << k;
  }
  rc = runChild({probeCore(), "write-run"}, childEnv(uniqueNamespace(), img, {{"KALU_IO_FAIL_WRITE_AT", "4"}}), &out);
  EXPECT_EQ(out, "Error writing to physical disk: Input/output error\nwritten=3\n");
}

// The shared library's load-time attach, seen from a program linked with it.
class DllLoad : public testing::Test {
 protected:
  TempDir dir;
  std::string img = dir / "disk.img";
  std::string ns = uniqueNamespace();
  // A folder with the probe and the library and nothing else.
  std::string folder(bool withStandIn, const std::string &standInName = "SKTRAW32.DLL",
                     const std::string &standIn = "") {
    std::string f = dir / "app";
    runShell("mkdir -p '" + f + "' && cp '" + testBinDir() + "/probe_dll' '" + binDir() + "/QvKalu.dll' '" + f + "'");
    if (withStandIn)
      runShell("cp '" + (standIn.empty() ? binDir() + "/SKTRAW32.DLL" : standIn) + "' '" + f + "/" + standInName + "'");
    return f;
  }
  void expectFailedLoad(int rc, const std::string &out) {
    EXPECT_EQ(rc, 66) << out;
    EXPECT_EQ(out.find("main reached"), std::string::npos) << out;
    EXPECT_FALSE(objectExists(ns, "KaLuMutex"));
    EXPECT_FALSE(objectExists(ns, "__SHM_KaLu_GlobalData@@@"));
  }
};

TEST_F(DllLoad, AttachesBeforeMainAndBindsByOrdinal) {
  makeStandardImage(img);
  std::string out;
  EXPECT_EQ(runChild({testBinDir() + "/probe_dll"}, childEnv(ns, img), &out), 0);
  EXPECT_EQ(out.rfind("main reached\npresent=", 0), 0u) << out;
  EXPECT_NE(out.find("err=0/0 twin="), std::string::npos) << out;
  EXPECT_EQ(out.find("present=0"), std::string::npos) << out;
}

TEST_F(DllLoad, WithoutAUtilityPartitionTheLibraryStillLoads) {
  makeImage(img, "-s 65536 -p 6,2048,20480,16,4");
  std::string out;
  EXPECT_EQ(runChild({testBinDir() + "/probe_dll"}, childEnv(ns, img), &out), 0);
  EXPECT_EQ(out, "main reached\npresent=0 err=1/1 twin=0\n");
}

TEST_F(DllLoad, NoFixedDiskFailsTheLoad) {
  std::string out;
  int rc = runChild({testBinDir() + "/probe_dll"}, childEnv(ns, dir / "absent.img"), &out);
  EXPECT_EQ(out, "Error opening physical disk: No such file or directory\n");
  expectFailedLoad(rc, out);
}

TEST_F(DllLoad, AccessDeniedNamesTheMissingPrivileges) {
  makeStandardImage(img);
  std::string app = folder(false);
  std::string out;
  // As root, the child runs as another user on root's image; otherwise the
  // image itself is made read-only.
  chmod(img.c_str(), getuid() == 0 ? 0644 : 0444);
  std::vector<std::string> argv = {app + "/probe_dll"};
  if (getuid() == 0) argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  int rc = runChild(argv, childEnv(ns, img), &out);
  EXPECT_EQ(out,
            "Error opening physical disk: Permission denied\n"
            "This is probably because user does not have administrative privileges.\n");
  expectFailedLoad(rc, out);
}

TEST_F(DllLoad, RawSectorDllPathFailures) {
  makeStandardImage(img);
  struct Case {
    const char *what;
    bool withStandIn;
    std::string standIn;
    std::string prefix;
  } cases[] = {
      {"missing", false, "", "Error loading SKTRAW32.DLL: "},
      {"no read routine", true, testBinDir() + "/libsktraw_noread.so", "Error resolving function ReadPhysicalSector: "},
      {"no write routine", true, testBinDir() + "/libsktraw_nowrite.so", "Error resolving function WritePhysicalSector: "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    runShell("rm -rf '" + dir / "app" + "'");
    std::string app = folder(c.withStandIn, "SKTRAW32.DLL", c.standIn);
    std::string out;
    int rc = runChild({app + "/probe_dll"}, childEnv(ns, img, {{"KALU_PLATFORM_ID", "1"}}), &out, app);
    EXPECT_EQ(out.rfind(c.prefix, 0), 0u) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    expectFailedLoad(rc, out);
  }
}

TEST_F(DllLoad, RawSectorDllPathFindsTheStandInWhateverItsCase) {
  makeStandardImage(img);
  std::string app = folder(true, "sktraw32.dll");
  std::string trace = dir / "trace";
  std::string outDll, outNt;
  EXPECT_EQ(runChild({app + "/probe_dll"}, childEnv(ns, img, {{"KALU_PLATFORM_ID", "1"}, {"KALU_IO_TRACE", trace}}),
                     &outDll, "/"),
            0);
  EXPECT_EQ(readFile(trace).rfind("R 0\n", 0), 0u);
  EXPECT_EQ(runChild({app + "/probe_dll"}, childEnv(ns, img), &outNt), 0);
  EXPECT_EQ(outDll, outNt);
  EXPECT_NE(outDll.find("err=0/0"), std::string::npos) << outDll;
}

// Each process keeps copies of the directory sectors it has read; a write
// by another process must make it read again. The child creates \SUB\A and
// keeps SUB; this process (its own copy of SUB made before) creates B,
// which the child must then find, and the child creates C, which must take
// a free slot, not B's, and which this process must then find.
TEST(SharedBlock, DirectoryCopiesNeverOutliveAnotherProcessesWrite) {
  TempDir dir;
  std::string img = dir / "disk.img";
  makeImage(img, "-s 8192 --no-boot-files -p a0,2048,4000,12,4,224");
  ASSERT_EQ(mtools(img, 2048, "mmd ::SUB"), 0);
  for (const char *name : {"OLD1", "OLD2"}) ASSERT_EQ(mtools(img, 2048, std::string("mmd ::SUB/") + name), 0);
  ASSERT_EQ(mtools(img, 2048, "mrd ::SUB/OLD1"), 0);  // a free slot before the end
  InProcess p(img);
  ASSERT_TRUE(p.attach());
  EXPECT_EQ(KaLu_fopen("\\SUB\\NONE", "r"), nullptr);  // this process reads SUB now
  std::string flag = dir / "flag";
  Child c = startChild({probeCore(), "create-wait-create", "\\SUB\\A", flag, "\\SUB\\C"}, childEnv(p.ns, img));
  ASSERT_TRUE(waitForOutput(c, "first=1\n"));
  KALU_HANDLE h = KaLu_fopen("\\SUB\\B", "w");
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(KaLu_fwrite("\\SUB\\B", 1, 6, h), 6);
  ASSERT_EQ(KaLu_fclose(h), 0);
  {
    FILE *f = fopen((flag + ".new").c_str(), "w");
    fputs("\\SUB\\B", f);
    fclose(f);
    ASSERT_EQ(rename((flag + ".new").c_str(), flag.c_str()), 0);
  }
  ASSERT_EQ(finishChild(c), 0);
  EXPECT_NE(c.output.find("open \\SUB\\B=ok\n"), std::string::npos) << c.output;
  EXPECT_NE(c.output.find("second=1\n"), std::string::npos) << c.output;
  h = KaLu_fopen("\\SUB\\C", "r");
  EXPECT_NE(h, nullptr);
  if (h) KaLu_fclose(h);
  KaLu_fclose(KaLu_fopen("\\SUB\\D", "w"));  // a creation after the child's, from this process's view
  EXPECT_EQ(mtoolsNames(img, 2048, "SUB"), (std::vector<std::string>{"A", "B", "C", "D", "OLD2"}));
  EXPECT_EQ(mtoolsRead(img, 2048, "::SUB/B"), "\\SUB\\B");
  EXPECT_EQ(mtoolsRead(img, 2048, "::SUB/C"), "\\SUB\\C");
  expectClean(img, 2048, 4000);
}

// This process's memo of a folder's names must give way to another
// process's opening of a new name there, which writes nothing of its own:
// the name is then in use, never made a second time, and the next entry made
// here takes another place than the one the open file holds (for the two
// folders a memo can be of: the root and a subfolder).
TEST(SharedBlock, ANameAnotherProcessHasOpenedIsNeverMadeASecondTime) {
  for (std::string folder : {"\\", "\\SUB\\"}) {
    SCOPED_TRACE(folder);
    TempDir dir;
    std::string img = dir / "disk.img";
    makeImage(img, "-s 8192 --no-boot-files -p a0,2048,4000,12,4,224");
    ASSERT_EQ(mtools(img, 2048, "mmd ::SUB"), 0);
    InProcess p(img);
    ASSERT_TRUE(p.attach());
    auto make = [&](const char *name) {
      KALU_HANDLE h = KaLu_fopen((folder + name).c_str(), "w");
      return h && KaLu_fwrite("x", 1, 1, h) == 1 && KaLu_fclose(h) == 0;
    };
    ASSERT_TRUE(make("A"));  // the memo of the folder is made here
    Child c = startChild({probeCore(), "open-sleep", folder + "X", "w"}, childEnv(p.ns, img));
    ASSERT_TRUE(waitForOutput(c, "open=ok err=0")) << c.output;
    EXPECT_EQ(KaLu_fopen((folder + "X").c_str(), "w"), nullptr);
    EXPECT_EQ(KaLu_getLastError(), ERR_IN_USE);
    ASSERT_TRUE(make("B"));
    const FileSlot *held = nullptr;
    for (const FileSlot &s : g->fileSlots)
      if (!memcmp(s.entry.name, "X          ", 11)) held = &s;
    ASSERT_NE(held, nullptr);
    DirEntry *b = lookupPath((folder + "B").c_str(), 0);
    ASSERT_NE(b, nullptr);
    bool samePlace = held->entryIndex == entryIndex(b) &&
                     (held->inRoot ? entryInRoot(b) : !entryInRoot(b) && held->windowSector == g->dirWindow.lba);
    EXPECT_FALSE(samePlace);
    killChild(c);
    std::vector<std::string> names = mtoolsNames(img, 2048, folder == "\\" ? "::" : "::SUB");
    EXPECT_EQ(std::count(names.begin(), names.end(), "B"), 1);
    // The open file's entry may reach the disk with a sector written beside
    // it (empty, as the open made it), but only once.
    EXPECT_LE(std::count(names.begin(), names.end(), "X"), 1);
    expectClean(img, 2048, 4000);
  }
}

// A read of a file open for reading brings the file's following sectors
// into a private buffer; once another process has written, those sectors
// (here taken over by another file) must come from the disk again. First
// the child writes and this process reads, then the other way round.
TEST(SharedBlock, ReadAheadNeverOutlivesAnotherProcessesWrite) {
  TempDir dir;
  std::string img = dir / "disk.img";
  makeImage(img, "-s 8192 --no-boot-files -p a0,2048,4000,12,4,224");
  InProcess p(img);
  ASSERT_TRUE(p.attach());
  EnvList env = childEnv(p.ns, img);
  const int size = 100000;
  auto write = [&](const char *path, int seed) {
    std::string data = patternBytes(size, seed);
    KALU_HANDLE h = KaLu_fopen(path, "w");
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(KaLu_fwrite(data.data(), 1, size, h), size);
    ASSERT_EQ(KaLu_fclose(h), 0);
  };
  auto readAll = [&](const char *path) {
    std::string data(size + 1, '\0');
    KALU_HANDLE h = KaLu_fopen(path, "r");
    int got = 0;
    for (int n; h && (n = KaLu_fread(&data[got], 1, 9216, h)) > 0;) got += n;
    if (h) KaLu_fclose(h);
    data.resize(got);
    return data;
  };
  write("\\F.BIN", 1);
  {
    std::string first(9216, '\0');
    KALU_HANDLE h = KaLu_fopen("\\F.BIN", "r");
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(KaLu_fread(&first[0], 1, 9216, h), 9216);
    KaLu_fclose(h);
    ASSERT_EQ(first, patternBytes(9216, 1));
  }
  std::string out;
  ASSERT_EQ(runChild({probeCore(), "delete", "\\F.BIN"}, env, &out), 0);
  ASSERT_EQ(runChild({probeCore(), "write", "\\G.BIN", std::to_string(size), "2"}, env, &out), 0);
  EXPECT_EQ(readAll("\\G.BIN"), patternBytes(size, 2));

  std::string flag = dir / "flag";
  Child c = startChild({probeCore(), "read-wait-read", "\\G.BIN", flag, "\\H.BIN", "3"}, env);
  ASSERT_TRUE(waitForOutput(c, "first=1\n"));
  ASSERT_EQ(KaLu_delete("\\G.BIN"), 0);
  write("\\H.BIN", 3);
  close(open(flag.c_str(), O_WRONLY | O_CREAT, 0644));
  ASSERT_EQ(finishChild(c), 0);
  EXPECT_NE(c.output.find("match=1 bytes=" + std::to_string(size) + "\n"), std::string::npos) << c.output;
  expectClean(img, 2048, 4000);
}

// An attach that waited for the guard and got it after its name had been
// given to another object (a process that judged the old one foreign took
// it away meanwhile) lets it go and takes the one the name leads to: two
// processes never both hold "the" guard.
TEST(SharedBlock, AGuardTakenAwayWhileWaitedForIsTakenAgainUnderItsName) {
  TempDir dir;
  std::string img = standardDisk(dir);
  std::string ns = uniqueNamespace(), guard = objectPath(ns, "KaLuGuard", img);
  Child holder = startChild({probeCore(), "hold-guard"}, childEnv(ns, img));
  ASSERT_TRUE(waitForOutput(holder, "guarded")) << holder.output;
  Child waiter = startChild({probeCore(), "hold-guard"}, childEnv(ns, img));
  EXPECT_FALSE(waitForOutput(waiter, "guarded", 500)) << waiter.output;
  // The waiter is polling the old guard: its name now leads to a new one.
  ASSERT_EQ(unlink(guard.c_str()), 0);
  int fresh = open(guard.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fresh, 0);
  killChild(holder);
  ASSERT_TRUE(waitForOutput(waiter, "guarded")) << waiter.output;
  EXPECT_NE(flock(fresh, LOCK_EX | LOCK_NB), 0) << "the guard under the name is free while the waiter says it holds it";
  close(fresh);
  killChild(waiter);
}

// Two disks never share the objects, so a run on one never waits for a
// run on the other; one disk reached under two paths always shares them,
// and a run that cannot have the lock says so instead of calling the
// partition missing.
TEST(SharedBlock, TwoDisksNeverShareObjectsAndOneDiskAlwaysDoes) {
  TempDir dir;
  std::string a = standardDisk(dir), b = dir / "b.img", hard = dir / "hard.img", soft = dir / "soft.img";
  makeStandardImage(b);
  ASSERT_EQ(link(a.c_str(), hard.c_str()), 0);
  ASSERT_EQ(symlink(a.c_str(), soft.c_str()), 0);
  std::string ns = uniqueNamespace();
  Child holder = startChild({probeCore(), "hold-lock"}, childEnv(ns, a));
  ASSERT_TRUE(waitForOutput(holder, "locked")) << holder.output;
  std::string out;
  EnvList quick = childEnv(ns, b, {{"KALU_TEST_LOCK_WAIT_MS", "1500"}});
  EXPECT_EQ(runChild({binDir() + "/kalu", "ls", "/"}, quick, &out), 0) << out;
  EXPECT_EQ(runChild({binDir() + "/kalu", "info"}, quick, &out), 0) << out;
  for (const std::string &same : {a, hard, soft}) {
    SCOPED_TRACE(same);
    EnvList env = childEnv(ns, same, {{"KALU_TEST_LOCK_WAIT_MS", "300"}});
    for (std::vector<std::string> command : {std::vector<std::string>{"ls", "/"}, {"info"}}) {
      command.insert(command.begin(), binDir() + "/kalu");
      EXPECT_EQ(runChild(command, env, &out), 5) << out;
      EXPECT_NE(out.find("kalu: " + same + ": in use: another process held the library's lock for the whole wait\n"),
                std::string::npos)
          << out;
      EXPECT_EQ(out.find("utility partition"), std::string::npos) << out;
    }
  }
  killChild(holder);
}
