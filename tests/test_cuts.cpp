// Power cuts and write counts of every writing operation: kalu's commands
// and the library's exports (a program linked with QvKalu.dll), each cut
// before every one of its sector writes in turn, and each partition it
// leaves judged by fsck.fat -n. A cut may leave FAT copies that differ and
// clusters no entry names; it never leaves a name on a free or a shared
// cluster. Also how many host transfers a new file costs, which on a raw
// disk is what a copy's time is made of.
#include <gtest/gtest.h>

#include <sstream>

#include "testkit.h"

namespace {

enum : uint32_t { START = 2048, SIZE = 4000 };

// A FAT12 utility partition of 2-sector clusters and 64 root entries with
// the boot files, a file of two clusters in the root, a folder holding one
// and an empty folder, and an empty folder beside the files; and the local
// files the operations copy in.
void makeScene(const TempDir &dir, const std::string &img) {
  makeImage(img, "-s 8192 -p a0," + std::to_string(START) + "," + std::to_string(SIZE) + ",12,2,64");
  std::string out;
  ASSERT_EQ(runShell("cd '" + dir.path +
                         "' && head -c 1500 /dev/urandom >old && head -c 700 /dev/urandom >small"
                         " && head -c 5000 /dev/urandom >big && mkdir -p tree/SUB"
                         " && head -c 100 /dev/urandom >tree/A.TXT && head -c 1500 /dev/urandom >tree/B.TXT"
                         " && head -c 600 /dev/urandom >tree/SUB/C.TXT",
                     &out),
            0)
      << out;
  std::string old = dir / "old";
  for (const std::string &c : std::vector<std::string>{"mmd ::DIR ::EMPTY ::DIR/INNER", "mcopy '" + old + "' ::OLD.TXT", "mcopy '" + old + "' ::DIR/OLD2.TXT"})
    ASSERT_EQ(mtools(img, START, c), 0) << c;
}

// Lines of fsck.fat -n that a cut may leave: the FAT copies differ, clusters
// no entry names are reclaimed, or a chain runs on past its file's size and
// is cut back to that size (the file keeps every byte its entry names).
bool harmlessReport(const std::string &report, std::string *bad) {
  std::istringstream in(report);
  std::string line, sizeLine;
  while (std::getline(in, line)) {
    if (line.rfind("fsck.fat ", 0) == 0 || line.empty() || line == "Leaving filesystem unchanged." ||
        line.find("FATs differ") != std::string::npos || line == "  Using first FAT." ||
        line.rfind("Reclaimed ", 0) == 0 || line.find(" files, ") != std::string::npos)
      continue;
    if (line.rfind("  File size is ", 0) == 0 && line.find("chain length is >") != std::string::npos) {
      sizeLine = line;
      continue;
    }
    if (!sizeLine.empty() && line.rfind("  Truncating file to ", 0) == 0) {
      std::string kept = line.substr(21, line.find(' ', 21) - 21);
      if (sizeLine.find("File size is " + kept + " bytes") != std::string::npos) {
        sizeLine.clear();
        continue;
      }
    }
    if (line[0] == '/') continue;  // the path a report below is about
    *bad = line;
    return false;
  }
  return true;
}

struct Operation {
  const char *what;
  std::vector<std::string> args;  // "kalu ..." or "ops ..." (the library through probe_ops)
};

const Operation operations[] = {
    {"kalu: a new file in the root", {"kalu", "put", "small", "/NEW.TXT"}},
    {"kalu: a new file of several clusters in a folder", {"kalu", "put", "big", "/DIR/BIG.BIN"}},
    {"kalu: a tree into a new folder", {"kalu", "put", "-r", "tree", "/TREE"}},
    {"kalu: a file replaced", {"kalu", "put", "--force", "small", "/OLD.TXT"}},
    {"kalu: a file in a folder deleted", {"kalu", "rm", "/DIR/OLD2.TXT"}},
    {"kalu: a file renamed", {"kalu", "mv", "/OLD.TXT", "RENAMED.TXT"}},
    {"kalu: a folder made in a folder", {"kalu", "mkdir", "/DIR/SUB"}},
    {"kalu: a folder removed", {"kalu", "rmdir", "/EMPTY"}},
    {"kalu: the partition reset", {"kalu", "reset", "--yes"}},
    {"library: a new file in the root", {"ops", "write", "\\NEW.TXT", "700", "1"}},
    {"library: a new file in a folder, in small calls", {"ops", "write", "\\DIR\\BIG.BIN", "5000", "2", "700"}},
    {"library: a file in the root replaced", {"ops", "write", "\\OLD.TXT", "700", "3"}},
    {"library: a file in a folder replaced", {"ops", "write", "\\DIR\\OLD2.TXT", "3000", "4"}},
    {"library: a file that grows into a new cluster", {"ops", "append", "\\DIR\\OLD2.TXT", "1000", "5"}},
    {"library: a file in the root deleted", {"ops", "delete", "\\OLD.TXT"}},
    {"library: a file in a folder deleted", {"ops", "delete", "\\DIR\\OLD2.TXT"}},
    {"library: a file renamed", {"ops", "rename", "\\DIR\\OLD2.TXT", "NEW2.TXT"}},
    {"library: a folder made in the root", {"ops", "mkdir", "\\SUB"}},
    {"library: a folder made in a folder", {"ops", "mkdir", "\\DIR\\SUB"}},
    {"library: a folder in the root removed", {"ops", "rmdir", "\\EMPTY"}},
    {"library: a folder in a folder removed", {"ops", "rmdir", "\\DIR\\INNER"}},
    {"library: the partition reset", {"ops", "reset"}},
};

int runOperation(const TempDir &dir, const Operation &op, const std::string &img, const EnvList &extra,
                 std::string *out) {
  std::vector<std::string> argv = op.args;
  if (argv[0] == "kalu") {
    argv[0] = binDir() + "/kalu";
    argv.insert(argv.begin() + 1, {"-d", img});
  } else {
    argv[0] = testBinDir() + "/probe_ops";
  }
  EnvList env = {{"KALU_NAMESPACE", uniqueNamespace()}, {"KALU_PHYSICALDRIVE0", img}, {"KALU_PLATFORM_ID", ""},
                 {"KALU_IO_TRACE", ""}, {"KALU_IO_TRANSFERS", ""}, {"KALU_IO_CUT_WRITE_AT", ""}};
  env.insert(env.end(), extra.begin(), extra.end());
  return runChild(argv, env, out, dir.path);
}

}  // namespace

