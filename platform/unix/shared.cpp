// Named shared objects and the cross-process lock on this host.
//
// Objects are POSIX shared memory, files of /dev/shm reached through that
// folder held open ("NAME.DISK", or "NS.NAME.DISK" with KALU_NAMESPACE). Lifetime is carried by flock: every process that holds an
// object keeps a shared flock on its descriptor; a process that can take an
// exclusive non-blocking flock knows nobody else holds it. Opening and closing
// happen only under the guard (an exclusive flock on a never-removed object),
// so "open, find stale, zero" and "release, find last, unlink" never race
// with each other. A crashed holder loses its flock in the kernel, so the
// next opener sees the object as stale and zeroes it: nothing survives a
// crash.
//
// Whose they are: the disk's. Every name carries the identity of the disk
// that drive maps to (device and inode of an image, the device number of a
// block device), so two disks never share a block, a lock or a guard, and
// one disk reached under two paths always does.
//
// Who may open them: whoever may write the disk. A new object gets the
// disk's owner and group (where this process may give them); group and
// others may read and write it only where they may write the disk, so a
// user who may only read the disk cannot open, hold or read it. An
// existing object is joined only when root, the disk's owner or this
// process's own user owns it and it grants no more than that. Anything
// else under one of the names (another user's file, a folder, a link, a
// pipe, a socket) is removed without being followed, or refused when this
// process may not remove it. So no other user can map the block, hold the
// guard or the lock, or plant anything that stops or steers a privileged
// run.
//
// The lock is a process-shared, robust, recursive pthread mutex inside an
// object; the wait has a CLOCK_MONOTONIC deadline, and EOWNERDEAD (the owner
// died holding it) is made consistent and counts as obtained. The guard's
// wait has the same kind of deadline, and a guard whose name has been given
// to another object by the time it is held is let go and taken again.
#include "backend.h"
#include "plat.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <random>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// The disk's owner, group, the mode its objects get and its identity.
static struct {
  bool known;
  uid_t uid;
  gid_t gid;
  mode_t mode;
  char identity[48];
} owners = {false, 0, 0, 0600, ""};

int platDiskIdentity(const char *path, char *out, size_t outSize) {
  struct stat st;
  if (stat(path, &st) != 0) return 0;
  if (S_ISBLK(st.st_mode))
    snprintf(out, outSize, "b%llx", (unsigned long long)st.st_rdev);
  else
    snprintf(out, outSize, "f%llx-%llx", (unsigned long long)st.st_dev, (unsigned long long)st.st_ino);
  return 1;
}

void platObjectsFollowDrive(int drive) {
  owners = {true, geteuid(), getegid(), 0600, ""};
  char path[4096];
  struct stat st;
  if (drive < 0 || !platDrivePath(drive, path, sizeof path) || stat(path, &st) != 0) return;
  owners.uid = st.st_uid;
  owners.gid = st.st_gid;
  // Write is what counts: read alone grants nothing.
  owners.mode = (mode_t)(0600 | (st.st_mode & 020 ? 060 : 0) | (st.st_mode & 002 ? 006 : 0));
  platDiskIdentity(path, owners.identity, sizeof owners.identity);
}

static void knowOwners(void) {
  if (!owners.known) platObjectsFollowDrive(-1);
}

// The name within the objects' folder: namespace, base name, disk identity.
static void objectName(const char *base, char *out, size_t outSize) {
  knowOwners();
  char plain[400];
  namespacedName("", base, plain, sizeof plain);
  if (owners.identity[0])
    snprintf(out, outSize, "%s.%s", plain, owners.identity);
  else
    snprintf(out, outSize, "%s", plain);
}

