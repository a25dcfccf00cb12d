// Partition paths and names as the tool checks them before any export sees
// them, kalu's own pattern rule, directory listings in the order of the
// directory built from the extended search, which files are protected from
// rm, mv and put, and the reading of why an export failed.
#include <cstring>

#include "boot_files.h"
#include "kalu.h"

// Normalizes a user path to the partition form: forward slashes become backslashes, a leading "#:"
// is dropped, a backslash is put in front if missing, and one trailing backslash is removed,
// except from the root itself. For example, "#:dos/x/" becomes "\dos\x".
std::string partPath(const std::string &arg) {
  std::string p = arg;
  for (char &c : p)
    if (c == '/') c = '\\';
  if (p.compare(0, 2, "#:") == 0) p.erase(0, 2);
  if (p.empty() || p[0] != '\\') p.insert(p.begin(), '\\');
  if (p.size() > 1 && p.back() == '\\') p.pop_back();
  return p;
}

// Returns "\" both for a path whose only backslash is the leading one ("\a") and for a path with
// no backslash at all; otherwise returns everything before the last backslash.
std::string partParent(const std::string &path) {
  size_t slash = path.find_last_of('\\');
  return slash == 0 || slash == std::string::npos ? "\\" : path.substr(0, slash);
}

std::string partLeaf(const std::string &path) {
  size_t slash = path.find_last_of('\\');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Adds no separator after the root, so joining "\" and "A" gives "\A" rather than "\\A".
std::string partJoin(const std::string &dir, const std::string &name) {
  return dir == "\\" ? "\\" + name : dir + "\\" + name;
}

bool hasWildcards(const std::string &s) { return s.find_first_of("*?") != std::string::npos; }

// Matches recursively. A '*' tries every tail of the name, shortest first, including the empty
// one. A '?' takes exactly one character and never the end of the name. Letters are compared after
// ASCII uppercasing, so "*.TXT" matches "a.txt".
static bool matchFrom(const char *p, const char *n) {
  for (; *p; p++, n++) {
    if (*p == '*') {
      for (const char *rest = n;; rest++) {
        if (matchFrom(p + 1, rest)) return true;
        if (!*rest) return false;
      }
    }
    if (!*n) return false;
    char a = *p >= 'a' && *p <= 'z' ? (char)(*p - 32) : *p, b = *n >= 'a' && *n <= 'z' ? (char)(*n - 32) : *n;
    if (*p != '?' && a != b) return false;
  }
  return !*n;
}

// A name without a dot is also tried with a dot appended, so "*.*" and "*." match "README" through
// "README.". The names "." and ".." never match.
bool patternMatches(const std::string &pattern, const std::string &name) {
  if (name == "." || name == "..") return false;
  return matchFrom(pattern.c_str(), name.c_str()) ||
         (name.find('.') == std::string::npos && matchFrom(pattern.c_str(), (name + ".").c_str()));
}

// Adds "s" to the noun for every count except 1, giving "1 file" but "0 files".
std::string counted(uint64_t n, const char *thing) {
  return std::to_string(n) + " " + thing + (n == 1 ? "" : "s");
}

// Returns an empty string when the name is acceptable, or else the reason it is not. The base must
// be 1 to 8 characters. Whatever follows the first dot must be at most 3 characters and contain no
// second dot, so "A.B.C" fails. A trailing dot with nothing after it passes only in a wildcard
// pattern such as "*.".
std::string nameProblem(const std::string &name, bool wildcards) {
  static const char *reserved[] = {"AUX",  "CON",  "PRN",  "NUL",  "COM",  "LPT1", "LPT2",
                                   "LPT3", "LPT4", "COM1", "COM2", "COM3", "COM4"};
  size_t dot = name.find('.');
  std::string base = name.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
  if (base.empty() || base.size() > 8 || ext.size() > 3 || ext.find('.') != std::string::npos ||
      (dot != std::string::npos && ext.empty() && !(wildcards && hasWildcards(name))))
    return "not 8.3 (a name of up to 8 characters, a dot and up to 3)";
  for (unsigned char c : name) {
    if (c == '.' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) continue;
    // The test against c skips the zero byte, which strchr would otherwise find as the string's
    // terminator. Bytes of 0x80 and above match no rule and are rejected.
    if (strchr("!#$%&'()-@^_`{}~", c) && c) continue;
    if (wildcards && (c == '*' || c == '?')) continue;
    return std::string("not 8.3: the character '") + (char)c + "' is not allowed in a name";
  }
  // The device-name check looks only at the base and ignores case, so "con.txt" is refused.
  std::string upper = base;
  for (char &c : upper) c = (char)(c >= 'a' && c <= 'z' ? c - 32 : c);
  for (const char *r : reserved)
    if (upper == r) return "not allowed: " + upper + " is a device name";
  return "";
}

// Expects the rooted form that partPath produces. It checks the total length first, then walks
// each component from index 1. A doubled backslash gives an empty component. A wildcard is allowed
// only in the last component, and only when wildcardLeaf is true.
int checkPartPath(const std::string &path, bool wildcardLeaf) {
  if (path == "\\") return KX_OK;
  if (path.size() > PART_PATH_MAX)
    return fail(KX_BAD_NAME, path, "path too long (" + std::to_string(PART_PATH_MAX) + " characters at most)");
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('\\', start);
    bool last = end == std::string::npos;
    std::string comp = path.substr(start, last ? std::string::npos : end - start);
    if (comp.empty()) return fail(KX_BAD_NAME, path, "empty path component");
    if (hasWildcards(comp) && !(last && wildcardLeaf))
      return fail(KX_BAD_NAME, path,
                  last ? "a pattern (* or ?) is not taken here; ls, get, rm and mv take one in the last part"
                       : "a pattern (* or ?) stands only in the last part of a path");
    std::string why = nameProblem(comp, last && wildcardLeaf);
    if (!why.empty()) return fail(KX_BAD_NAME, path, why);
    if (last) break;
    start = end + 1;
  }
  return KX_OK;
}