// Every operation, cut before each of its sector writes (the sectors of a
// transfer one by one): every state passes fsck.fat -n but for the harmless
// reports. The uncut run succeeds and leaves a clean partition.
TEST(PowerCut, EveryCutOfEveryWritingOperationLeavesOnlyHarmlessReports) {
  TempDir dir;
  std::string base = dir / "base.img", img = dir / "disk.img", trace = dir / "trace";
  makeScene(dir, base);
  int points = 0;
  std::vector<std::string> failures;
  for (const Operation &op : operations) {
    SCOPED_TRACE(op.what);
    ASSERT_EQ(runShell("cp '" + base + "' '" + img + "' && rm -f '" + trace + "'"), 0);
    std::string out;
    ASSERT_EQ(runOperation(dir, op, img, {{"KALU_IO_TRACE", trace}}, &out), 0) << out;
    expectClean(img, START, SIZE);
    size_t writes = traceWrites(trace).size();
    EXPECT_GT(writes, 0u);
    for (size_t n = 1; n <= writes; n++) {
      ASSERT_EQ(runShell("cp '" + base + "' '" + img + "'"), 0);
      EXPECT_NE(runOperation(dir, op, img, {{"KALU_IO_CUT_WRITE_AT", std::to_string(n)}}, &out), 0)
          << "cut before write " << n << " of " << writes << ": " << out;
      std::string report, bad;
      fsckPartition(img, START, SIZE, &report);
      points++;
      if (!harmlessReport(report, &bad))
        failures.push_back(std::string(op.what) + ", cut before write " + std::to_string(n) + " of " +
                           std::to_string(writes) + ": " + bad + "\n" + report);
    }
  }
  RecordProperty("cutPoints", points);
  std::string all;
  for (const std::string &f : failures) all += f + "\n";
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << points << " cut points:\n" << all;
}

