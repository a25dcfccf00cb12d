// The run's log and its reason, shared by the package's runner and the
// updater it starts: both append timestamped lines to one file, the runner
// naming it to the updater through KALU_RUN_LOG. The reason is one line
// naming the cause of the run's outcome (the path, the limit, the system's
// reason): the first cause named stands.
#pragma once

#include <string>

// The variables through which the runner tells the updater what it cannot
// put on the updater's command line: the log's path, and a dry run ("1").
extern const char RUN_LOG_VARIABLE[];
extern const char RUN_CHECK_VARIABLE[];

// Opens the log at `path` for this process (`program` heads its lines).
// A log that cannot be opened is said once, on standard error, and the run
// goes on without it. An empty path: no log.
void runLogOpen(const std::string &path, const std::string &program);
const std::string &runLogPath(void);  // empty while no log is open
void runLogClose(void);
void runLog(const char *format, ...) __attribute__((format(printf, 1, 2)));
void runReason(const char *format, ...) __attribute__((format(printf, 1, 2)));
const std::string &runReasonText(void);
// The current time as ISO 8601 in UTC ("2026-12-13T05:50:01Z").
std::string isoUtcNow(void);
// Where a run logs without /LOG=: an administrator's run in the fixed
// folder (made when missing), any other in `temp`; the file is named after
// the package (REFR0203.log).
std::string defaultLogPath(const std::string &packagePath, const std::string &temp);

// The file in the work folder through which the updater hands the runner its
// outcome: the exit code, the release the partition holds now and the reason,
// one a line.
extern const char RUN_RESULT_FILE[];
