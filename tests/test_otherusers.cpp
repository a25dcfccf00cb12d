// What another local user can do against a privileged run of the library:
// open its guard, lock or block, plant a block of their own before it, hold
// the attach guard, read the last sector of a file it closed, or plant a
// link where its I/O trace goes. The tests that need a second user run as
// root and act as user 65534 (a forked child that drops to it, or setpriv);
// without root they say they were skipped.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>

#include "kalu_core.h"
#include "testkit.h"

namespace {

const uid_t OTHER = 65534;
const char *const OBJECTS[] = {"KaLuGuard", "KaLuMutex", "__SHM_KaLu_GlobalData@@@"};

EnvList childEnv(const std::string &ns, const std::string &img) {
  return {{"KALU_NAMESPACE", ns}, {"KALU_PHYSICALDRIVE0", img}, {"KALU_PLATFORM_ID", ""}, {"KALU_IO_TRACE", ""},
          {"LD_LIBRARY_PATH", ""}, {"KALU_TEST_LOCK_WAIT_MS", ""}};
}

std::string probeCore() { return testBinDir() + "/probe_core"; }

std::vector<std::string> asOther(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  return argv;
}

// The exit status of a child that must end within `ms`; -1 (and the child
// killed) when it is still running then.
int exitWithin(Child &c, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    siginfo_t info = {};
    if (waitid(P_PID, (id_t)c.pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == c.pid)
      return finishChild(c);
    usleep(20000);
  }
  killChild(c);
  return -1;
}

}  // namespace

// The objects of a run take the disk's owner and grant group and others
// only what the disk lets them write: another user who may not write the
// disk can neither write nor read any of them (even where the disk is
// readable to them), so they cannot truncate, hold or forge one.
TEST(OtherUsers, CannotOpenTheObjectsOfARunOnADiskTheyMayNotWrite) {
  if (getuid() != 0) GTEST_SKIP() << "skipped: needs root to act as a second user";
  struct Case {
    mode_t image, objects;
  } cases[] = {{0600, 0600}, {0700, 0600}, {0640, 0600}, {0644, 0600}, {0664, 0660}};
  for (const Case &c : cases) {
    SCOPED_TRACE("image mode " + std::to_string(c.image));
    TempDir dir;
    std::string img = standardDisk(dir);
    chmod(img.c_str(), c.image);
    std::string ns = uniqueNamespace();
    Child keeper = startChild({probeCore(), "poke-sleep", "ROOT-RUN"}, childEnv(ns, img));
    ASSERT_TRUE(waitForOutput(keeper, "attached")) << keeper.output;
    for (const char *object : OBJECTS) {
      SCOPED_TRACE(object);
      std::string path = objectPath(ns, object, img);
      struct stat st;
      ASSERT_EQ(stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, c.objects);
      EXPECT_EQ(st.st_uid, 0u);
      // 0: neither write nor read; else which step broke.
      int rc = runAsOtherUser([&] {
        int fd = open(path.c_str(), O_RDWR);
        if (fd >= 0 || errno != EACCES) return 1;
        fd = open(path.c_str(), O_RDONLY);
        if (fd >= 0 || errno != EACCES) return 2;
        return 0;
      });
      EXPECT_EQ(rc, 0);
    }
    // That user's own attach is refused at the first object, with the
    // reason a user without the rights gets; the run goes on with its block.
    std::string out;
    EXPECT_EQ(runChild(asOther({probeCore(), "peek"}), childEnv(ns, img), &out), 66);
    EXPECT_EQ(out,
              "Error creating Mutex: Permission denied\n"
              "This is probably because user does not have administrative privileges.\n");
    EXPECT_EQ(runChild({probeCore(), "peek"}, childEnv(ns, img), &out), 0);
    EXPECT_EQ(out, "tail=[ROOT-RUN]\n");
    killChild(keeper);
  }
}

