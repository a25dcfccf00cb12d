// probe_stress: one of the processes of the stress test. It attaches the
// static core and runs a seeded random mix of operations: create, write,
// append, read, delete and rename of files, mkdir and rmdir, both search
// pairs; in a folder of its own (\P<id>), where it keeps a model of every
// file and folder and checks each read and listing against it, and on a
// few shared names in the root, whose contents are self-describing records
// so that any reader can tell a whole one from a torn one. An operation
// refused for a documented reason (the name in use by another process, the
// partition full) is counted; anything else that differs is an error.
// At the end it writes the files its model holds to OUTDIR (manifest
// P<id>.list: one "DOSPATH<TAB>LOCALFILE" line a file, "D DOSPATH" a folder)
// and prints its counts.
//
//   probe_stress ID OPERATIONS SEED OUTDIR [SCALE]
// SCALE (default 1) multiplies the sizes of files and appends, to fill a
// small partition.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kalu_core.h"

static int id;
static std::mt19937 rng;
static std::map<std::string, std::string> files;  // full path -> content
static std::set<std::string> folders;              // subfolders of the own folder
static std::string own;                            // "\P<id>"
static std::string rootFile;                       // "\R<id>.TXT", written once
static long okCount, inUse, full, errors;
static int scale = 1;
static bool fills = false;  // the partition fills up: writes may meet a full partition

static int pick(int n) { return (int)(rng() % (uint32_t)n); }

static void error(const char *what, const std::string &path) {
  errors++;
  fprintf(stderr, "P%d: %s %s (last error %d)\n", id, what, path.c_str(), KaLu_getLastError());
}

static std::string randomBytes(size_t n) {
  std::string s(n, '\0');
  for (char &c : s) c = (char)rng();
  return s;
}

// Writes `data` through an open handle in pieces of random size; false when
// a piece is not written whole.
static bool writePieces(KALU_HANDLE h, const std::string &data) {
  for (size_t done = 0; done < data.size();) {
    size_t n = std::min(data.size() - done, (size_t)(1 + pick(1500)));
    if (KaLu_fwrite(data.data() + done, 1, (int)n, h) != (int)n) return false;
    done += n;
  }
  return true;
}

static bool readAll(KALU_HANDLE h, std::string *out) {
  char buf[700];
  out->clear();
  for (;;) {
    int n = KaLu_fread(buf, 1, sizeof buf, h);
    if (n == -1) return true;  // the end of the file
    if (n <= 0) return false;
    out->append(buf, (size_t)n);
    if (out->size() > (16u << 20)) return false;
  }
}

// A failed open or write: in use and a full partition are refusals the
// interface documents; anything else is an error.
static void refusedOrError(const char *what, const std::string &path, bool mayBeFull) {
  if (KaLu_getLastError() == ERR_IN_USE)
    inUse++;
  else if (mayBeFull)
    full++;
  else
    error(what, path);
}

// A file that could not be written whole goes, so that the model stays true.
static void dropPartial(const std::string &path) {
  if (KaLu_delete(path.c_str()) != 0) error("delete of a partial file", path);
  files.erase(path);
}

static void writeFile(const std::string &path, const std::string &data, const char *mode) {
  KALU_HANDLE h = KaLu_fopen(path.c_str(), mode);
  if (!h) {
    // A new entry or cluster may find no room; an existing own file is never in use.
    refusedOrError(mode, path, true);
    return;
  }
  bool whole = writePieces(h, data);
  if (KaLu_fclose(h) != 0) whole = false;
  if (!whole) {
    full++;
    dropPartial(path);
    return;
  }
  okCount++;
  files[path] = *mode == 'a' ? files[path] + data : data;
}

// Folders that may hold files: the own folder and its subfolders.
static std::string randomFolder(void) {
  int k = pick((int)folders.size() + 1);
  if (k == 0) return own;
  auto it = folders.begin();
  std::advance(it, k - 1);
  return *it;
}

static std::string randomName(void) {
  int n = pick(12);
  return n < 8 ? "F" + std::to_string(n) + ".DAT" : "N" + std::to_string(n);
}

static std::string randomFile(void) {
  if (files.empty()) return "";
  auto it = files.begin();
  std::advance(it, pick((int)files.size()));
  return it->first;
}

