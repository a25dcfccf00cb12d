// Processes and the console: program start with the original platform's
// command-line round trip (arguments quoted where needed and joined, then
// split again by its start-up rules), wait for the exit code, one key without
// echo and buffered line input, both from standard input so that piped
// answers arrive in order, and the interruptions (Ctrl-C, termination) that
// a program takes over so that it can end in order.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "plat.h"

extern char **environ;

std::vector<std::string> platSplitCommandLine(const std::string &line) {
  std::vector<std::string> args;
  size_t i = 0, n = line.size();
  while (true) {
    while (i < n && (line[i] == ' ' || line[i] == '\t')) i++;
    if (i >= n) break;
    std::string arg;
    bool quoted = false;
    while (i < n && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      size_t slashes = 0;
      while (i < n && line[i] == '\\') slashes++, i++;
      if (i < n && line[i] == '"') {
        arg.append(slashes / 2, '\\');
        if (slashes % 2) {
          arg += '"';
        } else {
          quoted = !quoted;
        }
        i++;
      } else {
        arg.append(slashes, '\\');
        if (i < n && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg += line[i++];
      }
    }
    args.push_back(arg);
  }
  return args;
}

static volatile sig_atomic_t interruptSignal = 0;
static volatile pid_t runningChild = 0;

// A child started by platRunProgram has the default handlers again (exec
// resets them), so the interruption passed on ends it or lets it end in
// order in turn.
static void onInterrupt(int sig) {
  if (!interruptSignal) interruptSignal = sig;
  if (runningChild > 0) kill(runningChild, sig);
}

void platTrapInterrupt(void) {
  struct sigaction sa = {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no restart: a key read in progress returns
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

int platInterrupted(void) { return interruptSignal ? 128 + interruptSignal : 0; }

// A signal that comes between a check of the flag and the start of a
// blocking read does not break that read: the wait goes in steps of 100 ms
// and looks at the flag between them, so an interruption is seen within one
// step. Bytes that stdio holds already need no wait.
void platAwaitInput(void) {
  while (!interruptSignal) {
    if (stdin->_IO_read_ptr < stdin->_IO_read_end) return;
    struct pollfd p = {0, POLLIN, 0};
    if (poll(&p, 1, 100) != 0) return;  // readable, at its end, or interrupted (EINTR)
  }
}

// A program started unattended is in a session of its own, without a
// controlling terminal (so that /dev/tty cannot be opened to ask), and its
// standard streams are the null device: no question reaches a person and
// none waits for an answer.
static bool unattendedActions(posix_spawn_file_actions_t *actions, posix_spawnattr_t *attr) {
  if (posix_spawn_file_actions_init(actions) != 0) return false;
  if (posix_spawnattr_init(attr) != 0) {
    posix_spawn_file_actions_destroy(actions);
    return false;
  }
  bool ok = posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
            posix_spawn_file_actions_addopen(actions, 1, "/dev/null", O_WRONLY, 0) == 0 &&
            posix_spawn_file_actions_adddup2(actions, 1, 2) == 0 && posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSID) == 0;
  if (!ok) {
    posix_spawn_file_actions_destroy(actions);
    posix_spawnattr_destroy(attr);
  }
  return ok;
}

static int runProgram(const char *program, const std::vector<std::string> &args, int *exitCode, bool unattended) {
  std::vector<std::string> split = platSplitCommandLine(platJoinCommandLine(args));
  std::vector<char *> argv;
  for (std::string &a : split) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  char path[4096];
  if (!platResolveCase(program, path, sizeof path) || access(path, X_OK) != 0) return 0;
  pid_t pid;
  fflush(stdout);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (unattended && !unattendedActions(&actions, &attr)) return 0;
  int spawned = interruptSignal ? -1 : posix_spawn(&pid, path, unattended ? &actions : nullptr, unattended ? &attr : nullptr,
                                                   argv.data(), environ);
  if (unattended) {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  if (spawned != 0) return 0;
  runningChild = pid;
  if (interruptSignal) kill(pid, interruptSignal);  // came before the child was known
  int status, waited;
  while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  runningChild = 0;
  if (waited < 0) return 0;
  *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return 1;
}

int platRunProgram(const char *program, const std::vector<std::string> &args, int *exitCode) {
  return runProgram(program, args, exitCode, false);
}

int platRunUnattended(const char *program, const std::vector<std::string> &args, int *exitCode) {
  return runProgram(program, args, exitCode, true);
}

// What follows an ESC that a terminal sent for an arrow, function or Alt key
// arrives with it; a lone ESC has nothing behind it. Reads the rest of such
// a sequence (waiting at most a tenth of a second for each byte) and tells
// whether there was one.
static bool restOfKeySequence(struct termios raw) {
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 1;
  tcsetattr(0, TCSANOW, &raw);
  int first = getchar(), c = first;
  if (first == '[' || first == 'O') {
    do c = getchar();
    while (first == '[' && c >= 0x20 && c <= 0x3F);
  }
  clearerr(stdin);
  return first != EOF;
}

int platReadKey(void) {
  fflush(stdout);
  if (interruptSignal) return -1;
  struct termios saved;
  bool tty = isatty(0) && tcgetattr(0, &saved) == 0;
  struct termios raw = tty ? saved : termios{};
  if (tty) {
    raw.c_lflag &= (tcflag_t)~(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(0, TCSANOW, &raw);
  }
  platAwaitInput();
  int c = interruptSignal ? EOF : getchar();
  if (tty && c == 27 && restOfKeySequence(raw)) c = 0xE0;  // one other key, as extended keys are announced
  if (tty) tcsetattr(0, TCSANOW, &saved);
  if (c == EOF || interruptSignal) clearerr(stdin);
  return c == EOF || interruptSignal ? -1 : c;
}
