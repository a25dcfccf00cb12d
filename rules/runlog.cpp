// The run's log: timestamped lines appended by the runner and the updater
// to one file that neither follows a link to, and the one reason line each
// run ends with.
#include "runlog.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "plat.h"

const char RUN_LOG_VARIABLE[] = "KALU_RUN_LOG";
const char RUN_CHECK_VARIABLE[] = "KALU_RUN_CHECK";
const char RUN_RESULT_FILE[] = "KALURSLT.TXT";

static FILE *logFile;
static std::string logPath, logProgram, reason;

void runLogOpen(const std::string &path, const std::string &program) {
  runLogClose();
  logProgram = program;
  if (path.empty()) return;
  std::string why;
  logFile = platOpenLog(path.c_str(), &why);
  if (!logFile) {
    fprintf(stderr, "%s: the log %s cannot be written (%s); the run goes on without it.\n", program.c_str(),
            path.c_str(), why.c_str());
    fflush(stderr);
    return;
  }
  logPath = path;
}

const std::string &runLogPath(void) { return logPath; }

void runLogClose(void) {
  if (logFile) fclose(logFile);
  logFile = nullptr;
  logPath.clear();
}

std::string isoUtcNow(void) {
  time_t now = time(nullptr);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", gmtime(&now));
  return text;
}

static std::string formatted(const char *format, va_list args) {
  char text[2048];
  vsnprintf(text, sizeof text, format, args);
  return text;
}

// One line, written with one call, so that lines of the two programs never
// mix; a line end inside the text would start a line without a time.
static void writeLine(const std::string &text) {
  if (!logFile) return;
  std::string line = isoUtcNow() + " " + logProgram + "[" + std::to_string((long)getpid()) + "] ";
  for (char c : text) line += c == '\n' || c == '\r' ? ' ' : c;
  line += '\n';
  fwrite(line.data(), 1, line.size(), logFile);
  fflush(logFile);
}

void runLog(const char *format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = formatted(format, args);
  va_end(args);
  writeLine(text);
}

void runReason(const char *format, ...) {
  if (!reason.empty()) return;
  va_list args;
  va_start(args, format);
  reason = formatted(format, args);
  va_end(args);
}

const std::string &runReasonText(void) { return reason; }

std::string defaultLogPath(const std::string &packagePath, const std::string &temp) {
  size_t slash = packagePath.find_last_of("/\\");
  std::string name = slash == std::string::npos ? packagePath : packagePath.substr(slash + 1);
  size_t dot = name.find_last_of('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  if (name.empty()) name = "KaLu";
  std::string folder = temp;
  if (platIsAdministrator()) {
    folder = platAdminLogFolder();
    platMakeFolders(folder.c_str());
  }
  // The folder's own separator: a Win32 path keeps its backslashes.
  return folder + (folder.find('\\') != std::string::npos ? "\\" : "/") + name + ".log";
}