// The folder of POSIX shared memory, held open: every object is reached
// through it by name alone, never through a link.
static int objectFolder(void) {
  static int fd = -1;
  if (fd < 0) fd = open("/dev/shm", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return fd;
}

// An object this process may join: a plain object of root, the disk's owner
// or this user, or of the disk's group where the disk lets that group write
// (only root or a member can give an object that group: a member's objects
// are those of a legitimate writer, which no later attach may throw out),
// granting no more than the disk does, group bits only to the disk's group.
static bool trusted(const struct stat &st) {
  if (!S_ISREG(st.st_mode)) return false;
  bool groupWriter = st.st_gid == owners.gid && (owners.mode & 020);
  if (st.st_uid != 0 && st.st_uid != owners.uid && st.st_uid != geteuid() && !groupWriter) return false;
  if ((st.st_mode & 07777 & ~owners.mode) != 0) return false;
  return !(st.st_mode & 070) || st.st_gid == owners.gid;
}

static bool sameObject(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Removes what stands under `name` when it is still the object `judged`:
// whatever the name leads to is first moved to a name of this process's
// own, so that what goes is exactly what was judged and never an object a
// concurrent attach has just made there (that one is put back). 1 when the
// caller may go on and open the name again.
static int removeForeign(const char *name, const struct stat &judged) {
  int dir = objectFolder();
  std::random_device random;
  for (int attempt = 0; attempt < 16; attempt++) {
    char aside[96];
    snprintf(aside, sizeof aside, ".kalu-removed.%08x%08x", (unsigned)random(), (unsigned)random());
    if (renameat2(dir, name, dir, aside, RENAME_NOREPLACE) != 0) {
      if (errno == EEXIST) continue;
      return errno == ENOENT;  // gone already: open afresh
    }
    struct stat moved;
    if (fstatat(dir, aside, &moved, AT_SYMLINK_NOFOLLOW) == 0 && !sameObject(moved, judged) &&
        renameat2(dir, aside, dir, name, RENAME_NOREPLACE) == 0)
      return 1;  // another object came in meanwhile: it stays, judged afresh
    return removeTreeAt(dir, aside);
  }
  return 0;
}

// Gives a new object the disk's owner, group and bits; where this process
// may not give the owner or the group, the bits it would grant the group
// fall away.
static void shapeNew(int fd) {
  if (fchown(fd, owners.uid, owners.gid) != 0 && fchown(fd, (uid_t)-1, owners.gid) != 0) {
    // Neither is this process's to give: the object stays this user's.
  }
  struct stat st;
  mode_t mode = owners.mode;
  if (fstat(fd, &st) != 0 || st.st_gid != owners.gid) mode &= (mode_t)~070;
  fchmod(fd, mode);
}

// Open the existing object, or create it exclusively. A plain O_CREAT on an
// object another user made is refused where fs.protected_regular is set, so
// the two steps stay apart; losing the creation race retries the open.
// Nothing under the name is followed, and opening never blocks (a pipe).
static int openOrCreate(const char *name, int *created, int *err) {
  knowOwners();
  int dir = objectFolder();
  if (dir < 0) {
    *err = errno;
    return -1;
  }
  const int how = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  for (int attempt = 0; attempt < 8; attempt++) {
    int fd = openat(dir, name, how);
    struct stat st;
    if (fd >= 0) {
      if (fstat(fd, &st) == 0 && trusted(st)) {
        *created = 0;
        return fd;
      }
      close(fd);
    } else if (errno == ENOENT) {
      fd = openat(dir, name, how | O_CREAT | O_EXCL, 0600);
      if (fd >= 0) {
        shapeNew(fd);
        *created = 1;
        return fd;
      }
      if (errno != EEXIST) break;
      continue;
    } else if (errno == EACCES || fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISREG(st.st_mode)) {
      // An object this user may not open is another's to judge.
      break;
    }
    // Not to be joined: a foreign object, a folder, a link, a pipe, a socket.
    if (!removeForeign(name, st)) {
      *err = PLAT_ERR_FOREIGN_OBJECT;
      return -1;
    }
  }
  *err = errno;
  return -1;
}

// The CLOCK_MONOTONIC time `ms` from now: a wall-clock jump neither
// shortens nor stretches a wait.
static struct timespec deadlineAfter(uint32_t ms) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  t.tv_sec += ms / 1000;
  t.tv_nsec += (long)(ms % 1000) * 1000000L;
  if (t.tv_nsec >= 1000000000L) {
    t.tv_sec++;
    t.tv_nsec -= 1000000000L;
  }
  return t;
}

static int guardFd = -1;

static bool pastDeadline(const struct timespec &deadline) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

// Whether the guard's name still leads to the object held: one that a
// process which judged it foreign (or found it stale) has taken away
// meanwhile guards nothing any more, as others open the name afresh.
static bool guardStillNamed(const char *name) {
  struct stat held, named;
  return fstat(guardFd, &held) == 0 && fstatat(objectFolder(), name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         sameObject(held, named);
}

int platGuardAcquire(uint32_t timeoutMs, int *err) {
  char name[512];
  objectName("KaLuGuard", name, sizeof name);
  struct timespec deadline = deadlineAfter(timeoutMs);
  for (;;) {
    if (guardFd < 0) {
      int created;
      guardFd = openOrCreate(name, &created, err);
      if (guardFd < 0) return 0;
    }
    // Polled, so that the wait ends at its deadline whoever holds the guard.
    long pauseNs = 1000000L;
    while (flock(guardFd, LOCK_EX | LOCK_NB) != 0) {
      int e = errno;
      if ((e != EWOULDBLOCK && e != EINTR) || pastDeadline(deadline)) {
        *err = e == EWOULDBLOCK || e == EINTR ? ETIMEDOUT : e;
        close(guardFd);
        guardFd = -1;
        return 0;
      }
      struct timespec pause = {0, pauseNs};
      nanosleep(&pause, nullptr);
      if (pauseNs < 20000000L) pauseNs *= 2;
    }
    if (guardStillNamed(name)) return 1;
    close(guardFd);
    guardFd = -1;
    if (pastDeadline(deadline)) {
      *err = ETIMEDOUT;
      return 0;
    }
  }
}

void platGuardRelease(void) {
  if (guardFd < 0) return;
  flock(guardFd, LOCK_UN);
  close(guardFd);
  guardFd = -1;
}

int platObjectOpen(const char *baseName, size_t size, PlatObject *obj, int *fresh, int *err,
                   int *failedStep) {
  char name[512];
  objectName(baseName, name, sizeof name);
  obj->fd = -1;
  obj->addr = nullptr;
  obj->size = 0;
  *failedStep = 1;
  int created = 0;
  int fd = openOrCreate(name, &created, err);
  if (fd < 0) return 0;
  // Nobody else holding it means it is new or left by crashed processes.
  int stale = !created && flock(fd, LOCK_EX | LOCK_NB) == 0;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *err = errno;
    close(fd);
    return 0;
  }
  if (created || stale) {
    // Truncating to 0 first discards any stale content: the object is zeroed.
    if (ftruncate(fd, 0) != 0 || ftruncate(fd, (off_t)size) != 0) {
      *err = errno;
      close(fd);
      if (created) unlinkat(objectFolder(), name, 0);
      return 0;
    }
  } else if ((size_t)st.st_size != size) {
    *err = EINVAL;  // a live object of another layout: not ours to join
    close(fd);
    return 0;
  }
  if (flock(fd, LOCK_SH) != 0) {  // converts the exclusive probe, if any
    *err = errno;
    close(fd);
    if (created) unlinkat(objectFolder(), name, 0);
    return 0;
  }
  void *addr = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (addr == MAP_FAILED) {
    *err = errno;
    *failedStep = 2;
    obj->fd = fd;
    obj->size = size;
    platObjectClose(baseName, obj);
    return 0;
  }
  obj->fd = fd;
  obj->addr = addr;
  obj->size = size;
  *fresh = created || stale;
  return 1;
}

void platObjectClose(const char *baseName, PlatObject *obj) {
  if (obj->addr) munmap(obj->addr, obj->size);
  obj->addr = nullptr;
  if (obj->fd < 0) return;
  flock(obj->fd, LOCK_UN);
  if (flock(obj->fd, LOCK_EX | LOCK_NB) == 0) {
    char name[512];
    objectName(baseName, name, sizeof name);
    unlinkat(objectFolder(), name, 0);
  }
  close(obj->fd);
  obj->fd = -1;
}

static int mutexInit(pthread_mutex_t *m) {
  pthread_mutexattr_t a;
  if (pthread_mutexattr_init(&a) != 0) return 0;
  int ok = pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED) == 0 &&
           pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST) == 0 &&
           pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE) == 0 &&
           pthread_mutex_init(m, &a) == 0;
  pthread_mutexattr_destroy(&a);
  return ok;
}

