// The kalu tool as a user runs it: real processes against images made by
// mkfs.fat and filled by mtools, results read back by mtools and judged by
// fsck.fat -n. Each command's main path, its errors with their exit codes and
// one-line messages, refusals that write nothing, and a round trip of a tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>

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
  mtools(img, start, "mdir -b " + dosDir, &out);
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
  for (std::string want : Lines{"MBR entry 1, type 0x12, sectors 22528 to 43007", "FAT12", "of 8 sectors (4096 bytes)",
                           "224 root entries", "Volume label:       KALUUTIL", "Release:            B.02.03",
                           "5 files in 1 folders, 14336 bytes; about " + freeBytes + " bytes free"})
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  EXPECT_EQ(kalu({"version"}, &out), 0);
  EXPECT_EQ(out, "B.02.03\n");
  sh("printf '[Fenocraft]\\nversion=EMPTY\\n' >k.ini");
  ASSERT_EQ(mtools(img, UTIL_START, "mcopy -o '" + dir / "k.ini" + "' ::kaluconf.ini"), 0);
  EXPECT_EQ(kalu({"version"}, &out), 0);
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
      {"mkdir -p t && echo a >t/IO.SYS", "\\", 0, ""},  // replacing a file is no conflict
      {"mkdir -p t/MSDOS.SYS", "\\", 8, "kalu: \\MSDOS.SYS: is a file on the partition\n"},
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
  EXPECT_NE(out.find("[y/N] kalu: reset: not confirmed; nothing changed\n"), std::string::npos) << out;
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
      {{"mkdir", "\\X\\Y"}, 4, "\\X\\Y: not found (no folder \\X)"},
      {{"mkdir", "\\LONGNAME12"}, 7, "\\LONGNAME12: not 8.3 (a name of up to 8 characters, a dot and up to 3)"},
      {{"mkdir", "\\CON"}, 7, "\\CON: not allowed: CON is a device name"},
      {{"rmdir", "\\DIR"}, 9, "\\DIR: folder not empty"},
      {{"rmdir", "\\IO.SYS"}, 1, "\\IO.SYS: is a file, not a folder"},
      {{"rm", "\\*.XYZ"}, 4, "\\*.XYZ: not found"},
      {{"rm", "\\DIR"}, 1, "\\DIR: is a folder"},
      {{"mv", "\\IO.SYS", "MSDOS.SYS"}, 8, "\\MSDOS.SYS: already exists"},
      {{"mv", "\\DIR", "D2"}, 1, "\\DIR: is a folder; folders are not renamed"},
      {{"mv", "\\DIR\\A.TXT", "\\B.TXT"}, 1, "\\B.TXT: mv renames within one folder only"},
      {{"put", "long name.txt", "\\"}, 7, "long name.txt: not 8.3 (a name of up to 8 characters, a dot and up to 3)"},
      {{"put", "none.txt", "\\"}, 4, "none.txt: not found"},
      {{"put", "a.txt", "\\DIR"}, 0, ""},
      {{"put", "a.txt", "\\DIR\\A.TXT\\B"}, 4, "\\DIR\\A.TXT\\B: not found (no folder \\DIR\\A.TXT)"},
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

TEST_F(Kalu, DiskThatCannotBeUsed) {
  std::string out;
  sh("chmod 0444 disk.img");
  EXPECT_EQ(kalu({"ls"}, &out), 10);
  EXPECT_EQ(out, "kalu: " + img + ": read-only image (the library opens it for writing)\n");
  EXPECT_EQ(runChild({binDir() + "/kalu", "-d", dir / "none.img", "info"}, {{"KALU_NAMESPACE", ns}}, &out), 10);
  EXPECT_EQ(out, "kalu: " + dir / "none.img" + ": image not found\n");
  // Without -d the library's own rules: KALU_PHYSICALDRIVE0 names the disk.
  sh("chmod 0644 disk.img");
  EXPECT_EQ(runChild({binDir() + "/kalu", "ls"}, {{"KALU_NAMESPACE", ns}, {"KALU_PHYSICALDRIVE0", img}}, &out), 0);
  EXPECT_EQ(out, "IO.SYS\nMSDOS.SYS\nQVSTART.SYS\n");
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

}  // namespace
