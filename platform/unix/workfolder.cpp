// The runner's work folder on this host: made 0700 under TEMP, checked to be
// this process's own folder once it is open, entered through its
// descriptor, and removed through that descriptor (openat/unlinkat, never
// following a link), so that nobody who can write TEMP can steer what runs
// there or what the clean-up removes by swapping the folder's name. The
// same removal, never following a link, clears what another user planted
// under a shared object's name.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "backend.h"
#include "plat.h"

int platMakeWorkFolder(const char *path, PlatWorkFolder *folder) {
  if (mkdir(path, 0700) != 0) return 0;
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  // Between mkdir and open the name may have been given to another folder:
  // the one opened must be this user's and open to nobody else.
  if (fd < 0 || fstat(fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 077) != 0 ||
      fchmod(fd, 0700) != 0 || fchdir(fd) != 0) {
    int saved = fd < 0 ? errno : EPERM;
    if (fd >= 0) close(fd);
    errno = saved == EEXIST ? EPERM : saved;  // the name was ours: no retry under another
    return 0;
  }
  folder->handle = fd;
  return 1;
}

intptr_t platHoldFile(const char *name) { return open(name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC); }

void platReleaseFile(intptr_t held) {
  if (held >= 0) close((int)held);
}

// Everything inside the folder open as `fd` (which this call closes): a
// subfolder is entered only as a real folder, a link goes itself.
static bool clearAt(int fd);

// A folder's mode protects nothing here: one left closed is opened up for
// its owner first, as a plain user could not empty it otherwise.
int removeTreeAt(int dirFd, const char *name) {
  struct stat st;
  if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return unlinkat(dirFd, name, 0) == 0;
  if ((st.st_mode & S_IRWXU) != S_IRWXU) fchmodat(dirFd, name, (st.st_mode & 07777) | S_IRWXU, 0);
  int sub = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  return sub >= 0 && clearAt(sub) && unlinkat(dirFd, name, AT_REMOVEDIR) == 0;
}

static bool clearAt(int fd) {
  DIR *d = fdopendir(fd);
  if (!d) {
    close(fd);
    return false;
  }
  bool all = true;
  while (struct dirent *e = readdir(d)) {
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
    if (!removeTreeAt(fd, e->d_name)) all = false;
  }
  closedir(d);
  return all;
}

int platRemoveWorkFolder(PlatWorkFolder *folder, const char *path, const char *returnTo) {
  if (folder->handle < 0) return 0;
  int fd = (int)folder->handle;
  folder->handle = -1;
  if (chdir(returnTo) != 0 && chdir("/") != 0) {
  }
  struct stat mine, named;
  bool known = fstat(fd, &mine) == 0;
  fchmod(fd, 0700);  // the updater may have closed it
  int inner = dup(fd);
  bool cleared = inner >= 0 && clearAt(inner);
  close(fd);
  // The name goes only while it still names the folder made.
  if (!cleared || !known || lstat(path, &named) != 0 || !S_ISDIR(named.st_mode) || named.st_dev != mine.st_dev ||
      named.st_ino != mine.st_ino)
    return 0;
  return rmdir(path) == 0;
}

int platTempIsPrivate(const char *folder, std::string *real, char *why, size_t whySize) {
  char resolved[PATH_MAX];
  if (!realpath(folder, resolved)) {
    snprintf(why, whySize, "%s", strerror(errno));
    return 0;
  }
  std::string path = resolved;
  // Each folder from the root down to TEMP itself.
  for (size_t end = 0; end != std::string::npos;) {
    end = path.find('/', end + 1);
    std::string part = end == std::string::npos ? path : path.substr(0, end ? end : 1);
    struct stat st;
    if (lstat(part.c_str(), &st) != 0) {
      snprintf(why, whySize, "%s: %s", part.c_str(), strerror(errno));
      return 0;
    }
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
      snprintf(why, whySize, "%s belongs to another user, who may move what this run makes in it", part.c_str());
      return 0;
    }
    if ((st.st_mode & 022) && !(st.st_mode & S_ISVTX)) {
      snprintf(why, whySize, "other users may write %s, which is not sticky: they may move what this run makes in it",
               part.c_str());
      return 0;
    }
  }
  *real = path;
  return 1;
}

int platIsWorkingFolder(const char *path) {
  struct stat here, named;
  return stat(".", &here) == 0 && stat(path, &named) == 0 && here.st_dev == named.st_dev && here.st_ino == named.st_ino;
}
