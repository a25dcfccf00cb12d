// Diagnostic seams of the sector layer, inert unless their variable is set:
// a trace of every sector moved, a list of the host transfers that moved
// them (what a raw disk sees as separate writes), and write-fault injection (fail from the n-th
// write on, or end the process just before the n-th write, as a power cut
// would). Tests use them to see what reached the disk and to prove that
// every failure and every interruption leaves a documented state.
#include "backend.h"
#include "plat.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <unistd.h>

static int traceFd = -2;  // -2 not looked at yet, -1 off
static int transfersFd = -2;
static unsigned long writesSeen = 0;
static long cutAt = -1, failAt = -1;  // -1: not looked at yet

static int seamFile(int *fd, const char *variable) {
  if (*fd == -2) {
    const char *path = platEnv(variable);
    *fd = path ? openAppendNoLink(path) : -1;
  }
  return *fd;
}

void platIoTrace(char op, uint32_t first, uint32_t count) {
  if (seamFile(&transfersFd, "KALU_IO_TRANSFERS") >= 0) {
    char line[40];
    int n = snprintf(line, sizeof line, "%c %u %u\n", op, first, count);
    if (write(transfersFd, line, (size_t)n) < 0) {
      // As a lost trace line below.
    }
  }
  if (seamFile(&traceFd, "KALU_IO_TRACE") < 0) return;
  std::string lines;
  char line[32];
  for (uint32_t k = 0; k < count; k++) {
    snprintf(line, sizeof line, "%c %u\n", op, first + k);
    lines += line;
  }
  if (write(traceFd, lines.data(), lines.size()) < 0) {
    // A lost trace line only weakens a diagnostic; the transfer goes on.
  }
}

static unsigned long envCount(const char *name) {
  const char *v = platEnv(name);
  return v ? strtoul(v, nullptr, 10) : 0;
}

static void readSeams(void) {
  if (cutAt < 0) cutAt = (long)envCount("KALU_IO_CUT_WRITE_AT");
  if (failAt < 0) failAt = (long)envCount("KALU_IO_FAIL_WRITE_AT");
}

uint32_t platIoWritesAllowed(uint32_t count) {
  readSeams();
  uint64_t allowed = count;
  for (long at : {cutAt, failAt}) {
    if (at <= 0) continue;
    uint64_t before = (uint64_t)at > writesSeen ? (uint64_t)at - 1 - writesSeen : 0;
    if (before < allowed) allowed = before;
  }
  return (uint32_t)allowed;
}

void platIoWritesDone(uint32_t count) { writesSeen += count; }

void platIoWriteFault(void) {
  readSeams();
  writesSeen++;
  if (cutAt > 0 && writesSeen >= (unsigned long)cutAt) {
    platKillNow();
  }
}

void platIoSeamReset(void) {
  if (traceFd >= 0) close(traceFd);
  if (transfersFd >= 0) close(transfersFd);
  traceFd = transfersFd = -2;
  writesSeen = 0;
  cutAt = failAt = -1;
}