static bool folderEmpty(const std::string &folder) {
  for (const auto &f : files)
    if (f.first.compare(0, folder.size() + 1, folder + "\\") == 0) return false;
  return true;
}

// ---- Shared names: records "S<writer>:<length>:" then `length` bytes
// made from the writer and the length, written by any process.
static std::string sharedRecord(int length) {
  std::string s = "S" + std::to_string(id) + ":" + std::to_string(length) + ":";
  for (int i = 0; i < length; i++) s += (char)(i * 13 + id * 31 + length);
  return s;
}

// On a partition that fills up a write keeps what fit, so there a record
// may be cut short (a prefix of the record, the empty one included); it never
// holds another byte.
static bool wholeRecord(const std::string &data) {
  if (fills && data.empty()) return true;
  int writer, length;
  if (sscanf(data.c_str(), "S%d:%d:", &writer, &length) != 2 || writer < 0 || length < 0) return false;
  int saved = id;
  id = writer;
  std::string want = sharedRecord(length);
  id = saved;
  return data == want || (fills && data.size() < want.size() && want.compare(0, data.size(), data) == 0);
}

static void sharedOperation(void) {
  std::string path = "\\SHARED" + std::to_string(pick(3)) + ".DAT";
  if (pick(2)) {
    KALU_HANDLE h = KaLu_fopen(path.c_str(), "w");
    if (!h) return refusedOrError("shared write", path, true);
    bool whole = writePieces(h, sharedRecord(50 + pick(2000)));
    if (KaLu_fclose(h) != 0 || (!whole && !fills)) return error("shared write", path);
    if (!whole) full++;
    else okCount++;
  } else {
    KALU_HANDLE h = KaLu_fopen(path.c_str(), "r");
    if (!h) {
      if (KaLu_getLastError() == ERR_IN_USE) inUse++;
      else okCount++;  // not written yet
      return;
    }
    std::string data;
    bool read = readAll(h, &data);
    KaLu_fclose(h);
    if (!read || !wholeRecord(data)) return error("shared read: torn record", path);
    okCount++;
  }
}

// ---- Searches ----------------------------------------------------------------
// The extended search of the own folder lists exactly the model's names.
static void searchOwnFolder(void) {
  std::string folder = randomFolder();
  std::set<std::string> want, got;
  for (const auto &f : files)
    if (f.first.rfind(folder + "\\", 0) == 0 && f.first.find('\\', folder.size() + 1) == std::string::npos)
      want.insert(f.first.substr(folder.size() + 1));
  for (const auto &d : folders)
    if (d.rfind(folder + "\\", 0) == 0) want.insert(d.substr(folder.size() + 1) + "\\");
  for (int kind : {0, (int)ATTR_DIRECTORY}) {
    FindRecord r;
    int n = 0;
    for (int rc = KaLu_findfirstEx((folder + "\\*.*").c_str(), kind, &r); rc == 0 && n < 1000;
         rc = KaLu_findnextEx(&r), n++) {
      std::string name(r.name, strnlen(r.name, sizeof r.name));
      if (name != "." && name != "..") got.insert(kind ? name + "\\" : name);
    }
  }
  if (got != want) return error("listing differs from the model", folder);
  okCount++;
}

// The simple search of the root finds this process's own root file once.
// The pattern matches only the processes' root files, which never change
// after they are made: a search resumes from an entry as it last saw it,
// and the shared names change under it at any time.
static void searchRoot(void) {
  uint8_t mine[11];
  toFatName(("R" + std::to_string(id) + ".TXT").c_str(), mine);
  char name[13] = {};
  SearchRecord s;
  int found = 0, n = 0;
  for (int rc = KaLu_findfirst("R?.TXT", name, &s); rc == 1 && n < 600; rc = KaLu_findnext(name, &s), n++)
    found += memcmp(name, mine, 11) == 0;
  if (found != 1) return error("simple search of the root", "R" + std::to_string(id) + ".TXT");
  okCount++;
}

