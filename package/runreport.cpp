// The runner's report of a run: the log it opens and names to the updater,
// the end line that gives the exit code with one reason, and the install
// record written after every real run (also after a failure), which the
// deployment tools' detection rules read. The partition stays the truth;
// the record's release is the one the updater found there at its end.
#include "runreport.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "plat.h"
#include "runlog.h"
#include "sha256.h"
#include "versioninfo.h"

int checkRequested = 0;
static std::string logRequest;  // the /LOG= value as given
static bool started = false;
static std::string packageName, packageSha256;
static bool updaterReported = false;
static std::string releaseAfter;

int takeReportSwitch(const char *arg) {
  if (arg[0] != '/' && arg[0] != '-') return 0;
  if (strcasecmp(arg + 1, "CHECK") == 0) {
    checkRequested = 1;
    return 1;
  }
  if (strncasecmp(arg + 1, "LOG=", 4) == 0) {
    logRequest = arg + 5;
    return 1;
  }
  return 0;
}

static bool isAbsolute(const std::string &p) {
  return !p.empty() && (p[0] == '/' || p[0] == '\\' || (p.size() > 1 && p[1] == ':'));
}

void reportStart(const std::string &packagePath, const std::string &startFolder, const std::string &temp) {
  size_t slash = packagePath.find_last_of("/\\");
  packageName = slash == std::string::npos ? packagePath : packagePath.substr(slash + 1);
  std::string path = logRequest.empty()       ? defaultLogPath(packagePath, temp)
                     : isAbsolute(logRequest) ? logRequest
                                              : startFolder + "/" + logRequest;
  runLogOpen(path, packageName);
  started = true;
  // Whatever the environment held: the updater learns both from this run alone.
  platSetEnv(RUN_LOG_VARIABLE, runLogPath().c_str());
  platSetEnv(RUN_CHECK_VARIABLE, checkRequested ? "1" : "");
  runLog("started%s; TEMP %s", checkRequested ? " for a check (/CHECK: nothing is written to the partition)" : "",
         temp.c_str());
}

void reportPackage(const std::string &packagePath, FILE *package, bool signedPackage) {
  long at = ftell(package);
  fseek(package, 0, SEEK_SET);
  uint64_t size = 0;
  packageSha256 = sha256OfStream(package, &size);
  clearerr(package);
  fseek(package, at, SEEK_SET);
  runLog("package %s, %llu bytes, SHA-256 %s, %s", packagePath.c_str(), (unsigned long long)size,
         packageSha256.empty() ? "(unreadable)" : packageSha256.c_str(),
         signedPackage ? "signed (its bytes match its signature)" : "unsigned");
}

void reportUpdaterOutcome(void) {
  FILE *f = platOpenFile(RUN_RESULT_FILE, "rb");
  if (!f) return;
  char line[3][2048] = {};
  for (auto &l : line) {
    if (!fgets(l, sizeof l, f)) break;
    l[strcspn(l, "\r\n")] = 0;
  }
  fclose(f);
  updaterReported = true;
  releaseAfter = line[1];
  if (line[2][0]) runReason("%s", line[2]);
}

// The reason of a code the updater did not explain: it never started, the
// loader or the library ended it, or a signal did.
static void reasonOfCode(int code) {
  if (code == 66) runReason("the library could not attach to the disk (its own message says why)");
  else if (code == 127) runReason("the updater could not be loaded: the package holds no QvKalu.dll");
  else if (code == 255 || code == -1) runReason("the updater KaLuRefr.exe is missing from the package or could not be started");
  else if (code == 129 || code == 130 || code == 143) runReason("interrupted by signal %d; the work folder was removed", code - 128);
  else if (code > 128) runReason("the updater was killed by signal %d", code - 128);
  else runReason("ended with code %d", code);
}

static void writeRecord(int code) {
  PlatFields fields;
  if (updaterReported) {
    uint16_t numbers[4];
    std::string number;
    if (!releaseAfter.empty() && versionNumbersOf(releaseAfter, numbers))
      number = std::to_string(numbers[0]) + "." + std::to_string(numbers[1]) + "." + std::to_string(numbers[2]) + "." +
               std::to_string(numbers[3]);
    fields.push_back({"Version", releaseAfter});
    fields.push_back({"VersionNumber", number});
  }
  if (code == 0) fields.push_back({"InstalledAt", isoUtcNow()});
  fields.push_back({"Package", packageName});
  fields.push_back({"PackageSHA256", packageSha256});
  fields.push_back({"Result", std::to_string(code)});
  fields.push_back({"Reason", runReasonText()});
  fields.push_back({"RecordedAt", isoUtcNow()});
  std::string where, why;
  if (platRecordWrite(fields, &where, &why)) runLog("install record written: %s", where.c_str());
  else runLog("the install record %s could not be written: %s", where.c_str(), why.c_str());
}

int reportEnd(int code) {
  if (!started) return code;
  reasonOfCode(code);
  if (!checkRequested) writeRecord(code);
  runLog("%s code %d: %s", checkRequested ? "check: the install would end with" : "exit", code, runReasonText().c_str());
  runLogClose();
  return code;
}
