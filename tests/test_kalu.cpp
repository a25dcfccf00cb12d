// The kalu tool as a user runs it: real processes against images made by
// mkfs.fat and filled by mtools, results read back by mtools and judged by
// fsck.fat -n. Each command's main path, its errors with their exit codes and
// one-line messages, refusals that write nothing, and a round trip of a tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include <unistd.h>

#include "testkit.h"

namespace {

using Lines = std::vector<std::string>;

Lines lines(const std::string &text) {
  Lines out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

// The names of a directory in the order mdir shows them (directory order),
// folders with a trailing backslash as kalu ls writes them.
Lines mdirOrder(const std::string &img, uint32_t start, const std::string &dosDir) {
  std::string out;
  mtools(img, start, "mdir -a -b " + dosDir, &out);
  Lines names;
  for (std::string l : lines(out)) {
    bool folder = !l.empty() && l.back() == '/';
    if (folder) l.pop_back();
    std::string n = l.substr(l.find_last_of('/') + 1);
    if (l.find("::") == std::string::npos || n == "." || n == "..") continue;
    names.push_back(folder ? n + "\\" : n);
  }
  return names;
}

class Kalu : public testing::Test {
 public:
  TempDir dir;
  std::string img = dir / "disk.img";
  std::string ns = uniqueNamespace();
  std::string trace = dir / "trace";

  void SetUp() override { makeStandardImage(img); }

  // kalu -d IMAGE ARGS...; standard output and error together.
  int kalu(std::vector<std::string> args, std::string *out = nullptr, const std::string &input = "",
           EnvList extra = {}) {
    args.insert(args.begin(), {binDir() + "/kalu", "-d", img});
    std::string in = dir / "stdin";
    runShell("printf '" + input + "' >'" + in + "'");
    EnvList env = {{"KALU_NAMESPACE", ns}, {"KALU_PHYSICALDRIVE0", ""}, {"KALU_IO_TRACE", trace}};
    env.insert(env.end(), extra.begin(), extra.end());
    std::string ignored;
    return runChild(args, env, out ? out : &ignored, dir.path, in);
  }

  std::string sh(const std::string &cmd) {
    std::string out;
    EXPECT_EQ(runShell("cd '" + dir.path + "' && " + cmd, &out), 0) << cmd << "\n" << out;
    return out;
  }

  size_t writesSoFar() { return traceWrites(trace).size(); }
};

// A local tree with the kinds of file a release holds: empty files and
// folders, files across sector and cluster boundaries, and a folder of 140
// entries, more than one cluster of directory holds.
void makeTree(Kalu &t, const std::string &root) {
  t.sh("mkdir -p " + root + "/DIAG/TESTS " + root + "/DOCS " + root + "/EMPTY && cd " + root +
       " && printf '[FenoCraft]\\r\\nVersion=B.02.03\\r\\n' >KALUCONF.INI && : >ZERO.BIN"
       " && head -c 40000 /dev/urandom >DIAG/DIAGNOSE.EXE && head -c 512 /dev/urandom >DIAG/TESTS/S512.TST"
       " && head -c 4097 /dev/urandom >DIAG/TESTS/C4097.TST"
       " && for i in $(seq 1 140); do echo $i >DOCS/F$i.TXT; done");
}

TEST_F(Kalu, HelpNeedsNoDiskAndNamesEveryCommand) {
  EnvList noDisk = {{"KALU_PHYSICALDRIVE0", dir / "absent.img"}};
  std::string out;
  ASSERT_EQ(runChild({binDir() + "/kalu", "--help"}, noDisk, &out), 0);
  EXPECT_NE(out.find("real"), std::string::npos) << out;  // says a real PC means its real disk
  for (const char *cmd : {"info", "ls", "cat", "get", "put", "rm", "mv", "mkdir", "rmdir", "reset", "version"}) {
    EXPECT_NE(out.find(std::string("  kalu ") + cmd), std::string::npos) << cmd;
    std::string help;
    EXPECT_EQ(runChild({binDir() + "/kalu", cmd, "--help"}, noDisk, &help), 0) << cmd;
    EXPECT_EQ(help.rfind(std::string("usage: kalu [-d IMAGE] ") + cmd, 0), 0u) << help;
  }
  EXPECT_EQ(runChild({binDir() + "/kalu"}, noDisk, &out), 2);
}

TEST_F(Kalu, InfoAndVersionTellPartitionReleaseAndContents) {
  std::string out;
  EXPECT_EQ(kalu({"version"}, &out), 4);
  EXPECT_EQ(out, "kalu: \\kaluconf.ini: not found (no release installed)\n");
  sh("printf '[FenoCraft]\\r\\nVersion=B.02.03\\r\\n' >k.ini && echo hello >a.txt");
  ASSERT_EQ(mtools(img, UTIL_START, "mcopy '" + dir / "k.ini" + "' ::kaluconf.ini"), 0);
  ASSERT_EQ(mtools(img, UTIL_START, "mmd ::SUB"), 0);
  ASSERT_EQ(mtools(img, UTIL_START, "mcopy '" + dir / "a.txt" + "' ::SUB/A.TXT"), 0);
  ASSERT_EQ(kalu({"info"}, &out), 0) << out;
  std::string mdir;
  mtools(img, UTIL_START, "mdir ::", &mdir);
  std::string freeBytes = mdir.substr(0, mdir.find(" bytes free"));
  freeBytes = freeBytes.substr(freeBytes.find_last_of('\n') + 1);
  freeBytes.erase(std::remove(freeBytes.begin(), freeBytes.end(), ' '), freeBytes.end());
  // MBR entries counted from 1, as fdisk names the partitions (the second one here).
  for (std::string want : Lines{"MBR entry 2, type 0x12, sectors 22528 to 43007", "FAT12", "of 8 sectors (4096 bytes)",
                           "224 root entries", "Volume label:       KALUUTIL", "Release:            B.02.03",
                           "5 files in 1 folder, 14336 bytes; " + freeBytes + " bytes free"})
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  EXPECT_EQ(kalu({"version"}, &out), 0);
  EXPECT_EQ(out, "B.02.03\n");
  sh("printf '[Fenocraft]\\nversion=EMPTY\\n' >k.ini");
  ASSERT_EQ(mtools(img, UTIL_START, "mcopy -o '" + dir / "k.ini" + "' ::kaluconf.ini"), 0);
  EXPECT_EQ(kalu({"version"}, &out), 13);  // its own code: scripts tell it from an installed release
  EXPECT_EQ(out, "empty (an installation did not finish)\n");
}

TEST_F(Kalu, DisksWithoutAUtilityPartition) {
  struct Case {
    const char *parts, *extra, *why;
  } cases[] = {
      {"-p 6,2048,20480,16,4,512", "", ": no utility partition\n"},
      {"-p 12,2048,20480,12,8,224", "--no-velmar", "is not a utility partition (no \"Velmar\" marker)"},
  };
  for (const Case &c : cases) {
    makeImage(img, std::string("-s 32768 ") + c.parts + " " + c.extra);
    std::string out;
    EXPECT_EQ(kalu({"info"}, &out), 3) << c.parts;
    EXPECT_NE(out.find(c.why), std::string::npos) << out;
    EXPECT_EQ(kalu({"ls"}, &out), 3);
    EXPECT_EQ(out, "kalu: " + img + ": no utility partition\n");
  }
}

TEST_F(Kalu, ListsInDirectoryOrderAcrossClusters) {
  // One sector per cluster, 16 entries a cluster: the first cluster of \D
  // fills with files and folders (a deleted slot taken again), and the
  // library extends \D into the lowest free cluster, below the first one,
  // where a folder and a file follow.
  makeImage(img, "-s 16384 --no-boot-files -p a0,2048,4000,12,1,224");
  sh("echo x >f && head -c 2000 /dev/zero >big");
  ASSERT_EQ(mtools(img, 2048, "mcopy '" + dir / "big" + "' ::BIG"), 0);
  ASSERT_EQ(mtools(img, 2048, "mmd ::D"), 0);
  for (int i = 1; i <= 14; i++)
    ASSERT_EQ(mtools(img, 2048, i % 7 ? "mcopy '" + dir / "f" + "' ::D/F" + std::to_string(i)
                                      : "mmd ::D/S" + std::to_string(i)),
              0);
  ASSERT_EQ(mtools(img, 2048, "mdel ::D/F3 ::BIG"), 0);
  std::string out;
  ASSERT_EQ(kalu({"mkdir", "\\D\\S3"}, &out), 0) << out;
  ASSERT_EQ(kalu({"mkdir", "\\D\\NEWD"}, &out), 0) << out;
  ASSERT_EQ(kalu({"put", "f", "\\D\\G1"}, &out), 0) << out;
  ASSERT_EQ(kalu({"ls", "/D"}, &out), 0);
  Lines expected = mdirOrder(img, 2048, "::D");
  ASSERT_EQ(expected.size(), 16u);
  EXPECT_EQ(expected[2], "S3\\");
  EXPECT_EQ(expected.back(), "G1");
  EXPECT_EQ(lines(out), expected);
  expectClean(img, 2048, 4000);

  ASSERT_EQ(kalu({"ls", "-l", "\\D\\F1*"}, &out), 0);
  Lines l = lines(out);
  ASSERT_EQ(l.size(), 5u) << out;  // F1 and F10 to F13
  EXPECT_EQ(l[0].substr(0, 6), "----a ");
  EXPECT_EQ(l[0].substr(l[0].size() - 14), "         2  F1");
  ASSERT_EQ(kalu({"ls", "-lR", "\\D\\S7"}, &out), 0);
  EXPECT_EQ(out, "\\D\\S7:\n");
}

TEST_F(Kalu, RoundTripOfATree) {
  makeTree(*this, "tree");
  std::string out;
  ASSERT_EQ(kalu({"put", "-r", "tree", "/REL"}, &out), 0) << out;
  EXPECT_EQ(out, "");  // no progress when output is not a terminal
  ASSERT_EQ(kalu({"get", "-r", "\\REL", "back"}, &out), 0) << out;
  sh("diff -r tree back");
  EXPECT_EQ(mtoolsRead(img, UTIL_START, "::REL/DIAG/DIAGNOSE.EXE"), readFile(dir / "tree/DIAG/DIAGNOSE.EXE"));
  EXPECT_EQ(mdirOrder(img, UTIL_START, "::REL"),
            (Lines{"DIAG\\", "DOCS\\", "EMPTY\\", "KALUCONF.INI", "ZERO.BIN"}));
  expectClean(img);
  // Into the root, and the whole partition back: the boot files come along.
  ASSERT_EQ(kalu({"put", "-r", "tree", "\\"}, &out), 0) << out;
  ASSERT_EQ(kalu({"get", "-r", "/", "all"}, &out), 0) << out;
  sh("diff -r tree/DIAG all/DIAG && diff -r tree/DOCS all/DOCS && cmp tree/KALUCONF.INI all/KALUCONF.INI");
  EXPECT_EQ(readFile(dir / "all/IO.SYS"), mtoolsRead(img, UTIL_START, "::IO.SYS"));
  EXPECT_EQ(kalu({"version"}, &out), 0);
  EXPECT_EQ(out, "B.02.03\n");
  expectClean(img);
}

TEST_F(Kalu, PutRefusesBeforeItWrites) {
  struct Case {
    const char *setup, *target;
    int code;
    const char *message;
  } cases[] = {
      {"mkdir -p t/SUB && echo a >t/A.TXT && echo b >'t/SUB/a b.txt'", "\\T", 7,
       "kalu: t/SUB/a b.txt: not 8.3: the character ' ' is not allowed in a name\n"},
      {"mkdir -p t && echo a >t/A.TXT && echo b >t/a.txt", "\\T", 7, "kalu: t/a.txt: same 8.3 name as A.TXT\n"},
      {"mkdir -p t && echo a >t/README.TXT && echo a >t/IO.SYS", "\\", 12,
       "kalu: \\IO.SYS: a boot file; nothing copied (put --force replaces it)\n"},
      {"mkdir -p t/MSDOS.SYS", "\\", 8, "kalu: \\MSDOS.SYS: is a file on the partition\n"},
      {"mkdir -p t && echo a >t/KALUUTIL", "\\", 8, "kalu: \\KALUUTIL: is the volume label\n"},
      {"mkdir -p t && head -c 11000000 /dev/zero >t/BIG.BIN", "\\T", 6, "kalu: \\T: no room: needs 11005952 bytes"},
      {"mkdir -p t && echo a >t/A.TXT", "\\NO\\T", 4, "kalu: \\NO\\T: not found (no folder \\NO)\n"},
  };
  for (const Case &c : cases) {
    sh("rm -rf t && " + std::string(c.setup));
    std::string out;
    size_t before = writesSoFar();
    EXPECT_EQ(kalu({"put", "-r", "t", c.target}, &out), c.code) << c.setup << "\n" << out;
    EXPECT_EQ(out.substr(0, strlen(c.message)), c.message);
    if (c.code != 0) {
      EXPECT_EQ(writesSoFar(), before) << c.setup;
    }
  }
  // A root folder with no free slot: 16 root entries, four taken by the boot files.
  makeImage(img, "-s 65536 -p 12,22528,20480,12,8,16");
  sh("rm -rf t && mkdir t && for i in $(seq 1 13); do echo $i >t/F$i; done");
  std::string out;
  size_t before = writesSoFar();
  EXPECT_EQ(kalu({"put", "-r", "t", "\\"}, &out), 6);
  EXPECT_EQ(out, "kalu: \\: no room: the root folder holds 16 entries\n");
  EXPECT_EQ(writesSoFar(), before);
  EXPECT_EQ(mtoolsNames(img, UTIL_START, "::"), (Lines{"IO.SYS", "MSDOS.SYS", "QVSTART.SYS"}));
}

TEST_F(Kalu, EachCommandOnItsMainPath) {
  std::string out;
  sh("printf 'line one\\nline two\\n' >note.txt && mkdir got");
  ASSERT_EQ(kalu({"mkdir", "/docs"}, &out), 0) << out;
  ASSERT_EQ(kalu({"put", "note.txt", "\\DOCS"}, &out), 0) << out;  // into a folder: keeps its name
  ASSERT_EQ(kalu({"put", "note.txt", "\\DOCS\\OTHER.TXT"}, &out), 0) << out;
  EXPECT_EQ(mtoolsRead(img, UTIL_START, "::DOCS/NOTE.TXT"), "line one\nline two\n");
  ASSERT_EQ(kalu({"cat", "docs/note.txt"}, &out), 0);
  EXPECT_EQ(out, "line one\nline two\n");
  ASSERT_EQ(kalu({"get", "\\DOCS\\OTHER.TXT", "got"}, &out), 0) << out;
  EXPECT_EQ(readFile(dir / "got/OTHER.TXT"), "line one\nline two\n");
  ASSERT_EQ(kalu({"mv", "\\DOCS\\*.TXT", "*.BAK"}, &out), 0) << out;
  EXPECT_EQ(mtoolsNames(img, UTIL_START, "::DOCS"), (Lines{"NOTE.BAK", "OTHER.BAK"}));
  ASSERT_EQ(kalu({"mv", "\\DOCS\\NOTE.BAK", "\\DOCS\\README"}, &out), 0) << out;
  ASSERT_EQ(kalu({"ls", "\\DOCS"}, &out), 0);
  EXPECT_EQ(out, "README\nOTHER.BAK\n");
  ASSERT_EQ(kalu({"rm", "\\DOCS\\*.BAK", "\\DOCS\\README"}, &out), 0) << out;
  ASSERT_EQ(kalu({"rmdir", "\\DOCS"}, &out), 0) << out;
  EXPECT_EQ(mtoolsNames(img, UTIL_START, "::"), (Lines{"IO.SYS", "MSDOS.SYS", "QVSTART.SYS"}));
  expectClean(img);
}

TEST_F(Kalu, ResetAsksUnlessToldYes) {
  makeTree(*this, "tree");
  std::string out;
  ASSERT_EQ(kalu({"put", "-r", "tree", "\\"}, &out), 0) << out;
  size_t before = writesSoFar();
  EXPECT_EQ(kalu({"reset"}, &out, "n\\n"), 11);
  // The answer from a file is not echoed: the refusal stands on a line of its own.
  EXPECT_NE(out.find("[y/N] \nkalu: reset: not confirmed; nothing changed\n"), std::string::npos) << out;
  EXPECT_EQ(kalu({"reset"}, &out, ""), 11);  // end of input is no answer
  EXPECT_EQ(writesSoFar(), before);
  EXPECT_EQ(kalu({"reset"}, &out, "y\\n"), 0) << out;
  EXPECT_EQ(mtoolsNames(img, UTIL_START, "::"), (Lines{"IO.SYS", "MSDOS.SYS", "QVSTART.SYS"}));
  ASSERT_EQ(kalu({"put", "-r", "tree", "\\"}, &out), 0) << out;
  EXPECT_EQ(kalu({"reset", "--yes"}, &out), 0) << out;
  EXPECT_EQ(out, "");
  EXPECT_EQ(mtoolsNames(img, UTIL_START, "::"), (Lines{"IO.SYS", "MSDOS.SYS", "QVSTART.SYS"}));
  expectClean(img);
  // A root that does not begin with the boot files is refused, unchanged.
  ASSERT_EQ(mtools(img, UTIL_START, "mdel ::MSDOS.SYS"), 0);
  EXPECT_EQ(kalu({"reset", "--yes"}, &out), 1);
  EXPECT_EQ(out.rfind("kalu: \\: the root does not begin with IO.SYS, MSDOS.SYS", 0), 0u) << out;
}

TEST_F(Kalu, ErrorsNameThePathAndHaveTheirCodes) {
  ASSERT_EQ(mtools(img, UTIL_START, "mmd ::DIR"), 0);
  sh("echo a >a.txt && echo b >'long name.txt'");
  ASSERT_EQ(mtools(img, UTIL_START, "mcopy '" + dir / "a.txt" + "' ::DIR/A.TXT"), 0);
  struct Case {
    Lines args;
    int code;
    std::string message;
  } cases[] = {
      {{"cat", "\\NONE.TXT"}, 4, "\\NONE.TXT: not found"},
      {{"cat", "\\NODIR\\A.TXT"}, 4, "\\NODIR\\A.TXT: not found (no folder \\NODIR)"},
      {{"cat", "\\DIR"}, 1, "\\DIR: is a folder"},
      {{"get", "\\DIR", "x"}, 1, "\\DIR: is a folder (use get -r)"},
      {{"get", "-r", "\\IO.SYS", "x"}, 1, "\\IO.SYS: is a file, not a folder (get without -r)"},
      {{"get", "-r", "\\DIR", "a.txt"}, 8, "a.txt: is a file, not a folder"},
      {{"ls", "\\NONE"}, 4, "\\NONE: not found"},
      {{"ls", "\\A B"}, 7, "\\A B: not 8.3: the character ' ' is not allowed in a name"},
      {{"ls", "\\DIR\\\\A.TXT"}, 7, "\\DIR\\\\A.TXT: empty path component"},
      {{"mkdir", "\\DIR"}, 8, "\\DIR: already exists"},
      {{"mkdir", "\\KALUUTIL"}, 8, "\\KALUUTIL: is the volume label"},
      {{"mkdir", "\\X\\Y"}, 4, "\\X\\Y: not found (no folder \\X)"},
      {{"mkdir", "\\LONGNAME12"}, 7, "\\LONGNAME12: not 8.3 (a name of up to 8 characters, a dot and up to 3)"},
      {{"mkdir", "\\CON"}, 7, "\\CON: not allowed: CON is a device name"},
      {{"rmdir", "\\DIR"}, 9, "\\DIR: folder not empty"},
      {{"rmdir", "\\IO.SYS"}, 1, "\\IO.SYS: is a file, not a folder"},
      {{"rm", "\\*.XYZ"}, 4, "\\*.XYZ: not found"},
      {{"rm", "\\DIR"}, 1, "\\DIR: is a folder"},
      // A bad path later on the line refuses the command before any file
      // goes: A.TXT is still there for the rows below.
      {{"rm", "\\DIR\\A.TXT", "\\A B"}, 7, "\\A B: not 8.3: the character ' ' is not allowed in a name"},
      {{"mv", "\\DIR\\A.TXT", "A.TXT"}, 8, "\\DIR\\A.TXT: already has that name"},
      {{"mv", "--force", "\\IO.SYS", "KALUUTIL"}, 8, "\\KALUUTIL: is the volume label"},
      {{"mv", "\\DIR", "D2"}, 1, "\\DIR: is a folder; folders are not renamed"},
      {{"mv", "\\DIR\\A.TXT", "\\B.TXT"}, 1, "\\B.TXT: mv renames within one folder only"},
      {{"put", "long name.txt", "\\"}, 7, "long name.txt: not 8.3 (a name of up to 8 characters, a dot and up to 3)"},
      {{"put", "none.txt", "\\"}, 4, "none.txt: not found"},
      {{"put", "a.txt", "\\DIR"}, 0, ""},
      {{"put", "a.txt", "\\DIR\\A.TXT\\B"}, 4, "\\DIR\\A.TXT\\B: not found (no folder \\DIR\\A.TXT)"},
      {{"get", "\\DIR\\A.TXT", "nodir/x"}, 1, "nodir/x: cannot be written: No such file or directory"},
      {{"version", "extra"}, 2, "version: takes no arguments (usage: kalu version)"},
      {{"ls", "-x"}, 2, "ls: unknown option -x (usage: kalu ls [-l] [-R] [PATH])"},
      {{"frob"}, 2, "frob: unknown command (kalu --help lists them)"},
  };
  for (const Case &c : cases) {
    std::string out;
    EXPECT_EQ(kalu(c.args, &out), c.code) << c.args[0] << " " << c.args.back() << "\n" << out;
    EXPECT_EQ(out, c.code ? "kalu: " + c.message + "\n" : "") << c.args[0];
  }
  expectClean(img);
}

// A read-only image reads as any other, named with -d or through
// KALU_PHYSICALDRIVE0, and both ways refuse every change alike, before the
// library writes anything.
TEST_F(Kalu, ReadOnlyImageReadsAndRefusesChanges) {
  std::string out;
  sh("echo a >a.txt && chmod 0444 disk.img");
  std::string before = readFile(img);
  EnvList viaEnv = {{"KALU_NAMESPACE", ns}, {"KALU_PHYSICALDRIVE0", img}, {"KALU_IO_TRACE", trace}};
  auto viaVariable = [&](Lines args, std::string *o) {
    args.insert(args.begin(), binDir() + "/kalu");
    return runChild(args, viaEnv, o, dir.path);
  };
  EXPECT_EQ(kalu({"ls"}, &out), 0) << out;
  EXPECT_EQ(out, "IO.SYS\nMSDOS.SYS\nQVSTART.SYS\n");
  EXPECT_EQ(viaVariable({"cat", "\\MSDOS.SYS"}, &out), 0) << out;
  EXPECT_EQ(out, mtoolsRead(img, UTIL_START, "::MSDOS.SYS"));
  const std::string refusal = ": read-only image: nothing can be written (reading commands work)\n";
  for (Lines args : {Lines{"put", "a.txt", "\\"}, Lines{"mkdir", "\\X"}, Lines{"rm", "\\IO.SYS"},
                     Lines{"mv", "\\IO.SYS", "X.SYS"}, Lines{"rmdir", "\\X"}, Lines{"reset", "--yes"}}) {
    EXPECT_EQ(kalu(args, &out), 10) << args[0];
    EXPECT_EQ(out, "kalu: " + img + refusal);
    EXPECT_EQ(viaVariable(args, &out), 10) << args[0];
    EXPECT_EQ(out, "kalu: " + img + refusal);
  }
  EXPECT_EQ(traceWrites(trace).size(), 0u);
  EXPECT_EQ(readFile(img), before);
  EXPECT_EQ(runChild({binDir() + "/kalu", "-d", dir / "none.img", "info"}, {{"KALU_NAMESPACE", ns}}, &out), 10);
  EXPECT_EQ(out, "kalu: " + dir / "none.img" + ": image not found\n");
}

// The whole command line is checked before any disk is opened: drive 0 is a
// valid disk here, and no refused line may read or write a sector of it.
TEST_F(Kalu, RefusedCommandLineOpensNoDisk) {
  std::string out, before = readFile(img);
  EnvList env = {{"KALU_NAMESPACE", ns}, {"KALU_PHYSICALDRIVE0", img}, {"KALU_IO_TRACE", trace}};
  struct Case {
    Lines args;
    std::string message;
  } cases[] = {
      {{"ls", "-x"}, "ls: unknown option -x (usage: kalu ls [-l] [-R] [PATH])"},
      {{"rm", "--bogus", "\\IO.SYS"}, "rm: unknown option --bogus (usage: kalu rm [--force] PATTERN...)"},
      {{"reset", "-y"}, "reset: unknown option -y (usage: kalu reset [--yes])"},
      {{"ls", "-d"}, "-d: needs an image file (usage: kalu ls [-l] [-R] [PATH])"},
      {{"-d", "a.img", "ls", "-d", "b.img"}, "-d: given twice (usage: kalu ls [-l] [-R] [PATH])"},
      {{"-d", "info"}, "no command given: -d took 'info' as its image file (usage: kalu [-d IMAGE] COMMAND [ARGS])"},
      {{"rm"}, "rm: needs a path or pattern (usage: kalu rm [--force] PATTERN...)"},
      {{"get", "\\IO.SYS"}, "get: takes a partition path and a local path (usage: kalu get [-r] PART_PATH... LOCAL)"},
      {{"frob", "-d", "x.img"}, "frob: unknown command (kalu --help lists them)"},
  };
  for (const Case &c : cases) {
    Lines argv = c.args;
    argv.insert(argv.begin(), binDir() + "/kalu");
    EXPECT_EQ(runChild(argv, env, &out, dir.path), 2) << c.message;
    EXPECT_EQ(out, "kalu: " + c.message + "\n");
    EXPECT_EQ(readFile(trace), "") << c.message;  // not a sector read or written
  }
  EXPECT_EQ(readFile(img), before);
  // -d after the command names the disk as it does before it: the file goes
  // from that image alone, never from drive 0.
  std::string other = dir / "other.img";
  sh("cp disk.img other.img && echo low >low.txt");
  for (const std::string &i : {img, other}) ASSERT_EQ(mtools(i, UTIL_START, "mcopy '" + dir / "low.txt" + "' ::LOWER.TXT"), 0);
  EXPECT_EQ(runChild({binDir() + "/kalu", "rm", "-d", other, "\\LOWER.TXT"}, env, &out, dir.path), 0) << out;
  EXPECT_EQ(mtoolsNames(other, UTIL_START, "::"), (Lines{"IO.SYS", "MSDOS.SYS", "QVSTART.SYS"}));
  EXPECT_EQ(mtoolsRead(img, UTIL_START, "::LOWER.TXT"), "low\n");
}

// kalu's patterns: * and *.* match every name, "." and ".." never; folders
// match in ls, and rm deletes only the files among the matches.
TEST_F(Kalu, PatternsMatchAsPeopleExpect) {
  ASSERT_EQ(mtools(img, UTIL_START, "mmd ::M ::M/SUB"), 0);
  sh("echo a >a.txt");
  for (const char *name : {"A.TXT", "B", "CC.TX", "D.TXT"})
    ASSERT_EQ(mtools(img, UTIL_START, "mcopy '" + dir / "a.txt" + "' ::M/" + name), 0);
  struct Case {
    const char *pattern;
    Lines names;
  } cases[] = {
      {"*", {"SUB\\", "A.TXT", "B", "CC.TX", "D.TXT"}},  {"*.*", {"SUB\\", "A.TXT", "B", "CC.TX", "D.TXT"}},
      {"*.", {"SUB\\", "B"}},                           {"?.TXT", {"A.TXT", "D.TXT"}},
      {"*X*", {"A.TXT", "CC.TX", "D.TXT"}},             {"c*", {"CC.TX"}},
  };
  std::string out;
  for (const Case &c : cases) {
    EXPECT_EQ(kalu({"ls", std::string("\\M\\") + c.pattern}, &out), 0) << c.pattern << "\n" << out;
    EXPECT_EQ(lines(out), c.names) << c.pattern;
  }
  EXPECT_EQ(kalu({"ls", "\\M\\*.Z"}, &out), 4);
  EXPECT_EQ(out, "kalu: \\M\\*.Z: not found\n");
  EXPECT_EQ(kalu({"rm", "\\M\\*"}, &out), 0) << out;
  EXPECT_EQ(mtoolsNames(img, UTIL_START, "::M"), (Lines{"SUB"}));
  EXPECT_EQ(kalu({"rm", "\\M\\*"}, &out), 4);  // a folder alone is no match for rm
  EXPECT_EQ(out, "kalu: \\M\\*: not found\n");
  ASSERT_EQ(runChild({binDir() + "/kalu", "rm", "--help"}, {}, &out), 0);
  EXPECT_NE(out.find("* and *.* match every name"), std::string::npos) << out;
  expectClean(img);
}

// rm, mv and put leave the boot files and read-only, system and hidden files
// alone unless forced, name each, end with 12, and never move the label.
TEST_F(Kalu, BootAndProtectedFilesAreLeftAlone) {
  sh("echo a >a.txt");
  for (const char *name : {"PLAIN.TXT", "RO.TXT", "HID.TXT", "SYS.TXT"})
    ASSERT_EQ(mtools(img, UTIL_START, "mcopy '" + dir / "a.txt" + "' ::" + name), 0);
  ASSERT_EQ(mtools(img, UTIL_START, "mattrib +r ::RO.TXT"), 0);
  ASSERT_EQ(mtools(img, UTIL_START, "mattrib +h ::HID.TXT"), 0);
  ASSERT_EQ(mtools(img, UTIL_START, "mattrib +s +r ::SYS.TXT"), 0);
  std::string out;
  EXPECT_EQ(kalu({"rm", "\\*.*"}, &out), 12);
  EXPECT_EQ(out,
            "kalu: \\IO.SYS: a boot file; left alone (rm --force includes it)\n"
            "kalu: \\MSDOS.SYS: a boot file; left alone (rm --force includes it)\n"
            "kalu: \\QVSTART.SYS: a boot file; left alone (rm --force includes it)\n"
            "kalu: \\RO.TXT: read-only; left alone (rm --force includes it)\n"
            "kalu: \\HID.TXT: hidden; left alone (rm --force includes it)\n"
            "kalu: \\SYS.TXT: read-only, system; left alone (rm --force includes it)\n");
  EXPECT_EQ(mdirOrder(img, UTIL_START, "::"),
            (Lines{"IO.SYS", "MSDOS.SYS", "QVSTART.SYS", "RO.TXT", "HID.TXT", "SYS.TXT"}));
  EXPECT_EQ(kalu({"mv", "\\*.*", "*.BAK"}, &out), 12);
  EXPECT_EQ(out.rfind("kalu: \\IO.SYS: a boot file; left alone (mv --force includes it)\n", 0), 0u) << out;
  size_t before = writesSoFar();
  EXPECT_EQ(kalu({"put", "a.txt", "\\MSDOS.SYS"}, &out), 12);
  EXPECT_EQ(out, "kalu: \\MSDOS.SYS: a boot file; nothing copied (put --force replaces it)\n");
  EXPECT_EQ(kalu({"put", "a.txt", "\\RO.TXT"}, &out), 12);
  EXPECT_EQ(writesSoFar(), before);
  EXPECT_EQ(kalu({"reset", "--yes"}, &out), 0) << out;  // the root still begins as the reset wants it
  // On purpose: --force replaces or removes one, in its place in the root.
  EXPECT_EQ(kalu({"put", "--force", "a.txt", "\\MSDOS.SYS"}, &out), 0) << out;
  EXPECT_EQ(mtoolsRead(img, UTIL_START, "::MSDOS.SYS"), "a\n");
  EXPECT_EQ(mdirOrder(img, UTIL_START, "::"), (Lines{"IO.SYS", "MSDOS.SYS", "QVSTART.SYS"}));
  EXPECT_EQ(kalu({"rm", "\\QVSTART.SYS", "--force"}, &out), 0) << out;
  EXPECT_EQ(mtoolsNames(img, UTIL_START, "::"), (Lines{"IO.SYS", "MSDOS.SYS"}));
  mtools(img, UTIL_START, "mlabel -s ::", &out);
  EXPECT_NE(out.find("KALUUTIL"), std::string::npos) << out;
  expectClean(img);
}

// get -r copies what it can: a name the exports cannot take (written by
// another system) is named and passed over, the rest is copied, exit 12.
// Files come out with their entry's date and time and without execute bits.
TEST_F(Kalu, GetCopiesTheRestWithDatesAndPlainModes) {
  sh("mkdir -p t/SUB && echo a >t/AXB.TXT && echo c >t/CD.TXT && echo d >t/SUB/D.TXT && echo e >t/SUB/EXF.TXT && "
     "mkdir t/DXIR && echo f >t/DXIR/F.TXT && touch -d '2001-02-03 04:05:06' t/CD.TXT t/SUB/D.TXT");
  ASSERT_EQ(mtools(img, UTIL_START, "mcopy -s -m '" + dir / "t" + "' ::T"), 0);
  // "AXB.TXT" becomes "A B.TXT", "EXF.TXT" "E+F.TXT" and the folder "D IR".
  std::string data = readFile(img);
  for (std::string from : {"AXB     TXT", "EXF     TXT", "DXIR       "}) {
    size_t at = data.find(from, (size_t)UTIL_START * 512);
    ASSERT_NE(at, std::string::npos) << from;
    patchBytes(img, at + 1, {(uint8_t)(from[0] == 'E' ? '+' : ' ')});
  }
  std::string out;
  EXPECT_EQ(runShell("cd '" + dir.path + "' && umask 027 && KALU_NAMESPACE=" + ns + " '" + binDir() +
                         "/kalu' -d disk.img get -r /T back 2>&1",
                     &out),
            12);
  EXPECT_EQ(out,
            "kalu: \\T\\A B.TXT: not copied: not 8.3: the character ' ' is not allowed in a name\n"
            "kalu: \\T\\D IR: not copied: not 8.3: the character ' ' is not allowed in a name\n"
            "kalu: \\T\\SUB\\E+F.TXT: not copied: not 8.3: the character '+' is not allowed in a name\n");
  EXPECT_EQ(readFile(dir / "back/CD.TXT"), "c\n");
  EXPECT_EQ(readFile(dir / "back/SUB/D.TXT"), "d\n");
  EXPECT_EQ(sh("cd back && find . | sort"), ".\n./CD.TXT\n./SUB\n./SUB/D.TXT\n");
  EXPECT_EQ(sh("stat -c '%a %y' back/CD.TXT back/SUB/D.TXT | cut -c1-23"),
            "640 2001-02-03 04:05:06\n640 2001-02-03 04:05:06\n");
  ASSERT_EQ(kalu({"get", "\\T\\CD.TXT", "one.txt"}, &out), 0) << out;
  EXPECT_EQ(sh("stat -c '%y' one.txt | cut -c1-19"), "2001-02-03 04:05:06\n");
}

// mv works out every new name first (the library's rule for the new name):
// one that is taken, or shared by two matches, renames nothing at all.
TEST_F(Kalu, MvChecksEveryNewNameBeforeItRenames) {
  sh("echo a >a.txt");
  ASSERT_EQ(mtools(img, UTIL_START, "mmd ::D"), 0);
  for (const char *name : {"A.TXT", "B.TXT", "B.BAK", "C.DOC"})
    ASSERT_EQ(mtools(img, UTIL_START, "mcopy '" + dir / "a.txt" + "' ::D/" + name), 0);
  struct Case {
    const char *from, *to;
    int code;
    std::string said;
    Lines after;
  } cases[] = {
      {"\\D\\*.TXT", "*.BAK", 8, "\\D\\B.BAK: already exists; nothing renamed", {"A.TXT", "B.BAK", "B.TXT", "C.DOC"}},
      {"\\D\\?.TXT", "X.TXT", 8, "\\D\\X.TXT: would be the new name of two files; nothing renamed",
       {"A.TXT", "B.BAK", "B.TXT", "C.DOC"}},
      {"\\D\\*.DOC", "?X?Z.*", 0, "", {"A.TXT", "B.BAK", "B.TXT", "CX.DOC"}},
      {"\\D\\*.TXT", "*.OLD", 0, "", {"A.OLD", "B.BAK", "B.OLD", "CX.DOC"}},
  };
  for (const Case &c : cases) {
    std::string out;
    size_t before = writesSoFar();
    EXPECT_EQ(kalu({"mv", c.from, c.to}, &out), c.code) << c.from << " " << c.to << "\n" << out;
    EXPECT_EQ(out, c.code ? "kalu: " + c.said + "\n" : "");
    if (c.code) {
      EXPECT_EQ(writesSoFar(), before);
    }
    EXPECT_EQ(mtoolsNames(img, UTIL_START, "::D"), c.after) << c.from << " " << c.to;
  }
  expectClean(img);
}

// A label of 9 to 11 characters, or one with a blank, shows as it stands.
TEST_F(Kalu, LabelsShowWhole) {
  makeImage(img, "-s 32768 -p 12,22528,4000,12,1,224");
  for (std::string label : {"KALUUTILITY", "DIAG 2026", "KALU"}) {
    ASSERT_EQ(mtools(img, UTIL_START, "mlabel '::" + label + "'"), 0);
    std::string out;
    ASSERT_EQ(kalu({"info"}, &out), 0) << out;
    EXPECT_NE(out.find("Volume label:       " + label + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("clusters of 1 sector (512 bytes)"), std::string::npos) << out;
    ASSERT_EQ(kalu({"ls", "-l"}, &out), 0) << out;
    EXPECT_NE(out.find("<LABEL>  " + label + "\n"), std::string::npos) << out;
  }
}

TEST_F(Kalu, FilesOpenElsewhereAreInUse) {
  sh("echo old >held.bin");
  ASSERT_EQ(mtools(img, UTIL_START, "mcopy '" + dir / "held.bin" + "' ::HELD.BIN"), 0);
  EnvList env = {{"KALU_NAMESPACE", ns}, {"KALU_PHYSICALDRIVE0", img}};
  Child holder = startChild({testBinDir() + "/probe_core", "open-sleep", "\\HELD.BIN", "w"}, env);
  ASSERT_TRUE(waitForOutput(holder, "open=ok"));
  struct Case {
    Lines args;
    const char *path;
  } cases[] = {{{"rm", "\\HELD.BIN"}, "\\HELD.BIN"},
               {{"cat", "\\HELD.BIN"}, "\\HELD.BIN"},
               {{"put", "held.bin", "\\"}, "\\held.bin"},
               {{"mv", "\\HELD.BIN", "H.BIN"}, "\\HELD.BIN"}};
  for (const Case &c : cases) {
    std::string out;
    EXPECT_EQ(kalu(c.args, &out), 5) << c.args[0];
    EXPECT_EQ(out, std::string("kalu: ") + c.path + ": in use (open in another process)\n");
  }
  killChild(holder);
}

TEST_F(Kalu, ProgressOnlyOnATerminalForLongCopies) {
  sh("head -c 3000000 /dev/urandom >big.bin && echo small >small.txt");
  std::string cmd = binDir() + "/kalu -d '" + img + "' put ";
  std::string out;
  EnvList env = {{"KALU_NAMESPACE", ns}};
  // script(1) gives the tool a pseudo-terminal as its output.
  ASSERT_EQ(runChild({"script", "-qec", cmd + "'" + dir / "big.bin" + "' /BIG.BIN", "/dev/null"}, env, &out), 0);
  EXPECT_NE(out.find("100%  2929 of 2929 KiB"), std::string::npos) << out;
  ASSERT_EQ(runChild({"script", "-qec", cmd + "'" + dir / "small.txt" + "' /SMALL.TXT", "/dev/null"}, env, &out), 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(mtoolsRead(img, UTIL_START, "::BIG.BIN"), readFile(dir / "big.bin"));
}

// put and get as people use the m-commands: several sources into a folder,
// a pattern copied out, a trailing separator that names a folder, and the
// places where a pattern is not taken. Each refusal writes nothing.
TEST_F(Kalu, SeveralSourcesPatternsAndFolderTargets) {
  ASSERT_EQ(mtools(img, UTIL_START, "mmd ::DOCS ::DOCS/SUB"), 0);
  sh("echo a >a.txt && echo b >b.txt && echo c >c.ini && mkdir -p t1/IN x/ && echo i >t1/IN/I.TXT && echo x >x/a.txt && "
     "mkdir out && echo f >file");
  struct Case {
    Lines args;
    int code;
    std::string said;
  } refused[] = {
      {{"put", "a.txt", "\\NOPE\\"}, 4, "\\NOPE\\: no such folder (a trailing \\ names a folder)"},
      {{"put", "a.txt", "/NOPE/"}, 4, "/NOPE/: no such folder (a trailing / names a folder)"},
      {{"put", "a.txt", "\\IO.SYS\\"}, 1, "\\IO.SYS\\: is a file, not a folder"},
      {{"put", "a.txt", "b.txt", "\\NOPE"}, 4, "\\NOPE: no such folder (several sources go into a folder)"},
      {{"put", "a.txt", "b.txt", "\\IO.SYS"}, 1, "\\IO.SYS: is a file, not a folder"},
      {{"put", "a.txt", "x/a.txt", "\\DOCS"}, 7, "x/a.txt: same 8.3 name as a.txt"},
      {{"put", "a.txt", "t1", "\\DOCS"}, 1, "t1: is a folder (use put -r)"},
      {{"put", "a.txt", "none.txt", "\\DOCS"}, 4, "none.txt: not found"},
      {{"put", "a.txt", "\\DOCS\\*.TXT"}, 7, "\\DOCS\\*.TXT: a pattern (* or ?) is not taken here; ls, get, rm and mv take one in the last part"},
      {{"cat", "\\*.SYS"}, 7, "\\*.SYS: a pattern (* or ?) is not taken here; ls, get, rm and mv take one in the last part"},
      {{"get", "\\D*\\A.TXT", "out"}, 7, "\\D*\\A.TXT: a pattern (* or ?) stands only in the last part of a path"},
      {{"get", "\\*.SYS", "nodir"}, 4, "nodir: no such folder (several files go into a folder)"},
      {{"get", "\\*.SYS", "file"}, 8, "file: is a file, not a folder (several files go into a folder)"},
      {{"get", "\\IO.SYS", "\\MSDOS.SYS", "nodir"}, 4, "nodir: no such folder (several files go into a folder)"},
      {{"get", "\\*.ZZZ", "out"}, 4, "\\*.ZZZ: not found"},
  };
  for (const Case &c : refused) {
    std::string out;
    size_t before = writesSoFar();
    EXPECT_EQ(kalu(c.args, &out), c.code) << c.args[0] << " " << c.args.back() << "\n" << out;
    EXPECT_EQ(out, "kalu: " + c.said + "\n");
    EXPECT_EQ(writesSoFar(), before) << c.said;
  }
  EXPECT_EQ(mtoolsNames(img, UTIL_START, "::"), (Lines{"DOCS", "IO.SYS", "MSDOS.SYS", "QVSTART.SYS"}));
  EXPECT_EQ(sh("ls out"), "");
  std::string out;
  ASSERT_EQ(kalu({"put", "a.txt", "b.txt", "c.ini", "\\DOCS"}, &out), 0) << out;
  ASSERT_EQ(kalu({"put", "-r", "t1", "a.txt", "/DOCS/SUB"}, &out), 0) << out;
  ASSERT_EQ(kalu({"put", "c.ini", "/DOCS/SUB/"}, &out), 0) << out;
  EXPECT_EQ(mtoolsNames(img, UTIL_START, "::DOCS"), (Lines{"A.TXT", "B.TXT", "C.INI", "SUB"}));
  EXPECT_EQ(mtoolsNames(img, UTIL_START, "::DOCS/SUB"), (Lines{"A.TXT", "C.INI", "T1"}));
  EXPECT_EQ(mtoolsRead(img, UTIL_START, "::DOCS/SUB/T1/IN/I.TXT"), "i\n");
  ASSERT_EQ(kalu({"get", "\\DOCS\\*.TXT", "out"}, &out), 0) << out;
  EXPECT_EQ(sh("cd out && ls && cat A.TXT B.TXT"), "A.TXT\nB.TXT\na\nb\n");
  ASSERT_EQ(kalu({"get", "-r", "\\DOCS\\S*", "\\DOCS\\C.INI", "out"}, &out), 0) << out;
  EXPECT_EQ(sh("cd out && find . -type f | sort"), "./A.TXT\n./B.TXT\n./C.INI\n./SUB/A.TXT\n./SUB/C.INI\n./SUB/T1/IN/I.TXT\n");
  expectClean(img);
}

// rmdir leaves a read-only, system or hidden folder alone unless forced, as
// rm does with such files.
TEST_F(Kalu, RmdirOfAProtectedFolderNeedsForce) {
  struct Case {
    const char *attrib, *why;
  } cases[] = {{"+r", "read-only"}, {"+s", "system"}, {"+h", "hidden"}, {"+h +s", "system, hidden"}};
  for (const Case &c : cases) {
    ASSERT_EQ(mtools(img, UTIL_START, "mmd ::KEEP"), 0);
    ASSERT_EQ(mtools(img, UTIL_START, std::string("mattrib ") + c.attrib + " ::KEEP"), 0);
    std::string out;
    size_t before = writesSoFar();
    EXPECT_EQ(kalu({"rmdir", "\\KEEP"}, &out), 12) << c.attrib;
    EXPECT_EQ(out, std::string("kalu: \\KEEP: ") + c.why + "; left alone (rmdir --force removes it)\n");
    EXPECT_EQ(writesSoFar(), before);
    EXPECT_EQ(kalu({"rmdir", "--force", "\\KEEP"}, &out), 0) << out;
    EXPECT_EQ(mtoolsNames(img, UTIL_START, "::"), (Lines{"IO.SYS", "MSDOS.SYS", "QVSTART.SYS"})) << c.attrib;
  }
  expectClean(img);
}

// A put over an existing file writes the new bytes under a temporary name
// and replaces the old file only when they are complete; a put of a new
// file removes its partial copy. A Ctrl-C, a termination request or a
// hang-up in the middle of the copy (the source is a pipe, so the signal
// comes while the copy is surely under way) keeps the old file whole, says
// so and ends with 128 + the signal; nothing half made stays behind.
TEST_F(Kalu, SignalDuringPutKeepsTheOldFile) {
  sh("head -c 300000 /dev/urandom >old.bin && head -c 300000 /dev/urandom >new.bin && mkfifo src");
  struct Case {
    const char *signal;
    int code;
    const char *target;
    bool replaces;
  } cases[] = {
      {"INT", 130, "\\OLD.BIN", true},  {"TERM", 143, "\\D\\OLD.BIN", true}, {"HUP", 129, "\\D\\OLD.BIN", true},
      {"INT", 130, "\\D\\NEW.BIN", false}, {"TERM", 143, "\\NEW.BIN", false},
  };
  for (const Case &c : cases) {
    makeStandardImage(img);
    ASSERT_EQ(mtools(img, UTIL_START, "mmd ::D"), 0);
    for (const char *to : {"::OLD.BIN", "::D/OLD.BIN"})
      ASSERT_EQ(mtools(img, UTIL_START, "mcopy '" + dir / "old.bin" + "' " + to), 0);
    // head returns once the tool has taken all but a pipe's buffer of it.
    std::string out;
    int rc = runShell("cd '" + dir.path + "' && KALU_NAMESPACE=" + ns + " '" + binDir() + "/kalu' -d disk.img put src '" +
                          c.target + "' 2>&1 & p=$!; exec 3>'" + dir / "src" + "'; head -c 200000 '" + dir / "new.bin" +
                          "' >&3; kill -" + c.signal + " $p; sleep 0.2; cat '" + dir / "new.bin" +
                          "' >&3 2>/dev/null; exec 3>&-; wait $p",
                      &out);
    EXPECT_EQ(rc, c.code) << c.signal << " " << c.target << "\n" << out;
    std::string dosPath = std::string("::") + (c.target + 1);
    std::replace(dosPath.begin(), dosPath.end(), '\\', '/');
    std::string said = c.replaces ? "interrupted: the old file is kept, its partial replacement removed"
                                  : "interrupted: its partial copy removed";
    EXPECT_EQ(out, std::string("kalu: ") + c.target + ": " + said + "\nkalu: interrupted: 0 of 1 file copied, 1 not\n");
    EXPECT_EQ(mtoolsRead(img, UTIL_START, dosPath), c.replaces ? readFile(dir / "old.bin") : "<missing>") << c.target;
    EXPECT_EQ(mtoolsNames(img, UTIL_START, "::D"), (Lines{"OLD.BIN"}));
    EXPECT_EQ(mtoolsNames(img, UTIL_START, "::"), (Lines{"D", "IO.SYS", "MSDOS.SYS", "OLD.BIN", "QVSTART.SYS"}));
    expectClean(img);
  }
  // Uninterrupted, the new file takes the old one's name, nothing else stays.
  std::string out;
  ASSERT_EQ(kalu({"put", "new.bin", "\\D\\OLD.BIN"}, &out), 0) << out;
  EXPECT_EQ(mtoolsRead(img, UTIL_START, "::D/OLD.BIN"), readFile(dir / "new.bin"));
  EXPECT_EQ(mtoolsNames(img, UTIL_START, "::D"), (Lines{"OLD.BIN"}));
  expectClean(img);
}

// A copy out that is interrupted removes its partial local file and says so.
TEST_F(Kalu, SignalDuringGetRemovesThePartialCopy) {
  sh("head -c 400000 /dev/urandom >big.bin && mkfifo out.bin");
  ASSERT_EQ(mtools(img, UTIL_START, "mcopy '" + dir / "big.bin" + "' ::BIG.BIN"), 0);
  std::string out;
  int rc = runShell("cd '" + dir.path + "' && KALU_NAMESPACE=" + ns + " '" + binDir() +
                        "/kalu' -d disk.img get /BIG.BIN out.bin 2>&1 & p=$!; exec 3<'" + dir / "out.bin" +
                        "'; head -c 150000 <&3 >/dev/null; kill -INT $p; cat <&3 >/dev/null; wait $p",
                    &out);
  EXPECT_EQ(rc, 130) << out;
  EXPECT_EQ(out, "kalu: out.bin: interrupted: its partial copy removed\nkalu: interrupted: 0 of 1 file copied, 1 not\n");
  EXPECT_EQ(access((dir / "out.bin").c_str(), F_OK), -1);
}

}  // namespace

// tools/mkimage.sh makes only utility partitions the library mounts: a type
// with or without 0x alike, the cluster size picked from the size when none
// is given; a layout the library refuses, or one mkfs.fat or sfdisk refuses,
// ends with one line naming the limit and leaves an image that stood at the
// name as it was, with nothing beside it.
TEST(MkImage, BuildsWhatTheLibraryMountsAndRefusesTheRest) {
  TempDir dir;
  std::string img = dir / "disk.img", ns = uniqueNamespace();
  auto info = [&](std::string *out) {
    return runShell("KALU_NAMESPACE=" + ns + " '" + binDir() + "/kalu' -d '" + img + "' info 2>&1", out);
  };
  const char *const mounted[] = {"-s 65536 -p 0x12,2048,20480,12",          "-s 65536 -p 0X12,2048,20480,12,8",
                                 "-s 65536 -p 6,2048,20480,16 -p 12,22528,40960,12", "-s 210000 -p 84,2048,204800,16",
                                 "-s 65536 -p 0xa0,2048,40000,16,4,512"};
  for (const char *args : mounted) {
    SCOPED_TRACE(args);
    std::string out;
    ASSERT_EQ(runShell(toolsDir() + "/mkimage.sh -o '" + img + "' " + args + " 2>&1", &out), 0) << out;
    EXPECT_EQ(out, "");
    EXPECT_EQ(info(&out), 0) << out;
    EXPECT_NE(out.find("Boot files:         IO.SYS, MSDOS.SYS, the label and QVSTART.SYS in place"), std::string::npos)
        << out;
  }
  struct Refused {
    const char *args, *said;
  } refused[] = {
      {"-s 210000 -p 84,2048,204800,16,4", "its FAT takes 200 sectors and the library mounts one of at most 128"},
      {"-s 65536 -p 12,2048,20480,12,8,1024", "the library takes a root of at most 512 entries, not 1024"},
      {"-s 65536 -p 12,2048,20480,12,3", "SECTORS_PER_CLUSTER must be 1, 2, 4, ... or 128, not 3"},
      {"-s 210000 -p 12,2048,204800,32,1", "the library mounts FAT12 and FAT16 only, not FAT32"},
      {"-s 65536 -p 6,2048,20480,12,1", "mkfs.fat: Not enough or too many clusters"},
      {"-s 30000 -p 12,2048,40960,12,16", "sfdisk refused the partition table"},
  };
  std::string good = readFile(img);
  for (const Refused &r : refused) {
    SCOPED_TRACE(r.args);
    std::string out;
    EXPECT_EQ(runShell(toolsDir() + "/mkimage.sh -o '" + img + "' " + r.args + " 2>&1", &out), 1);
    EXPECT_EQ(out.find('\n'), out.size() - 1) << out;  // one line
    EXPECT_NE(out.find(r.said), std::string::npos) << out;
    EXPECT_TRUE(readFile(img) == good);
    std::string left;
    runShell("ls -A '" + dir.path + "'", &left);
    EXPECT_EQ(left, "disk.img\n");
  }
}
