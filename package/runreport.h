// The runner's report of a run for the people and tools that roll packages
// out: the switches that ask for it (/LOG=FILE, /CHECK), the log's lines of
// the runner's own steps, the updater's outcome, the end line with the exit
// code and its reason, and the install record kept outside the partition.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// A dry run was asked for (/CHECK): the updater checks everything and
// writes nothing to the partition.
extern int checkRequested;
// Takes /CHECK and /LOG=FILE (either switch sign, any letter case); 1 when
// `arg` was one of them.
int takeReportSwitch(const char *arg);
// Opens the log (/LOG=FILE made absolute against `startFolder`, else the
// default place) and names it, and the dry run, to the updater to come.
void reportStart(const std::string &packagePath, const std::string &startFolder, const std::string &temp);
// The package's line: name, size, SHA-256 and whether it is signed.
void reportPackage(const std::string &packagePath, FILE *package, bool signedPackage);
// Takes the updater's outcome from the working folder (the work folder)
// before it is removed.
void reportUpdaterOutcome(void);
// The end line (exit code and reason) and, unless the run was a check or
// showed the help, the install record. Returns code.
int reportEnd(int code);
