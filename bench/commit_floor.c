// The least a durable one-page commit can cost: open and lock the file, then
// per commit write a data page, flush, write a meta page, flush. Nothing else.
//
//   commit_floor PATH            one commit: the floor of a fresh process's start
//   commit_floor PATH COUNT      COUNT commits; prints "commits seconds"
//
// The file is created with mode 0600 when missing. Exit status 1 on any error.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

enum { kPageSize = 4096 };

static int fail(const char* what) {
  fprintf(stderr, "commit_floor: %s: %s\n", what, strerror(errno));
  return 1;
}

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: commit_floor PATH [COUNT]\n");
    return 2;
  }
  long count = argc == 3 ? strtol(argv[2], NULL, 10) : 1;
  if (count < 1) count = 1;

  int fd = open(argv[1], O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail("open");
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return fail("flock");

  static char page[kPageSize];
  double t0 = now();
  for (long i = 0; i < count; ++i) {
    memset(page, (int)(i & 0x7f), 64);
    // The changed page, then the meta page that points at it.
    if (pwrite(fd, page, kPageSize, 2 * kPageSize) != kPageSize) return fail("pwrite data");
    if (fdatasync(fd) != 0) return fail("fdatasync data");
    if (pwrite(fd, page, kPageSize, (off_t)(i & 1) * kPageSize) != kPageSize)
      return fail("pwrite meta");
    if (fdatasync(fd) != 0) return fail("fdatasync meta");
  }
  double secs = now() - t0;
  if (close(fd) != 0) return fail("close");
  if (argc == 3) printf("%ld %.9f\n", count, secs);
  return 0;
}
