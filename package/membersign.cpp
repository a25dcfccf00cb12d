// The program members' signatures for the package builder (membersign.h):
// each member goes to a private scratch folder, osslsigncode signs or
// checks it there, and the package is put together again from the results.
// The comparison with a rebuild reads the signed files' layout itself.
#include "membersign.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "container.h"
#include "mksign.h"
#include "peimage.h"
#include "wholefile.h"

namespace {
struct Member {
  MemberHeader header;
  std::string data;
};
}  // namespace

// A sound package cut into its runner image, members and trailer (the
// package's own bytes: a certificate table after them is left out). 0 when
// it does not hold together.
static int splitPackage(const std::string &p, std::string *runner, std::vector<Member> *members, std::string *trailer) {
  PackageTrailer t;
  PackageSeal seal;
  if (locateTrailer(p.size(), readMemoryAt, const_cast<std::string *>(&p), &t, &seal) != 1) return 0;
  size_t end = seal.end - sizeof t, at = t.stubLength;
  if (at > end) return 0;
  *runner = p.substr(0, at);
  *trailer = p.substr(end, sizeof t);
  members->clear();
  while (at + sizeof(MemberHeader) <= end) {
    Member m;
    memcpy(&m.header, p.data() + at, sizeof m.header);
    if (!headerIsConsistent(m.header) || m.header.dataSize > end - at - sizeof m.header) return 0;
    m.data = p.substr(at + sizeof m.header, m.header.dataSize);
    at += sizeof m.header + m.header.dataSize;
    members->push_back(m);
    if (m.header.type == 'I') return at == end;
  }
  return 0;
}

static bool carriesSignature(const std::string &data) {
  PeLayout pe;
  return peReadLayout(reinterpret_cast<const uint8_t *>(data.data()), data.size() < 4096 ? data.size() : 4096, &pe) &&
         (pe.tableOffset || pe.tableSize);
}

static bool isImage(const std::string &data) {
  PeLayout pe;
  return peReadLayout(reinterpret_cast<const uint8_t *>(data.data()), data.size() < 4096 ? data.size() : 4096, &pe);
}

// A private folder for the members on their way through osslsigncode,
// removed with what is in it when the scope ends.
namespace {
struct Scratch {
  std::string folder;
  std::vector<std::string> files;
  Scratch() {
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/mkpackage-members-XXXXXX";
    if (mkdtemp(&pattern[0])) folder = pattern;
  }
  std::string file(const std::string &name) {
    files.push_back(folder + "/" + name);
    return files.back();
  }
  ~Scratch() {
    for (const std::string &f : files) unlink(f.c_str());
    if (!folder.empty()) rmdir(folder.c_str());
  }
};
}  // namespace

int signProgramMembers(std::string *package, const std::set<std::string> &leaveUnsigned, const std::string &cert,
                       const std::string &key, const std::string &timestampUrl, std::string *signedNames,
                       std::string *error) {
  std::string runner, trailer;
  std::vector<Member> members;
  if (!splitPackage(*package, &runner, &members, &trailer)) {
    *error = "the package does not hold together";
    return 0;
  }
  Scratch scratch;
  if (scratch.folder.empty()) {
    *error = std::string("no scratch folder for the members: ") + strerror(errno);
    return 0;
  }
  std::string rebuilt = runner;
  for (size_t k = 0; k < members.size(); k++) {
    Member &m = members[k];
    std::string upper = m.header.name;
    for (char &c : upper) c = (char)toupper((unsigned char)c);
    if (memberIsProgram(m.header.name) && !leaveUnsigned.count(upper) && !carriesSignature(m.data)) {
      if (!isImage(m.data)) {
        *error = std::string("the member ") + m.header.name +
                 " is named as a program but is no Win32 image, so it cannot be signed (--no-member-signing " +
                 m.header.name + " leaves it as it is)";
        return 0;
      }
      std::string in = scratch.file(std::to_string(k) + ".in"), out = scratch.file(std::to_string(k) + ".out");
      if (!writeAll(in, m.data)) {
        *error = std::string("cannot write the member ") + m.header.name + " for signing: " + strerror(errno);
        return 0;
      }
      std::string why;
      if (!authenticodeSign(in, cert, key, timestampUrl, out, &why) || !readAll(out, &m.data)) {
        *error = std::string("the member ") + m.header.name + " could not be signed: " + why;
        return 0;
      }
      if (m.data.size() >= 0x80000000u) {
        *error = std::string("the member ") + m.header.name + " is too big for a member once signed";
        return 0;
      }
      *signedNames += std::string(signedNames->empty() ? "" : ", ") + m.header.name;
      MemberHeader was = m.header;  // the header is cleared before its fields are filled
      fillMemberHeader(&m.header, was.type, was.name, (uint32_t)m.data.size(), crc32Of(m.data.data(), m.data.size()));
    }
    rebuilt.append(reinterpret_cast<const char *>(&m.header), sizeof m.header);
    rebuilt += m.data;
  }
  *package = rebuilt + trailer;
  return 1;
}