static EntryKind kindOfAttrib(uint8_t attrib) {
  // The directory bit wins over the label bit when both are set.
  if (attrib & 0x10) return KIND_DIR;
  return (attrib & 0x08) ? KIND_LABEL : KIND_FILE;
}

// Whether search position a comes before b in their directory (a and b are
// searches for different kinds, both past the entries already listed). In
// one cluster the sector numbers tell; across clusters, which come in chain
// order, a search for b's kind continued from a finds b exactly when a is
// the earlier one.
static bool before(const FindRecord &a, const FindRecord &b) {
  if (a.inRoot || a.windowSector == b.windowSector) return a.entryIndex < b.entryIndex;
  if (a.windowCluster == b.windowCluster) return a.windowSector < b.windowSector;
  // The search is run on a copy so that a's own search is not moved past the entry it currently
  // holds.
  FindRecord t = a;
  t.wantAttr = b.wantAttr;
  return lib.findnextEx(&t) == 0 && t.windowSector == b.windowSector && t.entryIndex == b.entryIndex;
}

// Runs one extended search for each attribute value in kinds and merges them by always taking the
// earliest position, so entries come out in directory order. Searches that fail to start or that
// end simply drop out. The function returns false only when findnextEx reports -2. When slots is
// given, it counts every entry returned, including the ones filtered out below.
bool listDirectory(const std::string &dir, const std::string &pattern, std::vector<Entry> *out, int *slots) {
  static const int kinds[3] = {0, 0x10, 0x08};
  // A pattern is matched here, by kalu's rule; a plain name by the library.
  bool own = hasWildcards(pattern);
  // For a pattern, the library lists every entry with "*.*" and patternMatches filters the results
  // here; a plain name is passed to the library as it stands.
  std::string p = partJoin(dir, own ? "*.*" : pattern);
  FindRecord rec[3];
  bool live[3];
  for (int k = 0; k < 3; k++) {
    memset(&rec[k], 0, sizeof rec[k]);
    live[k] = lib.findfirstEx(p.c_str(), kinds[k], &rec[k]) == 0;
  }
  if (slots) *slots = 0;
  for (;;) {
    int best = -1;
    for (int k = 0; k < 3; k++)
      if (live[k] && (best < 0 || before(rec[k], rec[best]))) best = k;
    if (best < 0) return true;
    const FindRecord &r = rec[best];
    std::string name(r.name, strnlen(r.name, sizeof r.name));
    if (slots) ++*slots;
    Entry e = {name, r.attrib, r.time, r.date, r.size, kindOfAttrib(r.attrib), r.inRoot != 0, r.windowSector,
               r.entryIndex};
    if (e.kind == KIND_LABEL) {  // all eleven characters, blanks inside kept
      std::string label = entryNameBytes(e);
      while (!label.empty() && label.back() == ' ') label.pop_back();
      if (!label.empty()) e.name = label;
    }
    // Entries with attribute 0x0F, as well as "." and "..", are counted in slots but never listed.
    if (r.attrib != 0x0F && name != "." && name != ".." && (!own || patternMatches(pattern, e.name)))
      out->push_back(e);
    int next = lib.findnextEx(&rec[best]);
    if (next == -2) return false;
    live[best] = next == 0;
  }
}

// Tries a file search first and a directory search second. The root is reported as a directory
// without any search.
EntryKind kindOf(const std::string &path) {
  if (path == "\\") return KIND_DIR;
  FindRecord r;
  if (lib.findfirstEx(path.c_str(), 0, &r) == 0) return KIND_FILE;
  if (lib.findfirstEx(path.c_str(), 0x10, &r) == 0) return KIND_DIR;
  return KIND_NONE;
}

