// The signatures of a package's program members (memberIsProgram): the
// builder signs each before it signs the package, so that the programs the
// runner unpacks into TEMP carry a publisher of their own; verify reports
// each. Authenticode through osslsigncode (mksign.h).
#pragma once

#include <set>
#include <string>

// Signs every program member of a sound, unsigned package (its bytes in
// *package) that carries no signature yet and whose upper-cased name is not
// in `leaveUnsigned`, with the certificate and key (and a timestamp from
// `timestampUrl` when given), and rewrites *package around the signed
// members (new sizes and CRCs; the runner and the trailer stay). *signedNames
// lists what was signed. 1 done; 0 with *error set.
int signProgramMembers(std::string *package, const std::set<std::string> &leaveUnsigned, const std::string &cert,
                       const std::string &key, const std::string &timestampUrl, std::string *signedNames,
                       std::string *error);

// Prints each program member's signature: its signer and whether its bytes
// still match it, or that it has none. 1 when every program member holds;
// 0 otherwise (a signed package's runner refuses such a member).
int reportProgramMembers(const std::string &package);

// A published package beside the package rebuilt from the same sources,
// release and members (unsigned): the runner image, every member and the
// trailer must be the same bytes once the signatures are set aside (the
// package's and each member's certificate table, the header fields that
// signing rewrites, and the alignment before the table). Prints each part's
// verdict; 1 when all are the same, 0 otherwise.
int compareWithRebuild(const std::string &published, const std::string &rebuilt);
