// Local files and folders, as the original platform treats them: names
// matched without regard to case, read-only as the owner-write bit (a
// read-only file is never deleted, even by root), a folder's write bit
// protecting nothing, sorted listings with "." and ".." first, TEMP and the
// free space of its drive and whether programs may start from a folder.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "backend.h"
#include "plat.h"

static std::string resolved(const char *path) {
  char out[4096];
  return platResolveCase(path, out, sizeof out) ? std::string(out) : std::string(path);
}

static std::string parentOf(const std::string &p) {
  size_t slash = p.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : p.substr(0, slash);
}

// Creating or deleting inside a folder that is not writable: the folder's
// bit protects nothing, so a change refused for it is made writable for its
// owner and tried once more.
template <class Change>
static int changeInFolder(const std::string &path, Change change) {
  int r = change();
  if (r >= 0 || (errno != EACCES && errno != EPERM)) return r;
  std::string folder = parentOf(path);
  struct stat st;
  if (stat(folder.c_str(), &st) != 0 || (st.st_mode & S_IWUSR)) return r;
  chmod(folder.c_str(), st.st_mode | S_IWUSR | S_IXUSR);
  return change();
}

FILE *platOpenFile(const char *path, const char *mode) {
  std::string p = resolved(path);
  if (mode[0] == 'r') return fopen(p.c_str(), (std::string(mode) + "e").c_str());  // close-on-exec
  int fd = changeInFolder(p, [&] { return open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0777); });
  return fd < 0 ? nullptr : fdopen(fd, mode);
}

FILE *platOpenListedFile(const char *path) {
  FILE *f = fopen(path, "rbe");
  if (f) setvbuf(f, nullptr, _IONBF, 0);  // no buffer to size: stdio asks for no fstat
  return f;
}

long platReadOnce(FILE *f, void *buffer, size_t n) { return (long)read(fileno(f), buffer, n); }

FILE *platCreateNewFile(const char *path, int runnable) {
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, runnable ? 0700 : 0600);
  return fd < 0 ? nullptr : fdopen(fd, "wb");
}

// Every folder on the way is entered as itself, never through a link; the
// file is opened without waiting (a pipe there would block the run) and
// taken only when it is a plain file of this user's with one name.
int openAppendNoLink(const char *path) {
  std::string rest = path;
  int dir = open(rest[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  size_t at = 0;
  for (;;) {
    while (at < rest.size() && rest[at] == '/') at++;
    size_t end = rest.find('/', at);
    if (dir < 0 || end == std::string::npos) break;
    std::string part = rest.substr(at, end - at);
    int next = openat(dir, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (next >= 0 && (fstat(next, &st) != 0 || !S_ISDIR(st.st_mode))) {
      close(next);
      next = -1;
    }
    close(dir);
    dir = next;
    at = end;
  }
  if (dir < 0) return -1;
  int fd = openat(dir, rest.c_str() + at, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                  0600);
  close(dir);
  struct stat st;
  if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != geteuid())) {
    close(fd);
    return -1;
  }
  return fd;
}

int platLinkFile(const char *existing, const char *newName) {
  return link(resolved(existing).c_str(), newName) == 0;
}

int platIsReadOnly(const char *path) {
  struct stat st;
  return stat(resolved(path).c_str(), &st) == 0 && !(st.st_mode & S_IWUSR);
}

int platIsFolder(const char *path) {
  struct stat st;
  return stat(resolved(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int platFileSize(const char *path, uint64_t *size) {
  struct stat st;
  if (stat(resolved(path).c_str(), &st) != 0) return 0;
  *size = (uint64_t)st.st_size;
  return 1;
}

int platDeleteFile(const char *path) {
  std::string p = resolved(path);
  struct stat st;
  if (lstat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || !(st.st_mode & S_IWUSR)) return 0;
  return changeInFolder(p, [&] { return unlink(p.c_str()); }) == 0;
}

int platMakeFolder(const char *path) {
  std::string p = resolved(path);
  return changeInFolder(p, [&] { return mkdir(p.c_str(), 0777); }) == 0;
}

int platRemoveFolder(const char *path) {
  std::string p = resolved(path);
  return changeInFolder(p, [&] { return rmdir(p.c_str()); }) == 0;
}

int platClearReadOnly(const char *path) {
  std::string p = resolved(path);
  struct stat st;
  if (stat(p.c_str(), &st) != 0) return 0;
  mode_t wanted = st.st_mode | S_IRUSR | S_IWUSR;
  return wanted == st.st_mode || chmod(p.c_str(), wanted) == 0;
}

int platChangeFolder(const char *path) { return chdir(resolved(path).c_str()) == 0; }

int platListFolder(const char *path, std::vector<PlatListEntry> *entries) {
  std::string p = resolved(path);
  DIR *d = opendir(p.c_str());
  if (!d) return 0;
  std::vector<PlatListEntry> rest;
  while (struct dirent *e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st;
    std::string full = p + "/" + n;
    // One call for an entry that is no link; a link is followed as well.
    bool seen = lstat(full.c_str(), &st) == 0, link = seen && S_ISLNK(st.st_mode);
    if (!seen || (link && stat(full.c_str(), &st) != 0)) {
      // A link that leads nowhere is still an entry (as on Win32): listed
      // as a link, so that it is refused or removed, never passed over.
      if (link) rest.push_back({n, false, false, true});
      continue;
    }
    rest.push_back({n, S_ISDIR(st.st_mode), !(st.st_mode & S_IWUSR), link, (uint64_t)st.st_size});
  }
  closedir(d);
  sortedListing(rest, entries);
  return 1;
}

// Absolute, so that it names the same folder after any change of folder.
std::string platTempFolder(void) {
  std::string temp = "/tmp";
  for (const char *v : {"TMPDIR", "TEMP"})
    if (const char *t = platEnv(v)) temp = t;
  char cwd[4096];
  if (temp[0] != '/' && getcwd(cwd, sizeof cwd)) temp = std::string(cwd) + "/" + temp;
  return temp;
}

int platCanStartProgramsIn(const char *folder) {
  struct statvfs s;
  return statvfs(resolved(folder).c_str(), &s) != 0 || !(s.f_flag & ST_NOEXEC);
}

int platFreeSpace(const char *folder, uint64_t *bytes) {
  struct statvfs s;
  if (statvfs(resolved(folder).c_str(), &s) != 0) return 0;
  *bytes = (uint64_t)s.f_bavail * s.f_frsize;
  return 1;
}
