// Programs on a pseudo-terminal: start in a new session, typed keys, output
// read as it comes, and the question whether a program waits for a key.
#include "ptykit.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

// The master is opened with O_NOCTTY so the test does not take the terminal as its own controlling
// terminal. The slave stays open in the test so that its settings can still be read after the
// program ends.
TerminalChild startOnTerminal(const std::vector<std::string> &argv, const EnvList &env, const std::string &cwd) {
  TerminalChild c;
  c.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  // On any failure here, nothing is started and the returned child keeps pid -1.
  if (c.master < 0 || grantpt(c.master) != 0 || unlockpt(c.master) != 0) return c;
  std::string name = ptsname(c.master);
  c.slave = open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  pid_t pid = fork();
  if (pid == 0) {
    // setsid leaves the child with no controlling terminal, so the next open without O_NOCTTY
    // makes the slave its controlling terminal.
    setsid();
    int tty = open(name.c_str(), O_RDWR);  // the session's controlling terminal
    if (tty < 0 || dup2(tty, 0) < 0 || dup2(tty, 1) < 0 || dup2(tty, 2) < 0) _exit(127);
    execInChild(argv, env, cwd);
  }
  c.pid = pid;
  return c;
}

// Makes one poll and at most one read of up to 4096 bytes. It returns false on a timeout, an error
// or the end of output.
static bool readSome(TerminalChild &c, int timeoutMs) {
  struct pollfd p = {c.master, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return false;
  char buf[4096];
  ssize_t n = read(c.master, buf, sizeof buf);
  if (n <= 0) return false;
  c.output.append(buf, (size_t)n);
  return true;
}

// The state letter sits two characters after the last ')', because the command name may itself
// hold parentheses. A missing stat file, a zombie (Z) and a dead process (X) all count as ended.
static bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  size_t paren = line.rfind(')');
  return paren == std::string::npos || line.size() < paren + 3 || line[paren + 2] == 'Z' || line[paren + 2] == 'X';
}

bool waitForTerminalOutput(TerminalChild &c, const std::string &text) {
  while (c.output.find(text) == std::string::npos) {
    // Once the program has ended, the loop drains what is left with zero timeouts before the final
    // check.
    if (!readSome(c, 100) && ended(c.pid)) {
      while (readSome(c, 0)) {
      }
      return c.output.find(text) != std::string::npos;
    }
  }
  return true;
}

void typeOnTerminal(TerminalChild &c, const std::string &keys) {
  if (write(c.master, keys.data(), keys.size()) != (ssize_t)keys.size()) abort();
}

bool waitsForInput(TerminalChild &c, pid_t pid) {
  // A read of standard input, or the wait for it: a poll of one descriptor
  // (the programs wait for input in steps before they read).
  const std::string readCall = std::to_string(SYS_read) + " 0x0 ", pollCall = std::to_string(SYS_poll) + " ";
  for (;;) {
    readSome(c, 0);
    if (ended(pid)) return false;
    std::ifstream sys("/proc/" + std::to_string(pid) + "/syscall");
    std::string line;
    // A syscall line begins with the number and then the arguments. "0x0 " first means a read of
    // descriptor 0, and " 0x1 " past the first argument of a poll means one descriptor.
    if (std::getline(sys, line) &&
        (line.rfind(readCall, 0) == 0 ||
         (line.rfind(pollCall, 0) == 0 && line.find(" 0x1 ", pollCall.size()) != std::string::npos)))
      return true;
    usleep(10000);
  }
}

int finishOnTerminal(TerminalChild &c) {
  int status = 0;
  while (waitpid(c.pid, &status, WNOHANG) == 0) readSome(c, 100);
  while (readSome(c, 0)) {
  }
  struct termios t;
  c.lineModeAtEnd = tcgetattr(c.slave, &t) == 0 && (t.c_lflag & ICANON) && (t.c_lflag & ECHO);
  close(c.master);
  close(c.slave);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