namespace {

// The write transfers a run made, from its KALU_IO_TRANSFERS list: all of
// them, and those that went to the FAT copies.
struct WriteCount {
  size_t all = 0, fat = 0;
};

WriteCount countWrites(const std::string &img, const std::string &transfers) {
  std::vector<uint8_t> boot = readBytes(img, (uint64_t)START * 512, 512);
  uint32_t fat1 = START + (boot[14] | boot[15] << 8), fatEnd = fat1 + boot[16] * (boot[22] | boot[23] << 8);
  WriteCount c;
  std::istringstream in(readFile(transfers));
  std::string op;
  uint32_t first, count;
  while (in >> op >> first >> count) {
    if (op != "W") continue;
    c.all++;
    if (first >= fat1 && first < fatEnd) c.fat++;
  }
  return c;
}

}  // namespace

// On a raw disk each transfer is a seek: a new file of up to one call costs
// its data with its last sector, each FAT copy once, and its entry, in that
// order; a folder its cluster, each FAT copy and its entry. Into the root
// and into a new folder, files of every size class up to 64 KiB (empty,
// under a sector, whole sectors, whole clusters, with a partial sector).
TEST(WriteCount, KaluPutWritesEachNewFileInAtMostFourTransfers) {
  TempDir dir;
  std::string tree = dir / "tree";
  const size_t sizes[] = {0, 100, 511, 512, 700, 2048, 4096, 4097, 9216, 9217, 20000, 40000, 65535, 65536};
  runShell("mkdir -p '" + tree + "'");
  for (size_t k = 0; k < sizeof sizes / sizeof sizes[0]; k++)
    ASSERT_EQ(runShell("head -c " + std::to_string(sizes[k]) + " /dev/urandom >'" + tree + "/F" + std::to_string(k) +
                       ".BIN'"),
              0);
  const size_t files = sizeof sizes / sizeof sizes[0];
  struct Case {
    const char *target;
    size_t folders;
  } cases[] = {{"/", 0}, {"/NEW", 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.target);
    std::string img = dir / "disk.img", transfers = dir / "transfers";
    makeImage(img, "-s 40000 --no-boot-files -p a0," + std::to_string(START) + ",36000,16,4,512");
    runShell("rm -f '" + transfers + "'");
    std::string out;
    ASSERT_EQ(runChild({binDir() + "/kalu", "-d", img, "put", "-r", tree, c.target},
                       {{"KALU_NAMESPACE", uniqueNamespace()}, {"KALU_IO_TRANSFERS", transfers}}, &out),
              0)
        << out;
    WriteCount w = countWrites(img, transfers);
    EXPECT_LE(w.all, 4 * files + 4 * c.folders) << w.all << " writes for " << files << " files";
    EXPECT_EQ(w.fat, 2 * (files - 1 + c.folders)) << "each copy once per file that has clusters, and per folder";
    expectClean(img, START, 36000);
    EXPECT_EQ(mtoolsRead(img, START, std::string("::") + (c.folders ? "NEW/" : "") + "F9.BIN"),
              readFile(tree + "/F9.BIN"));
  }
}

// A 32 MiB file: every FAT sector it changes goes out in one transfer per
// copy, at close.
TEST(WriteCount, ALargeFileWritesEachFatCopyOnce) {
  TempDir dir;
  std::string img = dir / "disk.img", transfers = dir / "transfers", big = dir / "BIG.BIN";
  makeImage(img, "-s 90000 --no-boot-files -p a0," + std::to_string(START) + ",80000,16,4,512");
  ASSERT_EQ(runShell("head -c 33554432 /dev/urandom >'" + big + "'"), 0);
  std::string out;
  ASSERT_EQ(runChild({binDir() + "/kalu", "-d", img, "put", big, "/BIG.BIN"},
                     {{"KALU_NAMESPACE", uniqueNamespace()}, {"KALU_IO_TRANSFERS", transfers}}, &out),
            0)
      << out;
  EXPECT_EQ(countWrites(img, transfers).fat, 2u);
  expectClean(img, START, 80000);
}