// ---- One operation ------------------------------------------------------------
static void operation(void) {
  std::string path = randomFile();
  switch (pick(13)) {
    case 0:
    case 1: {  // create
      std::string p = randomFolder() + "\\" + randomName();
      if (!files.count(p)) writeFile(p, randomBytes((size_t)pick(3000 * scale)), "w");
      break;
    }
    case 2:  // write over
      if (!path.empty()) writeFile(path, randomBytes((size_t)pick(3000 * scale)), "w");
      break;
    case 3:  // append
      if (!path.empty()) writeFile(path, randomBytes((size_t)pick(1200 * scale)), "a");
      break;
    case 4: {  // read
      if (path.empty()) break;
      KALU_HANDLE h = KaLu_fopen(path.c_str(), "r");
      if (!h) return error("open to read", path);
      std::string data;
      bool read = readAll(h, &data);
      KaLu_fclose(h);
      if (!read || data != files[path]) return error("read differs from the model", path);
      okCount++;
      break;
    }
    case 5:  // delete
      if (path.empty()) break;
      if (KaLu_delete(path.c_str()) != 0) return error("delete", path);
      files.erase(path);
      okCount++;
      break;
    case 6: {  // rename within its folder
      if (path.empty()) break;
      std::string folder = path.substr(0, path.rfind('\\')), name = randomName();
      std::string target = folder + "\\" + name;
      if (files.count(target) || folders.count(target)) break;
      if (KaLu_rename(path.c_str(), name.c_str()) != 0) return error("rename", path + " to " + name);
      files[target] = files[path];
      files.erase(path);
      okCount++;
      break;
    }
    case 7: {  // mkdir
      std::string d = own + "\\D" + std::to_string(pick(3));
      if (folders.count(d)) break;
      if (KaLu_mkdir(d.c_str()) != 0) {
        refusedOrError("mkdir", d, true);
        break;
      }
      folders.insert(d);
      okCount++;
      break;
    }
    case 8: {  // rmdir of an empty subfolder
      std::string d = randomFolder();
      if (d == own || !folderEmpty(d)) break;
      if (KaLu_rmdir(d.c_str()) != 0) return error("rmdir", d);
      folders.erase(d);
      okCount++;
      break;
    }
    case 9:
      searchOwnFolder();
      break;
    case 10:
      searchRoot();
      break;
    default:
      sharedOperation();
  }
}

static bool saveModel(const std::string &outDir) {
  std::string list = outDir + "/P" + std::to_string(id) + ".list";
  FILE *m = fopen(list.c_str(), "w");
  if (!m) return false;
  int n = 0;
  for (const auto &d : folders) fprintf(m, "D %s\n", d.c_str());
  std::map<std::string, std::string> all = files;
  all[rootFile] = "root file";
  for (const auto &f : all) {
    std::string local = outDir + "/P" + std::to_string(id) + "_" + std::to_string(n++);
    FILE *o = fopen(local.c_str(), "wb");
    if (!o || fwrite(f.second.data(), 1, f.second.size(), o) != f.second.size() || fclose(o) != 0) return false;
    fprintf(m, "%s\t%s\n", f.first.c_str(), local.c_str());
  }
  return fclose(m) == 0;
}

int main(int argc, char **argv) {
  if (argc < 5) return 2;
  id = atoi(argv[1]);
  long operations = atol(argv[2]);
  rng.seed((uint32_t)strtoul(argv[3], nullptr, 10));
  if (argc > 5) scale = atoi(argv[5]);
  fills = argc > 6 && !strcmp(argv[6], "fills");
  own = "\\P" + std::to_string(id);
  if (!libraryAttach()) return 66;
  if (KaLu_mkdir(own.c_str()) != 0) error("mkdir", own);
  rootFile = "\\R" + std::to_string(id) + ".TXT";
  KALU_HANDLE h = KaLu_fopen(rootFile.c_str(), "w");
  if (!h || KaLu_fwrite("root file", 1, 9, h) != 9 || KaLu_fclose(h) != 0) error("create", rootFile);
  for (long i = 0; i < operations; i++) operation();
  libraryDetach();
  if (!saveModel(argv[4])) error("saving the model", argv[4]);
  printf("done ok=%ld inuse=%ld full=%ld errors=%ld files=%zu folders=%zu\n", okCount, inUse, full, errors,
         files.size(), folders.size());
  return errors ? 1 : 0;
}