// A disk its group may write: a member of that group who attached first made
// the objects, and root's later attach joins them (one block, one lock for
// both) instead of throwing out a legitimate writer's live objects.
TEST(OtherUsers, RootJoinsTheObjectsOfAWriterInTheDisksGroup) {
  if (getuid() != 0) GTEST_SKIP() << "skipped: needs root to act as a second user";
  TempDir dir;
  std::string img = standardDisk(dir);
  ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
  ASSERT_EQ(chown(img.c_str(), 0, OTHER), 0);
  ASSERT_EQ(chmod(img.c_str(), 0660), 0);
  std::string ns = uniqueNamespace();
  Child member = startChild(asOther({probeCore(), "poke-sleep", "MEMBER-RUN"}), childEnv(ns, img));
  ASSERT_TRUE(waitForOutput(member, "attached")) << member.output;
  std::string out;
  EXPECT_EQ(runChild({probeCore(), "peek"}, childEnv(ns, img), &out), 0);
  EXPECT_EQ(out, "tail=[MEMBER-RUN]\n");
  killChild(member);
}

// A block, lock and guard made in advance by another user (here by the
// library itself, run by that user on a copy of the disk), holding a root
// entry no one wrote and kept alive by that user's process: root's `kalu
// put` does not join them, and leaves the disk as a run without them does
// (up to the new entry's time stamp).
TEST(OtherUsers, APlantedBlockLeavesRootsPutAsWithoutIt) {
  if (getuid() != 0) GTEST_SKIP() << "skipped: needs root to act as a second user";
  TempDir dir;
  std::string img = standardDisk(dir), clean = dir / "clean.img", planted = dir / "planted.img";
  ASSERT_EQ(runShell("cp '" + img + "' '" + clean + "' && cp '" + img + "' '" + planted + "'"), 0);
  chmod(img.c_str(), 0600);
  ASSERT_EQ(chown(planted.c_str(), OTHER, OTHER), 0);
  std::string conf = dir / "conf.ini";
  ASSERT_EQ(runShell("printf '[FenoCraft]\\nVersion=B.02.03\\n' > '" + conf + "'"), 0);
  std::string ns = uniqueNamespace();
  Child forger = startChild(asOther({probeCore(), "forge-sleep"}), childEnv(ns, planted));
  ASSERT_TRUE(waitForOutput(forger, "forged")) << forger.output;
  // The forger's objects, made for their copy, are given the names of the
  // real disk's objects.
  for (const char *object : OBJECTS) {
    std::string from = objectPath(ns, object, planted), to = objectPath(ns, object, img);
    ASSERT_EQ(runAsOtherUser([&] { return rename(from.c_str(), to.c_str()) == 0 ? 0 : 1; }), 0) << object;
  }
  struct stat st;
  ASSERT_EQ(stat(objectPath(ns, "__SHM_KaLu_GlobalData@@@", img).c_str(), &st), 0);
  ASSERT_EQ(st.st_uid, OTHER);  // the plant is in place
  auto put = [&](const std::string &image, const std::string &space) {
    std::string out;
    int rc = runChild({binDir() + "/kalu", "-d", image, "put", conf, "/CONF.INI"},
                      {{"KALU_NAMESPACE", space}, {"KALU_PHYSICALDRIVE0", ""}, {"KALU_IO_TRACE", ""}}, &out);
    EXPECT_EQ(rc, 0) << out;
  };
  put(img, ns);
  put(clean, uniqueNamespace());
  killChild(forger);
  std::string got = readFile(img), want = readFile(clean);
  ASSERT_EQ(got.size(), want.size());
  EXPECT_EQ(got.find("FORGED"), std::string::npos);
  // Bytes that differ: only the time and date of a root entry.
  const uint8_t *boot = reinterpret_cast<const uint8_t *>(want.data()) + (size_t)UTIL_START * 512;
  uint64_t rootStart = ((uint64_t)UTIL_START + le16(boot + 14) + boot[16] * le16(boot + 22)) * 512;
  uint64_t rootEnd = rootStart + le16(boot + 17) * 32u;
  std::vector<uint64_t> elsewhere;
  for (size_t i = 0; i < got.size(); i++)
    if (got[i] != want[i] && (i < rootStart || i >= rootEnd || (i - rootStart) % 32 < 22 || (i - rootStart) % 32 >= 26))
      elsewhere.push_back(i);
  EXPECT_EQ(elsewhere, std::vector<uint64_t>{});
  EXPECT_EQ(mtoolsNames(img, UTIL_START, "::"), mtoolsNames(clean, UTIL_START, "::"));
  expectClean(img);
}

