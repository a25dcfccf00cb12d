// The command line a started program receives: the argument list joined
// with blanks, each argument quoted by the C run-time's rules where it
// holds a blank, a tab, a quote or nothing at all (backslashes doubled
// before a quote and before the closing quote), so that a path with blanks
// arrives as one argument on both hosts.
#include "plat.h"

static std::string quotedArgument(const std::string &arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  std::string q = "\"";
  for (size_t i = 0;; i++) {
    size_t slashes = 0;
    while (i < arg.size() && arg[i] == '\\') slashes++, i++;
    if (i == arg.size()) {
      q.append(slashes * 2, '\\');
      break;
    }
    if (arg[i] == '"') {
      q.append(slashes * 2 + 1, '\\');
    } else {
      q.append(slashes, '\\');
    }
    q += arg[i];
  }
  return q + "\"";
}

std::string platJoinCommandLine(const std::vector<std::string> &args) {
  std::string line;
  for (size_t k = 0; k < args.size(); k++) line += (k ? " " : "") + quotedArgument(args[k]);
  return line;
}
