// Programs run on a pseudo-terminal, as a user at a console runs them: in a
// session of their own with the terminal as controlling terminal, so that
// keys arrive as typed and Ctrl-C typed there interrupts the whole
// foreground group.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "testkit.h"

struct TerminalChild {
  pid_t pid = -1;
  int master = -1;
  int slave = -1;  // kept open by the test, to read the terminal's settings at the end
  std::string output;
  bool lineModeAtEnd = false;  // ICANON and ECHO set once the program ended
};
TerminalChild startOnTerminal(const std::vector<std::string> &argv, const EnvList &env, const std::string &cwd);
// Reads until the output holds `text`; false when the program ended first.
bool waitForTerminalOutput(TerminalChild &c, const std::string &text);
void typeOnTerminal(TerminalChild &c, const std::string &keys);
// True once the program (pid) sits in a read of its standard input (or in
// the wait for one, a poll of one descriptor); false when it ends instead.
// No time limit decides it.
bool waitsForInput(TerminalChild &c, pid_t pid);
// Reads to the end, reaps, notes the terminal's mode; the exit status (128 +
// signal when killed).
int finishOnTerminal(TerminalChild &c);
