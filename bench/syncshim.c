/* syncshim: a preloaded shim for the synchronous rows of the benchmarks.
 * Every open of the file BENCH_SYNC_IMAGE names (any path that leads to the
 * same inode) gets O_SYNC added, so that each write reaches the device
 * before it returns, as on a raw disk without a cache; every write call on
 * such a descriptor is counted, and at exit the count is appended as one
 * line to BENCH_WRITE_COUNT. Both sides of a row run under it alike. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

/* Descriptor numbers from 0 to FDS-1 are tracked; a descriptor at FDS or above is never watched,
   so its writes are not counted. */
enum { FDS = 1024 };
/* Indexed by descriptor number: 1 while that descriptor was opened for writing on the image, else
   0. */
static char watched[FDS];
static unsigned long writes;

/* Matches by device and inode, so a symlink or other path to the same file counts too. It is false
   when BENCH_SYNC_IMAGE is unset or either stat fails, which includes a file that an O_CREAT open
   has yet to create. */
static int isImage(int dirfd, const char *path) {
  const char *image = getenv("BENCH_SYNC_IMAGE");
  struct stat a, b;
  return image && stat(image, &a) == 0 && fstatat(dirfd, path, &b, 0) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

/* Every open overwrites the slot, so a reused number never keeps the flag of an earlier file. */
static int opened(int fd, int image) {
  if (fd >= 0 && fd < FDS) watched[fd] = (char)image;
  return fd;
}

/* The mode is fetched only with O_CREAT, because otherwise no third argument was passed. Read-only
   opens skip the two stats. The real function is looked up once through RTLD_NEXT and kept in a
   static of its own. */
#define OPEN_SHIM(name, dirfdExpr, call)                                                  \
  int name(ARGS) {                                                                        \
    mode_t mode = 0;                                                                      \
    if (flags & O_CREAT) {                                                                \
      va_list ap;                                                                         \
      va_start(ap, flags);                                                                \
      mode = (mode_t)va_arg(ap, int);                                                     \
      va_end(ap);                                                                         \
    }                                                                                     \
    int image = (flags & (O_WRONLY | O_RDWR)) && isImage(dirfdExpr, path);               \
    if (image) flags |= O_SYNC;                                                           \
    static int (*real)(ARGS_REAL);                                                        \
    if (!real) real = (int (*)(ARGS_REAL))dlsym(RTLD_NEXT, #name);                        \
    return opened(call, image);                                                           \
  }

/* ARGS and ARGS_REAL give the signature the macro expands with; they are redefined below because
   openat and openat64 take a directory descriptor first. */
#define ARGS const char *path, int flags, ...
#define ARGS_REAL const char *, int, ...
OPEN_SHIM(open, AT_FDCWD, real(path, flags, mode))
OPEN_SHIM(open64, AT_FDCWD, real(path, flags, mode))
#undef ARGS
#undef ARGS_REAL
#define ARGS int dirfd, const char *path, int flags, ...
#define ARGS_REAL int, const char *, int, ...
OPEN_SHIM(openat, dirfd, real(dirfd, path, flags, mode))
OPEN_SHIM(openat64, dirfd, real(dirfd, path, flags, mode))

static void count(int fd) {
  /* Calls are counted, not bytes, and the count is taken before the real call, so a failed or
     short write is counted too. */
  if (fd >= 0 && fd < FDS && watched[fd]) writes++;
}

typedef ssize_t (*WriteFn)(int, const void *, size_t);
typedef ssize_t (*PwriteFn)(int, const void *, size_t, off_t);
typedef ssize_t (*Pwrite64Fn)(int, const void *, size_t, off64_t);
typedef ssize_t (*WritevFn)(int, const struct iovec *, int);
typedef ssize_t (*PwritevFn)(int, const struct iovec *, int, off_t);
typedef ssize_t (*Pwritev64Fn)(int, const struct iovec *, int, off64_t);
typedef int (*CloseFn)(int);

/* Each write entry point counts and then forwards to the next definition in lookup order. */
ssize_t write(int fd, const void *b, size_t n) {
  static WriteFn real;
  if (!real) real = (WriteFn)dlsym(RTLD_NEXT, "write");
  count(fd);
  return real(fd, b, n);
}
ssize_t pwrite(int fd, const void *b, size_t n, off_t at) {
  static PwriteFn real;
  if (!real) real = (PwriteFn)dlsym(RTLD_NEXT, "pwrite");
  count(fd);
  return real(fd, b, n, at);
}
ssize_t pwrite64(int fd, const void *b, size_t n, off64_t at) {
  static Pwrite64Fn real;
  if (!real) real = (Pwrite64Fn)dlsym(RTLD_NEXT, "pwrite64");
  count(fd);
  return real(fd, b, n, at);
}
ssize_t writev(int fd, const struct iovec *v, int n) {
  static WritevFn real;
  if (!real) real = (WritevFn)dlsym(RTLD_NEXT, "writev");
  count(fd);
  return real(fd, v, n);
}
ssize_t pwritev(int fd, const struct iovec *v, int n, off_t at) {
  static PwritevFn real;
  if (!real) real = (PwritevFn)dlsym(RTLD_NEXT, "pwritev");
  count(fd);
  return real(fd, v, n, at);
}
ssize_t pwritev64(int fd, const struct iovec *v, int n, off64_t at) {
  static Pwritev64Fn real;
  if (!real) real = (Pwritev64Fn)dlsym(RTLD_NEXT, "pwritev64");
  count(fd);
  return real(fd, v, n, at);
}
/* Clearing here matters for descriptors that open never saw, such as dup or pipe results, which
   could otherwise reuse a watched number and be counted. */
int close(int fd) {
  static CloseFn real;
  if (!real) real = (CloseFn)dlsym(RTLD_NEXT, "close");
  if (fd >= 0 && fd < FDS) watched[fd] = 0;
  return real(fd);
}

/* Appending lets each process under the shim add its own line. A process that wrote nothing to the
   image, or ran without BENCH_WRITE_COUNT, adds none. */
__attribute__((destructor)) static void report(void) {
  const char *file = getenv("BENCH_WRITE_COUNT");
  FILE *f = file && writes ? fopen(file, "a") : NULL;
  if (!f) return;
  fprintf(f, "%lu\n", writes);
  fclose(f);
}