int reportProgramMembers(const std::string &package) {
  std::string runner, trailer;
  std::vector<Member> members;
  if (!splitPackage(package, &runner, &members, &trailer)) return 0;
  Scratch scratch;
  int allHold = 1;
  for (size_t k = 0; k < members.size(); k++) {
    const Member &m = members[k];
    if (!memberIsProgram(m.header.name)) continue;
    bool bytesMatch = false;
    std::string signer, file = scratch.folder.empty() ? "" : scratch.file(std::to_string(k));
    int found = file.empty() || !writeAll(file, m.data) ? -2 : authenticodeFacts(file, &bytesMatch, &signer);
    if (found == 1 && bytesMatch)
      printf("member %s: signed%s%s, its bytes match it\n", m.header.name, signer.empty() ? "" : " by ", signer.c_str());
    else if (found == 1)
      printf("member %s: signed, but its bytes DO NOT match it: changed after signing\n", m.header.name);
    else if (found == 0)
      printf("member %s: UNSIGNED\n", m.header.name);
    else
      printf("member %s: its signature cannot be checked (%s)\n", m.header.name,
             found == -1 ? "osslsigncode could not be started" : "no scratch folder");
    if (found != 1 || !bytesMatch) allHold = 0;
  }
  return allHold;
}

// A program's bytes as they were before signing: the certificate table
// cut off (the zero bytes that aligned it stay); the checksum and the
// table's directory entry zeroed (an unsigned file may carry either value
// in its checksum, so it is zeroed on both sides).
static std::string unsignedForm(const std::string &data) {
  PeLayout pe;
  std::string form = data;
  if (!peReadLayout(reinterpret_cast<const uint8_t *>(data.data()), data.size() < 4096 ? data.size() : 4096, &pe))
    return form;
  if ((pe.tableOffset || pe.tableSize) && pe.tableOffset <= form.size()) form.resize(pe.tableOffset);
  if (form.size() < pe.checksumAt + 4 || form.size() < pe.directoryAt + 8) return form;
  memset(&form[pe.checksumAt], 0, 4);
  memset(&form[pe.directoryAt], 0, 8);
  return form;
}

// The same bytes once signatures are set aside; a signed file's unsigned
// form may still end in the zero bytes that aligned its table.
static bool sameUnsigned(const std::string &published, const std::string &rebuilt) {
  std::string a = unsignedForm(published), b = unsignedForm(rebuilt);
  while (a.size() > b.size() && a.size() - b.size() < 8 && a.back() == 0) a.pop_back();
  return a == b;
}

int compareWithRebuild(const std::string &published, const std::string &rebuilt) {
  std::string runnerA, trailerA, runnerB, trailerB;
  std::vector<Member> a, b;
  if (!splitPackage(published, &runnerA, &a, &trailerA) || !splitPackage(rebuilt, &runnerB, &b, &trailerB)) {
    printf("%s does not hold together\n", splitPackage(published, &runnerA, &a, &trailerA) ? "the rebuilt package"
                                                                                          : "the published package");
    return 0;
  }
  int same = 1;
  auto verdict = [&](const std::string &part, bool equal) {
    printf("%s: %s\n", part.c_str(), equal ? "same" : "DIFFERS");
    if (!equal) same = 0;
  };
  verdict("runner image", sameUnsigned(runnerA, runnerB));
  for (size_t k = 0; k < a.size() || k < b.size(); k++) {
    const char *name = k < a.size() ? a[k].header.name : b[k].header.name;
    bool equal = k < a.size() && k < b.size() && strcmp(a[k].header.name, b[k].header.name) == 0 &&
                 a[k].header.type == b[k].header.type &&
                 (a[k].data == b[k].data || (memberIsProgram(name) && sameUnsigned(a[k].data, b[k].data)));
    verdict("member " + std::to_string(k + 1) + " (" + name + ")", equal);
  }
  verdict("trailer", trailerA == trailerB);
  return same;
}