// An object planted by one user where another, unprivileged, attaches: the
// latter may not remove it, so the attach fails before anything else and
// says why.
TEST(OtherUsers, APlantedGuardThatCannotBeRemovedFailsTheAttachWithTheReason) {
  if (getuid() != 0) GTEST_SKIP() << "skipped: needs root to act as two other users";
  TempDir dir;
  std::string img = standardDisk(dir);
  std::string ns = uniqueNamespace(), guard = objectPath(ns, "KaLuGuard", img);
  ASSERT_EQ(runAsOtherUser([&] {
              int fd = open(guard.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
              return fd >= 0 && fchmod(fd, 0666) == 0 ? 0 : 1;
            }),
            0);
  std::string out;
  int rc = runChild({"setpriv", "--reuid=65533", "--regid=65533", "--clear-groups", probeCore(), "present"},
                    childEnv(ns, img), &out);
  unlink(guard.c_str());
  EXPECT_EQ(rc, 66);
  EXPECT_EQ(out,
            "Error creating Mutex: Operation not permitted\n"
            "This is because another user made the object or it is open to more users than the disk.\n");
}

// Whoever holds the attach guard, an attach waits for it no longer than for
// the lock, fails as a failed attach does, and loses nothing.
TEST(OtherUsers, AHeldGuardEndsTheAttachAtTheLocksDeadline) {
  TempDir dir;
  std::string img = standardDisk(dir);
  std::string ns = uniqueNamespace();
  Child holder = startChild({probeCore(), "hold-guard"}, childEnv(ns, img));
  ASSERT_TRUE(waitForOutput(holder, "guarded")) << holder.output;
  EnvList env = childEnv(ns, img);
  env.push_back({"KALU_TEST_LOCK_WAIT_MS", "300"});
  Child waiter = startChild({binDir() + "/kalu", "ls", "/"}, env);
  int rc = exitWithin(waiter, 15000);
  killChild(holder);
  EXPECT_EQ(rc, 66);
  EXPECT_NE(waiter.output.find("Error creating Mutex: Connection timed out\n"), std::string::npos) << waiter.output;
  // With the guard free, the same attach goes through.
  std::string out;
  EXPECT_EQ(runChild({binDir() + "/kalu", "ls", "/"}, env, &out), 0) << out;
}

// A closed handle leaves nothing of its file in the block, whichever way it
// was open: the slot's buffer held the file's last sector.
TEST(OtherUsers, AClosedHandleLeavesNoBytesInTheBlock) {
  TempDir dir;
  std::string img = standardDisk(dir);
  InProcess p(img);
  ASSERT_TRUE(p.attach());
  const char secret[] = "password=hunter2\n";
  KALU_HANDLE w = KaLu_fopen("\\SECRET.INI", "w");
  ASSERT_TRUE(w);
  ASSERT_EQ(KaLu_fwrite(secret, 1, sizeof secret - 1, w), (int)sizeof secret - 1);
  ASSERT_EQ(KaLu_fclose(w), 0);
  for (const char *mode : {"r", "a"}) {
    SCOPED_TRACE(mode);
    KALU_HANDLE h = KaLu_fopen("\\SECRET.INI", mode);
    ASSERT_TRUE(h);
    char buf[8];
    if (mode[0] == 'r') {
      ASSERT_EQ(KaLu_fread(buf, 1, sizeof buf, h), (int)sizeof buf);
    }
    ASSERT_EQ(KaLu_fclose(h), 0);
  }
  const uint8_t *buffers = &g->slotBuffers[0][0];
  EXPECT_EQ(std::count_if(buffers, buffers + sizeof g->slotBuffers, [](uint8_t b) { return b != 0; }), 0);
  EXPECT_EQ(mtoolsRead(img, UTIL_START, "::SECRET.INI"), std::string(secret));
}

// KALU_IO_TRACE naming a link: the trace is not written through it, so a
// privileged run never appends to a file someone else pointed it at; the
// disk work goes on.
TEST(OtherUsers, TheTraceIsNeverWrittenThroughALink) {
  struct Case {
    const char *what;
    int (*make)(const char *target, const char *name);
  } cases[] = {{"symbolic link", symlink}, {"hard link", link}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string img = standardDisk(dir), target = dir / "victim", trace = dir / "trace";
    ASSERT_EQ(runShell("printf 'keep\\n' > '" + target + "'"), 0);
    ASSERT_EQ(c.make(target.c_str(), trace.c_str()), 0);
    {
      InProcess p(img, {{"KALU_IO_TRACE", trace}});
      ASSERT_TRUE(p.attach());
      ASSERT_EQ(KaLu_mkdir("\\SUB"), 0);
    }
    EXPECT_EQ(readFile(target), "keep\n");
    EXPECT_EQ(mtoolsNames(img, UTIL_START, "::"), (std::vector<std::string>{"IO.SYS", "MSDOS.SYS", "QVSTART.SYS", "SUB"}));
  }
  // A plain file is written, and a new one is its owner's alone.
  TempDir dir;
  std::string img = standardDisk(dir), trace = dir / "trace";
  {
    InProcess p(img, {{"KALU_IO_TRACE", trace}});
    ASSERT_TRUE(p.attach());
  }
  struct stat st;
  ASSERT_EQ(stat(trace.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(readFile(trace).rfind("R 0\n", 0), 0u);
}

// Anything another user made in advance under one of a run's object names
// (a folder, with or without something in it, a link to a file of root's or
// to nothing, a socket, a pipe, a file open to all) is removed without being
// followed or entered: root's run goes through, and what a link led to is
// left as it was.
TEST(OtherUsers, AnythingPlantedUnderAnObjectsNameIsRemovedWithoutBeingFollowed) {
  if (getuid() != 0) GTEST_SKIP() << "skipped: needs root to act as a second user";
  TempDir dir;
  std::string img = standardDisk(dir), victim = dir / "victim";
  ASSERT_EQ(runShell("printf 'keep\\n' > '" + victim + "' && chmod 0644 '" + victim + "'"), 0);
  struct Kind {
    const char *what;
    std::function<int(const std::string &)> plant;
  } kinds[] = {
      {"empty folder", [](const std::string &p) { return mkdir(p.c_str(), 0777); }},
      {"folder with a file",
       [](const std::string &p) {
         return mkdir(p.c_str(), 0777) == 0 && close(open((p + "/x").c_str(), O_CREAT | O_WRONLY, 0666)) == 0 ? 0 : 1;
       }},
      {"link to root's file", [&](const std::string &p) { return symlink(victim.c_str(), p.c_str()); }},
      {"link to nothing", [](const std::string &p) { return symlink("/nonexistent/kalu", p.c_str()); }},
      {"socket",
       [](const std::string &p) {
         int s = socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un a = {};
         a.sun_family = AF_UNIX;
         snprintf(a.sun_path, sizeof a.sun_path, "%s", p.c_str());
         return s >= 0 && bind(s, (sockaddr *)&a, sizeof a) == 0 ? 0 : 1;
       }},
      {"pipe", [](const std::string &p) { return mkfifo(p.c_str(), 0666); }},
      {"file open to all",
       [](const std::string &p) {
         int fd = open(p.c_str(), O_CREAT | O_EXCL | O_RDWR, 0666);
         return fd >= 0 && fchmod(fd, 0666) == 0 ? 0 : 1;
       }},
  };
  for (const Kind &k : kinds)
    for (const char *object : OBJECTS) {
      SCOPED_TRACE(std::string(k.what) + " as " + object);
      std::string ns = uniqueNamespace(), path = objectPath(ns, object, img);
      ASSERT_EQ(runAsOtherUser([&] { return k.plant(path); }), 0);
      EnvList env = childEnv(ns, img);
      env.push_back({"KALU_TEST_LOCK_WAIT_MS", "3000"});
      std::string out;
      EXPECT_EQ(runChild({binDir() + "/kalu", "ls", "/"}, env, &out), 0) << out;
      EXPECT_NE(out.find("QVSTART.SYS"), std::string::npos) << out;
      struct stat st;
      // Gone, or a plain object of root's own.
      if (lstat(path.c_str(), &st) == 0) {
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
      }
      EXPECT_EQ(readFile(victim), "keep\n");
    }
  std::string shm;
  runShell("ls -a /dev/shm", &shm);
  EXPECT_EQ(shm.find(".kalu-removed"), std::string::npos) << "something moved aside was left";
}

// A user who may only read the disk opens none of a run's objects, so
// cannot hold the guard, the lock or the block while root's run waits.
TEST(OtherUsers, AReaderOfTheDiskCannotHoldAnyObjectOfARun) {
  if (getuid() != 0) GTEST_SKIP() << "skipped: needs root to act as a second user";
  for (mode_t mode : {0644, 0640}) {
    SCOPED_TRACE("image mode " + std::to_string(mode));
    TempDir dir;
    std::string img = standardDisk(dir);
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
    ASSERT_EQ(chown(img.c_str(), 0, OTHER), 0);
    ASSERT_EQ(chmod(img.c_str(), mode), 0);
    std::string ns = uniqueNamespace();
    Child keeper = startChild({probeCore(), "poke-sleep", "ROOT-RUN"}, childEnv(ns, img));
    ASSERT_TRUE(waitForOutput(keeper, "attached")) << keeper.output;
    // The reader (in the disk's group for 0640) takes what it can and keeps it.
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t reader = fork();
    if (reader == 0) {
      if (setgroups(0, nullptr) != 0 || setresgid(OTHER, OTHER, OTHER) != 0 || setresuid(OTHER, OTHER, OTHER) != 0)
        _exit(100);
      char held = 0;
      for (const char *object : OBJECTS) {
        int fd = open(objectPath(ns, object, img).c_str(), O_RDONLY | O_NONBLOCK);
        if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) held++;
      }
      if (write(report[1], &held, 1) != 1) _exit(101);
      pause();
      _exit(0);
    }
    close(report[1]);
    char held = -1;
    ASSERT_EQ(read(report[0], &held, 1), 1);
    close(report[0]);
    EXPECT_EQ(held, 0);
    EnvList env = childEnv(ns, img);
    env.push_back({"KALU_TEST_LOCK_WAIT_MS", "2000"});
    std::string out;
    EXPECT_EQ(runChild({binDir() + "/kalu", "ls", "/"}, env, &out), 0) << out;
    kill(reader, SIGKILL);
    waitpid(reader, nullptr, 0);
    killChild(keeper);
  }
}

// KALU_IO_TRACE at a name another user prepared in a shared folder: a pipe
// (the open must not wait for a reader), a folder part that is a link to a
// folder of root's, or that user's file open to all. The run goes on, and
// nothing reaches the pipe, root's folder or the other user's file.
TEST(OtherUsers, TheTraceGoesOnlyToAPlainFileOfTheCallersOwn) {
  if (getuid() != 0) GTEST_SKIP() << "skipped: needs root to act as a second user";
  TempDir dir;
  std::string img = standardDisk(dir), shared = dir / "shared", rootOnly = dir / "rootonly";
  ASSERT_EQ(mkdir(shared.c_str(), 01777), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(mkdir(rootOnly.c_str(), 0700), 0);
  struct Case {
    const char *what, *trace;
    std::function<int()> plant;   // run as the other user
    std::function<bool()> spared;  // nothing of the trace reached the target
  } cases[] = {
      {"pipe", "pipe", [&] { return mkfifo((shared + "/pipe").c_str(), 0666); },
       [&] {
         int fd = open((shared + "/pipe").c_str(), O_RDONLY | O_NONBLOCK);
         char b;
         bool empty = fd >= 0 && read(fd, &b, 1) <= 0;
         close(fd);
         return empty;
       }},
      {"link as a folder part", "folder/trace",
       [&] { return symlink(rootOnly.c_str(), (shared + "/folder").c_str()); },
       [&] { return access((rootOnly + "/trace").c_str(), F_OK) != 0; }},
      {"another user's file", "theirs",
       [&] {
         int fd = open((shared + "/theirs").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0666);
         return fd >= 0 && fchmod(fd, 0666) == 0 ? 0 : 1;
       },
       [&] { return readFile(shared + "/theirs").empty(); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(runAsOtherUser(c.plant), 0);
    EnvList env = childEnv(uniqueNamespace(), img);
    env.push_back({"KALU_IO_TRACE", shared + "/" + c.trace});
    Child run = startChild({binDir() + "/kalu", "ls", "/"}, env);
    EXPECT_EQ(exitWithin(run, 15000), 0) << run.output;
    EXPECT_NE(run.output.find("QVSTART.SYS"), std::string::npos) << run.output;
    EXPECT_TRUE(c.spared());
  }
}