int platLockOpen(const char *baseName, PlatObject *lock, int *err) {
  int fresh = 0, step = 0;
  if (!platObjectOpen(baseName, sizeof(pthread_mutex_t), lock, &fresh, err, &step)) return 0;
  if (fresh && !mutexInit((pthread_mutex_t *)lock->addr)) {
    platObjectClose(baseName, lock);
    *err = EIO;
    return 0;
  }
  return 1;
}

void platLockClose(const char *baseName, PlatObject *lock) { platObjectClose(baseName, lock); }

int platLockWait(PlatObject *lock, uint32_t timeoutMs) {
  struct timespec deadline = deadlineAfter(timeoutMs);
  pthread_mutex_t *m = (pthread_mutex_t *)lock->addr;
  int rc;
  do {
    rc = pthread_mutex_clocklock(m, CLOCK_MONOTONIC, &deadline);
  } while (rc == EINTR);
  if (rc == 0) return PLAT_WAIT_OBTAINED;
  if (rc == EOWNERDEAD) {
    pthread_mutex_consistent(m);
    return PLAT_WAIT_OBTAINED;
  }
  return rc == ETIMEDOUT ? PLAT_WAIT_TIMEOUT : PLAT_WAIT_FAILED;
}

void platLockRelease(PlatObject *lock) { pthread_mutex_unlock((pthread_mutex_t *)lock->addr); }
