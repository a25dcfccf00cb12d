// The updater's side of the run's log: it opens the log the runner names,
// takes the dry-run request, and at the end writes the code with its reason
// to the log and hands both, with the release the partition now holds, to
// the runner through a file of the work folder.
#include <cstdio>

#include "plat.h"
#include "runlog.h"
#include "updater.h"
#include "utility_layout.h"

int checkOnly = 0;
std::string releaseNow;

void startRunLog(void) {
  const char *log = platEnv(RUN_LOG_VARIABLE);
  runLogOpen(log ? log : "", "KaLuRefr.exe");
  checkOnly = platEnv(RUN_CHECK_VARIABLE) != nullptr;
  runLog("updater started%s", checkOnly ? " for a check (nothing is written to the partition)" : "");
}

int finishRun(int code) {
  runReason("ended with code %d", code);
  runLog("updater ends with code %d: %s", code, runReasonText().c_str());
  // Made new in the working folder, never over anything already there.
  platDeleteFile(RUN_RESULT_FILE);
  if (FILE *f = platCreateNewFile(RUN_RESULT_FILE)) {
    fprintf(f, "%d\n%s\n%s\n", code, releaseNow.c_str(), runReasonText().c_str());
    fclose(f);
  }
  return code;
}

int checkPassed(const char *fresh) {
  runReason("check passed: %s would be installed%s%s", fresh, releaseNow.empty() ? "" : " over ",
            releaseNow.c_str());
  platSay(silentMode, "\nCheck: every check passed; the update would install %s.\n", fresh);
  removeLocalTree(expandedFolder);
  removeExpandedFiles();
  return finishRun(0);
}

int diskCanBeWritten(void) {
  UtilityLayout layout;
  int err;
  readUtilityLayout(&layout, &err);
  if (layout.path.empty() || platIsFolder(layout.path.c_str()) || !platIsReadOnly(layout.path.c_str())) return 1;
  runReason("the disk image %s is read-only: nothing can be written to the partition", layout.path.c_str());
  return 0;
}
