// Stress: four real processes (probe_stress) at once on one partition, each
// doing a seeded random mix of operations in a folder of its own and on a
// few shared names, checking every read and listing against its own model.
// Afterwards fsck.fat finds nothing, and mtools reads every file and folder
// that a model holds with exactly its content; the shared names hold whole
// records. Refusals the interface documents (in use, no room) are counted.
//
// The suite runs a short form (4 x 250 operations, one round).
// KALU_STRESS_OPS=n and KALU_STRESS_ROUNDS=r select a longer one, e.g.
//   KALU_STRESS_OPS=1000 KALU_STRESS_ROUNDS=12 build/tests/kalu_tests --gtest_filter='Stress.*'
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "testkit.h"

namespace {

long envNumber(const char *name, long otherwise) {
  const char *v = getenv(name);
  return v && *v ? atol(v) : otherwise;
}

struct Figures {
  long ok = 0, inUse = 0, full = 0, errors = 0;
};

// "S<writer>:<length>:" and `length` bytes made from writer and length, as
// probe_stress writes the shared names. On a partition that fills up, a
// write keeps what fit: there a record may also be cut short (a prefix of
// the record, the empty one included), but never hold another byte.
bool wholeRecord(const std::string &data, bool mayBeCut = false) {
  if (mayBeCut && data.empty()) return true;
  int writer, length;
  if (sscanf(data.c_str(), "S%d:%d:", &writer, &length) != 2 || writer < 0 || length < 0) return false;
  std::string want = "S" + std::to_string(writer) + ":" + std::to_string(length) + ":";
  for (int i = 0; i < length; i++) want += (char)(i * 13 + writer * 31 + length);
  return data == want || (mayBeCut && data.size() < want.size() && want.compare(0, data.size(), data) == 0);
}

std::string dosPath(std::string path) {
  for (char &c : path)
    if (c == '\\') c = '/';
  return "::" + path;
}

// The model one process left: its folders are there, and every file holds
// exactly its content; its own folder lists exactly the model's names.
void checkModel(const std::string &image, uint32_t start, const TempDir &dir, int id) {
  std::ifstream list(dir / ("P" + std::to_string(id) + ".list"));
  ASSERT_TRUE(list.good()) << "no model from process " << id;
  std::string own = "\\P" + std::to_string(id), line;
  std::set<std::string> expectTop;
  while (std::getline(list, line)) {
    std::string path;
    if (line.rfind("D ", 0) == 0) {
      path = line.substr(2);
      EXPECT_EQ(mtools(image, start, "mdir -b " + dosPath(path)), 0) << path;
    } else {
      size_t tab = line.find('\t');
      path = line.substr(0, tab);
      EXPECT_EQ(mtoolsRead(image, start, dosPath(path)), readFile(line.substr(tab + 1))) << path;
    }
    if (path.rfind(own + "\\", 0) == 0 && path.find('\\', own.size() + 1) == std::string::npos)
      expectTop.insert(path.substr(own.size() + 1));
  }
  std::vector<std::string> names = mtoolsNames(image, start, dosPath(own));
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expectTop) << own;
}

// The partition a round runs on: mkimage.sh arguments (empty: the standard
// disk), its first sector and size; scale multiplies the file sizes.
struct Volume {
  const char *imageArgs;
  uint32_t start, size;
  int scale;
  bool fills;  // the processes' files do not all fit
};
const Volume standardVolume = {"", UTIL_START, UTIL_SIZE, 1, false};
// 2 MB, in which the processes' files do not all fit: writes meet a full partition.
const Volume smallVolume = {"-s 8192 --no-boot-files -p a0,2048,4000,12,4,224", 2048, 4000, 40, true};

Figures runRound(const Volume &v, int processes, long operations, uint32_t seed) {
  Figures total;
  TempDir dir;
  std::string image = dir / "disk.img";
  if (*v.imageArgs)
    makeImage(image, v.imageArgs);
  else
    makeStandardImage(image);
  EnvList env = {{"KALU_NAMESPACE", uniqueNamespace()}, {"KALU_PHYSICALDRIVE0", image}, {"KALU_PHYSICALDRIVE1", ""},
                 {"KALU_PHYSICALDRIVE2", ""}, {"KALU_PHYSICALDRIVE3", ""}, {"KALU_PHYSICALDRIVE4", ""},
                 {"KALU_PLATFORM_ID", ""}, {"KALU_IO_TRACE", ""}, {"KALU_IO_FAIL_WRITE_AT", ""},
                 {"KALU_IO_CUT_WRITE_AT", ""}, {"KALU_TEST_LOCK_WAIT_MS", ""}};
  std::vector<Child> children;
  for (int id = 0; id < processes; id++)
    children.push_back(startChild({testBinDir() + "/probe_stress", std::to_string(id), std::to_string(operations),
                                   std::to_string(seed + (uint32_t)id), dir.path, std::to_string(v.scale), v.fills ? "fills" : "room"},
                                  env));
  for (int id = 0; id < processes; id++) {
    int rc = finishChild(children[id]);
    const std::string &out = children[id].output;
    EXPECT_EQ(rc, 0) << "process " << id << ":\n" << out;
    Figures f;
    size_t at = out.find("done ");
    EXPECT_NE(at, std::string::npos) << out;
    if (at == std::string::npos ||
        sscanf(out.c_str() + at, "done ok=%ld inuse=%ld full=%ld errors=%ld", &f.ok, &f.inUse, &f.full, &f.errors) != 4)
      continue;
    total.ok += f.ok, total.inUse += f.inUse, total.full += f.full, total.errors += f.errors;
  }
  expectClean(image, v.start, v.size);
  for (int id = 0; id < processes; id++) checkModel(image, v.start, dir, id);
  for (int k = 0; k < 3; k++) {
    std::string data = mtoolsRead(image, v.start, "::SHARED" + std::to_string(k) + ".DAT");
    if (data != "<missing>") {
      EXPECT_TRUE(wholeRecord(data, v.fills)) << "SHARED" << k << ".DAT is torn";
    }
  }
  return total;
}


// Rounds of four processes on the volume; prints and returns the figures.
Figures runStress(const char *what, const Volume &v) {
  long operations = envNumber("KALU_STRESS_OPS", 250), count = envNumber("KALU_STRESS_ROUNDS", 1);
  Figures all;
  for (long r = 0; r < count && !::testing::Test::HasFailure(); r++) {
    Figures f = runRound(v, 4, operations, (uint32_t)(1000 * r + 1));
    all.ok += f.ok, all.inUse += f.inUse, all.full += f.full, all.errors += f.errors;
  }
  EXPECT_EQ(all.errors, 0);
  EXPECT_GT(all.ok, 0);
  long skipped = count * 4 * operations - all.ok - all.inUse - all.full - all.errors;
  printf("stress (%s): %ld rounds of 4 x %ld operations: %ld done, %ld refused in use, %ld refused for room, "
         "%ld errors, %ld drawn with nothing to do\n",
         what, count, operations, all.ok, all.inUse, all.full, all.errors, skipped);
  return all;
}

}  // namespace

TEST(Stress, FourProcessesOfMixedOperationsLoseNothing) { runStress("10 MB partition", standardVolume); }

// Files forty times as large on a 2 MB partition: writes run out of room,
// are counted as refused, and every file that a model holds is still whole.
TEST(Stress, FullPartitionRefusesAndLosesNothing) {
  EXPECT_GT(runStress("2 MB partition", smallVolume).full, 0);
}