// Rebuilds the name from the entry's eleven raw bytes and returns the reason it cannot be
// addressed, or an empty string. If the bytes cannot be read, onDisk keeps e.name and no reason is
// given. For example, "MY FILE TXT" becomes "MY FILE.TXT", which nameProblem rejects because of
// the blank.
std::string unreachableName(const Entry &e, std::string *onDisk) {
  std::string raw = entryNameBytes(e);
  *onDisk = e.name;
  if (raw.size() != 11) return "";
  std::string base = raw.substr(0, 8), ext = raw.substr(8);
  while (!base.empty() && base.back() == ' ') base.pop_back();
  while (!ext.empty() && ext.back() == ' ') ext.pop_back();
  if (!base.empty() && base[0] == 0x05) base[0] = (char)0xE5;  // as the search shows it
  *onDisk = ext.empty() ? base : base + "." + ext;
  std::string why = nameProblem(*onDisk, false);
  // The name is valid 8.3 but differs from the name the search reports.
  if (why.empty() && *onDisk != e.name) why = "the library reports it as " + e.name;
  return why;
}

bool isBootFile(const std::string &dir, const std::string &name) { return dir == "\\" && isBootFileName(name); }

// Returns the reasons joined with commas, or an empty string for an unprotected entry; a hidden
// read-only file gives "read-only, hidden".
std::string protection(const std::string &dir, const Entry &e) {
  std::string why;
  auto add = [&](const char *what) { why += (why.empty() ? "" : ", ") + std::string(what); };
  if (isBootFile(dir, e.name)) add("a boot file");
  if (e.attrib & 0x01) add("read-only");
  if (e.attrib & 0x04) add("system");
  if (e.attrib & 0x02) add("hidden");
  return why;
}

EntryKind takenBy(const std::string &path) {
  std::vector<Entry> there;
  // When the leaf is a pattern, the first match in directory order decides the kind. A listing
  // that fails partway counts only the entries it found.
  listDirectory(partParent(path), partLeaf(path), &there);
  return there.empty() ? KIND_NONE : there[0].kind;
}

// Rounds up to whole clusters, so with 2048-byte clusters 2049 bytes needs 2 clusters and 0 bytes
// needs 0.
uint64_t clustersFor(uint64_t bytes) { return (bytes + clusterBytes() - 1) / clusterBytes(); }

std::string pastPathLimit(const std::string &path, EntryKind kind) {
  // A folder is tested with "\*.*" appended, because listing it needs that longer path; a folder
  // path within 4 characters of the limit is already reported here.
  if (kind == KIND_DIR && partJoin(path, "*.*").size() > PART_PATH_MAX)
    return "its entries lie past the library's " + std::to_string(PART_PATH_MAX) + "-character path limit";
  if (path.size() > PART_PATH_MAX) return "past the library's " + std::to_string(PART_PATH_MAX) + "-character path limit";
  return "";
}

// Descends depth first and adds to the totals the caller passed in. A folder past the limit is
// counted but not entered, and is noted in unreached. On the first unreadable listing the function
// returns false and leaves partial totals.
bool countTree(const std::string &dir, TreeCount *count) {
  std::vector<Entry> entries;
  if (!listDirectory(dir, "*.*", &entries)) return false;
  for (const Entry &e : entries) {
    if (e.kind == KIND_FILE) {
      count->files++;
      count->bytes += e.size;
    } else if (e.kind == KIND_DIR) {
      count->folders++;
      std::string path = partJoin(dir, e.name), why = pastPathLimit(path, KIND_DIR);
      if (!why.empty())
        count->unreached.push_back(path + ": not counted: " + why);
      else if (!countTree(path, count))
        return false;
    }
  }
  return true;
}

int openFailure(const std::string &path, EntryKind wanted) {
  int err = lib.getLastError();  // before any other export changes it
  if (err == 2) return fail(KX_IN_USE, path, "in use (open in another process)");
  // A pattern is not probed with kindOf, so a failed pattern is reported as not found.
  EntryKind k = hasWildcards(path) ? KIND_NONE : kindOf(path);
  if (k == KIND_NONE) {
    std::string parent = partParent(path);
    if (kindOf(parent) != KIND_DIR) return fail(KX_NOT_FOUND, path, "not found (no folder " + parent + ")");
    return fail(KX_NOT_FOUND, path, "not found");
  }
  if (wanted == KIND_FILE && k == KIND_DIR) return fail(KX_FAILED, path, "is a folder");
  if (wanted == KIND_DIR && k == KIND_FILE) return fail(KX_FAILED, path, "is a file, not a folder");
  return fail(KX_FAILED, path, "failed (a disk error, or the library refused)");
}
