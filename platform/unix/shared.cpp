// Named shared objects and the cross-process lock on this host.
//
// Objects are POSIX shared memory ("/NAME", or "/NS.NAME" with
// KALU_NAMESPACE). Lifetime is carried by flock: every process that holds an
// object keeps a shared flock on its descriptor; a process that can take an
// exclusive non-blocking flock knows nobody else holds it. Opening and closing
// happen only under the guard (an exclusive flock on a never-removed object),
// so "open, find stale, zero" and "release, find last, unlink" never race
// with each other. A crashed holder loses its flock in the kernel, so the
// next opener sees the object as stale and zeroes it: nothing survives a
// crash.
//
// Who may open them: whoever may write the disk. A new object gets the
// disk's owner and group (where this process may give them) and the disk's
// read and write bits for group and others, never more; the owner reads and
// writes. An existing object is joined only when root, the disk's owner or
// this process's own user owns it and it grants no more than that; any
// other is removed and made anew, or refused when this process may not
// remove it. So no other user can map the block, hold the guard or the
// lock, or plant a block of their own before a privileged run.
//
// The lock is a process-shared, robust, recursive pthread mutex inside an
// object; the wait has a CLOCK_MONOTONIC deadline, and EOWNERDEAD (the owner
// died holding it) is made consistent and counts as obtained. The guard's
// wait has the same kind of deadline.
#include "backend.h"
#include "plat.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

static void objectName(const char *base, char *out, size_t outSize) { namespacedName("/", base, out, outSize); }

// The disk's owner, group and the mode its objects get.
static struct {
  bool known;
  uid_t uid;
  gid_t gid;
  mode_t mode;
} owners = {false, 0, 0, 0600};

void platObjectsFollowDrive(int drive) {
  owners = {true, geteuid(), getegid(), 0600};
  char path[4096];
  struct stat st;
  if (drive < 0 || !platDrivePath(drive, path, sizeof path) || stat(path, &st) != 0) return;
  owners.uid = st.st_uid;
  owners.gid = st.st_gid;
  owners.mode = (mode_t)(0600 | (st.st_mode & 066));
}

static void knowOwners(void) {
  if (!owners.known) platObjectsFollowDrive(-1);
}

// An object this process may join: a plain object of root, the disk's owner
// or this user, or of the disk's group where the disk lets that group write
// (only root or a member can give an object that group: a member's objects
// are those of a legitimate writer, which no later attach may throw out),
// granting no more than the disk does, group bits only to the disk's group.
static bool trusted(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  bool groupWriter = st.st_gid == owners.gid && (owners.mode & 020);
  if (st.st_uid != 0 && st.st_uid != owners.uid && st.st_uid != geteuid() && !groupWriter) return false;
  if ((st.st_mode & 07777 & ~owners.mode) != 0) return false;
  return !(st.st_mode & 070) || st.st_gid == owners.gid;
}

// Removes the name of the untrusted object open on fd, unless the name has
// meanwhile come to stand for another object (one a concurrent attach made
// anew, which is then opened and judged afresh). 1 when the caller may go
// on and open the name again.
static int removeUntrusted(const char *name, int fd) {
  struct stat mine, now;
  int again = shm_open(name, O_RDONLY | O_CLOEXEC, 0);
  if (again >= 0) {
    bool same = fstat(fd, &mine) == 0 && fstat(again, &now) == 0 && mine.st_ino == now.st_ino &&
                mine.st_dev == now.st_dev;
    close(again);
    if (!same) return 1;
  }
  return shm_unlink(name) == 0 || errno == ENOENT;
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
static int openOrCreate(const char *name, int *created, int *err) {
  knowOwners();
  for (int attempt = 0; attempt < 8; attempt++) {
    int fd = shm_open(name, O_RDWR | O_CLOEXEC, 0);
    if (fd >= 0) {
      if (trusted(fd)) {
        *created = 0;
        return fd;
      }
      int removed = removeUntrusted(name, fd);
      close(fd);
      if (!removed) {
        *err = PLAT_ERR_FOREIGN_OBJECT;
        return -1;
      }
      continue;
    }
    if (errno != ENOENT) break;
    fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      shapeNew(fd);
      *created = 1;
      return fd;
    }
    if (errno != EEXIST) break;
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

int platGuardAcquire(uint32_t timeoutMs, int *err) {
  char name[512];
  objectName("KaLuGuard", name, sizeof name);
  if (guardFd < 0) {
    int created;
    guardFd = openOrCreate(name, &created, err);
    if (guardFd < 0) return 0;
  }
  // Polled, so that the wait ends at its deadline whoever holds the guard.
  struct timespec now, deadline = deadlineAfter(timeoutMs);
  long pauseNs = 1000000L;
  while (flock(guardFd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    clock_gettime(CLOCK_MONOTONIC, &now);
    bool late = now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
    if ((e != EWOULDBLOCK && e != EINTR) || late) {
      *err = e == EWOULDBLOCK || e == EINTR ? ETIMEDOUT : e;
      close(guardFd);
      guardFd = -1;
      return 0;
    }
    struct timespec pause = {0, pauseNs};
    nanosleep(&pause, nullptr);
    if (pauseNs < 20000000L) pauseNs *= 2;
  }
  return 1;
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
      if (created) shm_unlink(name);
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
    if (created) shm_unlink(name);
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
    shm_unlink(name);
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
