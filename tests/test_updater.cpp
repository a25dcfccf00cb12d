// The updater end to end on disk images: a package folder with KaLuRefr.exe,
// QvKalu.dll, the host's Info-ZIP UnZip as unzip.exe and a release archive
// made with zip; every row of the exit-code table, the prompts, the
// installed tree judged by mtools and fsck.fat, and installations cut at
// every sector write and then repaired by the next run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>

#include "ptykit.h"
#include "testkit.h"

namespace {

using Names = std::vector<std::string>;
using Files = std::map<std::string, std::string>;  // relative path -> content ("/" ends a folder)
const char TOKEN[] = "-MkfwLhfsj_Prawv";
const char NOT_FOUND[] =
    "\nIt was not possible to install QV e-FenoCraft within the Utility Partition\nbecause this partition was "
    "not found on your system. Exiting...\n\n\nPress any key to quit...";
// The copy error ends the output: its first line, one line naming the cause,
// then the rest of the message.
const char COPY_ERROR_HEAD[] = "\nError Copying files.\n";
const char COPY_ERROR_TAIL[] =
    "\nIt was not possible to install QV e-FenoCraft within the Utility Partition\n\n\nPress any key to quit...";
void expectCopyError(const std::string &out, const std::string &reason) {
  size_t head = out.rfind(COPY_ERROR_HEAD), tail = out.size() - strlen(COPY_ERROR_TAIL);
  ASSERT_NE(head, std::string::npos) << out;
  ASSERT_EQ(out.substr(tail), COPY_ERROR_TAIL) << out;
  std::string line = out.substr(head + strlen(COPY_ERROR_HEAD), tail - head - strlen(COPY_ERROR_HEAD));
  EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  EXPECT_NE(line.find(reason), std::string::npos) << line;
}

std::string config(const std::string &version) {
  return "[FenoCraft]\r\nVersion=" + version + "\r\n[Kaluconf]\r\ntimeout=10\r\n";
}

Files smallRelease(const std::string &version = "B.02.03") {
  return {{"kaluconf.ini", config(version)},
          {"DIAG/", ""},
          {"DIAG/TEST.EXE", patternBytes(20000, 1)},
          {"DIAG/E9216.BIN", patternBytes(9216, 2)},
          {"DIAG/E9217.BIN", patternBytes(9217, 3)},
          {"DIAG/EMPTY.TXT", ""},
          {"DIAG/SUB/", ""},
          {"DIAG/SUB/DEEP.DAT", patternBytes(5000, 4)},
          {"EMPTYDIR/", ""},
          {"README.TXT", "read me\r\n"}};
}

void writeTree(const std::string &root, const Files &files) {
  runShell("mkdir -p '" + root + "'");
  for (const auto &f : files) {
    std::string path = root + "/" + f.first;
    if (f.first.back() == '/') {
      runShell("mkdir -p '" + path + "'");
      continue;
    }
    runShell("mkdir -p \"$(dirname '" + path + "')\"");
    FILE *o = fopen(path.c_str(), "wb");
    fwrite(f.second.data(), 1, f.second.size(), o);
    fclose(o);
  }
}

// Every file and folder of the release stands in the partition with the same
// bytes, beside the boot files, and nothing else does (one mcopy of the whole
// partition, then a walk of the copy).
void expectInstalled(const std::string &img, const Files &files) {
  std::string out = img + ".tree";
  runShell("rm -rf '" + out + "' && mkdir '" + out + "'");
  ASSERT_EQ(mtools(img, UTIL_START, "mcopy -s -n ::* '" + out + "'"), 0);
  Files expected;
  for (const auto &f : files) {
    std::string upper = f.first;
    for (char &c : upper) c = (char)toupper((unsigned char)c);
    if (upper.back() == '/') upper.pop_back();
    expected[upper] = f.first.back() == '/' ? "<folder>" : f.second;
  }
  Files found;
  for (const auto &e : std::filesystem::recursive_directory_iterator(out)) {
    std::string rel = e.path().string().substr(out.size() + 1);
    if (rel == "IO.SYS" || rel == "MSDOS.SYS" || rel == "QVSTART.SYS") continue;
    found[rel] = e.is_directory() ? "<folder>" : readFile(e.path().string());
  }
  EXPECT_EQ(found.size(), expected.size());
  for (const auto &f : expected) EXPECT_TRUE(found.count(f.first) && found[f.first] == f.second) << f.first;
  for (const auto &f : found) EXPECT_TRUE(expected.count(f.first)) << "unexpected " << f.first;
  runShell("rm -rf '" + out + "'");
  expectClean(img);
}

class Updater : public testing::Test {
 protected:
  TempDir dir;
  std::string img = dir / "disk.img";
  std::string temp = dir / "temp";
  std::string ns = uniqueNamespace();
  std::string bootIo, bootQv;

  void SetUp() override {
    makeStandardImage(img);
    runShell("mkdir -p '" + temp + "'");
    bootIo = mtoolsRead(img, UTIL_START, "::IO.SYS");
    bootQv = mtoolsRead(img, UTIL_START, "::QVSTART.SYS");
  }

  // A package folder as the runner leaves it, with the release as its archive.
  std::string package(const Files &release, const std::string &name = "pkg") {
    std::string pkg = dir / name, rel = dir / (name + "-release");
    runShell("rm -rf '" + pkg + "' '" + rel + "' && mkdir -p '" + pkg + "'");
    writeTree(rel, release);
    runShell("chmod 0444 '" + rel + "/README.TXT' 2>/dev/null; cd '" + rel + "' && zip -qr '" + pkg +
             "/vFC_KaLu.zip' .");
    runShell("cp '" + binDir() + "/KaLuRefr.exe' '" + binDir() + "/QvKalu.dll' '" + pkg +
             "' && cp \"$(command -v unzip)\" '" + pkg + "/unzip.exe'");
    return pkg;
  }

  EnvList env(EnvList extra = {}) {
    EnvList e = {{"KALU_NAMESPACE", ns}, {"KALU_PHYSICALDRIVE0", img}, {"TEMP", temp}, {"KALU_IO_TRACE", ""},
                 {"KALU_IO_CUT_WRITE_AT", ""}, {"KALU_PLATFORM_ID", ""}};
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }

  int run(const std::string &pkg, std::vector<std::string> args, std::string *out, const std::string &input = "",
          EnvList extra = {}) {
    std::string in = dir / "stdin";
    FILE *f = fopen(in.c_str(), "wb");
    fwrite(input.data(), 1, input.size(), f);
    fclose(f);
    args.insert(args.begin(), pkg + "/KaLuRefr.exe");
    return runChild(args, env(extra), out, pkg, in);
  }

  int silent(const std::string &pkg, std::string *out, EnvList extra = {}) {
    return run(pkg, {"/S", pkg, TOKEN}, out, "", extra);
  }

  // A release refused before anything is written: exit 1, every byte of
  // the disk as it was.
  void expectRefusedUntouched(const Files &release) {
    std::string out, before = readFile(img);
    EXPECT_EQ(silent(package(release), &out), 1) << out;
    EXPECT_TRUE(readFile(img) == before);
  }

  void expectBootFilesKept() {
    EXPECT_EQ(mtoolsRead(img, UTIL_START, "::IO.SYS"), bootIo);
    EXPECT_EQ(mtoolsRead(img, UTIL_START, "::QVSTART.SYS"), bootQv);
  }
};

}  // namespace

TEST_F(Updater, CommandLineRules) {
  std::string pkg = package(smallRelease());
  const std::string banner = "e-FenoCraft Update Utility\t\t\tVersion B.02.03\n";
  const std::string refusal = "This utility is a part of FenoCraft update process.\n\n";
  struct Case {
    std::vector<std::string> args;
    int rc;
    bool refusalText;
  } cases[] = {
      {{}, 1, true},
      {{pkg}, 1, true},
      {{pkg, TOKEN, "extra"}, 1, true},
      {{pkg, "-mkfwlhfsj_prawv"}, 1, true},
      {{"/S", pkg}, 1, false},
      {{"-s", pkg, "-MKFWLHFSJ_PRAWV"}, 1, false},
      // Silent, the switch taken as the folder: not the folder it runs in, refused.
      {{pkg, "/S", TOKEN}, 1, false},
  };
  for (const Case &c : cases) {
    std::string out;
    EXPECT_EQ(run(pkg, c.args, &out), c.rc) << c.args.size();
    if (c.refusalText) {
      EXPECT_EQ(out.rfind(banner, 0), 0u) << out;
      EXPECT_EQ(out.substr(out.size() - refusal.size()), refusal);
    } else {
      EXPECT_EQ(out, "");
    }
  }
  expectInstalled(img, {});  // nothing changed
}

TEST_F(Updater, SilentRunOnABarePartitionInstallsAndPrintsNothing) {
  Files release = smallRelease();
  std::string pkg = package(release);
  std::string out;
  EXPECT_EQ(silent(pkg, &out), 0);
  EXPECT_EQ(out, "");
  expectInstalled(img, release);
  expectBootFilesKept();
  EXPECT_EQ(mtoolsRead(img, UTIL_START, "::KALUCONF.TXT"), "<missing>");
  struct stat st;
  EXPECT_NE(stat((pkg + "/expanded").c_str(), &st), 0);  // the expanded tree is gone, the read-only file too
  EXPECT_NE(stat((temp + "/kaluconf.ini").c_str(), &st), 0);
}

TEST_F(Updater, AnInstalledPartitionAsksFirst) {
  std::string pkg = package(smallRelease("V1"));
  std::string out;
  ASSERT_EQ(silent(pkg, &out), 0);
  Files v2 = smallRelease("V2");
  v2["DIAG/NEW.BIN"] = patternBytes(777, 9);
  const std::string question = "Do you want to proceed with the update, overwriting the current version?";
  struct Case {
    const char *input;
    int rc;
    int questions;
  } cases[] = {{"\nN\n", 6, 1}, {"\nx\nN\n", 6, 3}, {"", 6, 0}, {"\x1b", 6, 0}, {"\nyes\n", 0, 1}, {" Y\n", 0, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.input);
    pkg = package(v2, "pkg2");
    std::string before = readFile(img);
    int rc = run(pkg, {pkg, TOKEN}, &out, c.input);
    EXPECT_EQ(rc, c.rc) << out;
    size_t asked = 0;
    for (size_t at = out.find(question); at != std::string::npos; at = out.find(question, at + 1)) asked++;
    EXPECT_EQ(asked, (size_t)c.questions) << out;
    if (c.questions) {
      EXPECT_NE(out.find("The current version of FenoCraft in your system is: V1\nThis utility is about to install "
                         "version:           V2\n"),
                std::string::npos)
          << out;
    }
    if (rc == 6) {
      EXPECT_TRUE(readFile(img) == before);
      if (c.questions) {
        EXPECT_NE(out.find("\nNo update requested. Keeping the current version.\n\n\nPress any key to quit..."),
                  std::string::npos);
      }
    } else {
      expectInstalled(img, v2);
      EXPECT_NE(out.find("processing file EMPTY.TXT\n\n"), std::string::npos) << out;
      EXPECT_NE(out.find("processing file E9216.BIN\n.\n"), std::string::npos);
      EXPECT_NE(out.find("processing file E9217.BIN\n.\n"), std::string::npos);  // a dot per call of 64 KiB
      EXPECT_NE(out.find("\rMoving to kalu \n\rprocessing file KALUCONF.INI\n.\n"), std::string::npos);
      EXPECT_NE(out.find("successfully installed"), std::string::npos);
      // Reset to V1 for the next case.
      ASSERT_EQ(silent(package(smallRelease("V1")), &out), 0);
    }
  }
}

TEST_F(Updater, ExpansionFailuresAndAMissingNewVersion) {
  std::string out;
  std::string pkg = package(smallRelease());
  unlink((pkg + "/unzip.exe").c_str());
  EXPECT_EQ(run(pkg, {pkg, TOKEN}, &out, "\n"), 4);
  const std::string error = "\nError: expanding Ostrel Image File\n\n";
  ASSERT_GE(out.size(), error.size());
  EXPECT_EQ(out.substr(out.size() - error.size()), error) << out;
  pkg = package(smallRelease());
  runShell("printf 'not a zip' > '" + pkg + "/vFC_KaLu.zip'");
  EXPECT_EQ(run(pkg, {pkg, TOKEN}, &out, "\n"), 4);
  EXPECT_NE(out.find("Error: expanding Ostrel Image File\n\n"), std::string::npos);
  expectInstalled(img, {});
  // On an installed partition, a release without [FenoCraft] Version.
  ASSERT_EQ(silent(package(smallRelease()), &out), 0);
  Files noVersion = smallRelease();
  noVersion["kaluconf.ini"] = "[Kaluconf]\r\ntimeout=1\r\n";
  EXPECT_EQ(silent(package(noVersion), &out), 4);
  EXPECT_EQ(out, "");
  expectInstalled(img, smallRelease());
}

TEST_F(Updater, NoUtilityPartitionOrAForeignRoot) {
  std::string out;
  std::string pkg = package(smallRelease());
  makeImage(img, "-s 65536 -p 6,2048,20480,16,4");
  EXPECT_EQ(run(pkg, {pkg, TOKEN}, &out, "\n"), 3);
  EXPECT_EQ(out, NOT_FOUND);
  // Boot files and two more files, no kaluconf.ini: not bare.
  makeStandardImage(img);
  runShell("echo x > '" + img + ".x'");
  for (const char *f : {"::A.TXT", "::B.TXT"}) ASSERT_EQ(mtools(img, UTIL_START, "mcopy " + img + ".x " + f), 0);
  EXPECT_EQ(run(pkg, {pkg, TOKEN}, &out, "\n"), 3);
  EXPECT_EQ(out, NOT_FOUND);
  // One more file only: still bare, installed without a question.
  ASSERT_EQ(mtools(img, UTIL_START, "mdel ::B.TXT"), 0);
  EXPECT_EQ(silent(pkg, &out), 0);
}

TEST_F(Updater, ATreeThatCannotBeInstalledLeavesTheOldReleaseAlone) {
  std::string out;
  Files old = smallRelease("OLD");
  ASSERT_EQ(silent(package(old), &out), 0);
  Files tooBig = smallRelease("BIG");
  tooBig["HUGE.BIN"] = patternBytes(11 * 1024 * 1024, 5);
  Files longName = smallRelease("LONG");
  longName["DIAG/LONGFILENAME.TXT"] = "x";
  Files twoInOne = smallRelease("TWO");
  twoInOne["DIAG/test.exe"] = "y";
  Files reserved = smallRelease("RES");
  reserved["CON.TXT"] = "z";
  const std::pair<const Files *, const char *> cases[] = {
      {&tooBig, "the release needs "},
      {&longName, "DIAG/LONGFILENAME.TXT is not an 8.3 name"},
      {&twoInOne, "differs from another name only in letter case"},
      {&reserved, "CON.TXT is not an 8.3 name"}};
  for (const auto &[release, reason] : cases) {
    std::string pkg = package(*release);
    std::string before = readFile(img);
    EXPECT_EQ(run(pkg, {pkg, TOKEN}, &out, "\ny\n"), 1);
    expectCopyError(out, reason);
    EXPECT_TRUE(readFile(img) == before);
    struct stat st;
    EXPECT_NE(stat((pkg + "/expanded/DIAG/TEST.EXE").c_str(), &st), 0);
  }
  expectInstalled(img, old);
}

// A reset that fails stops the installation before anything is copied over
// the old tree; so does a tree whose local paths would not fit.
TEST_F(Updater, NoInstallationOverAFailedResetOrOverlongPaths) {
  std::string out;
  Files old = smallRelease("OLD");
  ASSERT_EQ(silent(package(old), &out), 0);
  std::string before = readFile(img);
  std::string pkg = dir / std::string(230, 'p');
  runShell("mkdir -p '" + pkg + "' && cp -r '" + package(smallRelease("NEW")) + "'/* '" + pkg + "'");
  EXPECT_EQ(run(pkg, {pkg, TOKEN}, &out, "\ny\n"), 1);
  expectCopyError(out, "KALUCONF.TXT could not be made in the work folder");
  EXPECT_TRUE(readFile(img) == before);
  // The volume label gone from root entry 2: the reset would refuse, so the
  // partition is one the updater does not install into, said before asking.
  ASSERT_EQ(mtools(img, UTIL_START, "mlabel -c ::"), 0);
  before = readFile(img);
  EXPECT_EQ(silent(package(smallRelease("NEW")), &out), 3);
  EXPECT_TRUE(readFile(img) == before);
  expectInstalled(img, old);
}

// An interrupted commit (kaluconf.ini deleted, not yet renamed) is repaired
// by the next run without a question.
TEST_F(Updater, AnInterruptedCommitIsInstalledAgain) {
  std::string out;
  Files release = smallRelease();
  ASSERT_EQ(silent(package(release), &out), 0);
  ASSERT_EQ(mtools(img, UTIL_START, "mren ::KALUCONF.INI ::KALUCONF.TXT"), 0);
  std::string pkg = package(release);
  EXPECT_EQ(run(pkg, {pkg, TOKEN}, &out, "\n"), 0);
  EXPECT_EQ(out.find("Do you want"), std::string::npos);
  expectInstalled(img, release);
}

// The partition changes under the run: a stand-in unzip.exe expands the
// archive and then, through a second process on the same shared block,
// removes kaluconf.ini and adds files, so the state read after the
// expansion is "no partition".
TEST_F(Updater, APartitionThatTurnsForeignDuringTheExpansion) {
  std::string out;
  ASSERT_EQ(silent(package(smallRelease()), &out), 0);
  std::string pkg = package(smallRelease("NEXT"));
  std::string probe = testBinDir() + "/probe_core";
  std::string script = "#!/bin/sh\n\"$(dirname \"$0\")/real-unzip\" \"$@\" || exit $?\n'" + probe +
                       "' delete '\\kaluconf.ini' >/dev/null\n'" + probe + "' write '\\X1' 10 1 >/dev/null\n'" + probe +
                       "' write '\\X2' 10 1 >/dev/null\n";
  runShell("mv '" + pkg + "/unzip.exe' '" + pkg + "/real-unzip'");
  FILE *f = fopen((pkg + "/unzip.exe").c_str(), "w");
  fputs(script.c_str(), f);
  fclose(f);
  chmod((pkg + "/unzip.exe").c_str(), 0755);
  EXPECT_EQ(silent(pkg, &out), 3);
  EXPECT_EQ(out, "");
}

// The installation is cut by a power failure just before each of its sector
// writes in turn (over a bare partition for odd cuts, over an installed
// release for even ones); a fresh run from a fresh copy of the package
// folder, as the runner would make, then completes it.
TEST_F(Updater, EveryInterruptedInstallationIsRepairedByTheNextRun) {
  Files release = smallRelease();
  release.erase("DIAG/TEST.EXE");
  release.erase("DIAG/E9217.BIN");
  std::string out, trace = dir / "trace";
  std::string bare = dir / "bare.img", installed = dir / "installed.img";
  std::string proto = package(release, "proto"), pkg = dir / "pkg";
  auto freshPackage = [&] { runShell("rm -rf '" + pkg + "' && cp -r '" + proto + "' '" + pkg + "'"); };
  runShell("cp '" + img + "' '" + bare + "'");
  ASSERT_EQ(silent(package(smallRelease("OLD"), "old"), &out), 0);
  runShell("cp '" + img + "' '" + installed + "'");
  freshPackage();
  ASSERT_EQ(silent(pkg, &out, {{"KALU_IO_TRACE", trace}}), 0);
  size_t writes = traceWrites(trace).size();
  ASSERT_GT(writes, 20u);
  for (size_t n = 1; n <= writes; n++) {
    SCOPED_TRACE(n);
    runShell("cp '" + (n % 2 ? bare : installed) + "' '" + img + "'");
    freshPackage();
    EXPECT_EQ(silent(pkg, &out, {{"KALU_IO_CUT_WRITE_AT", std::to_string(n)}}), 128 + 9);
    freshPackage();
    EXPECT_EQ(silent(pkg, &out), 0) << out;
    expectInstalled(img, release);
    if (HasFailure()) break;
  }
}

// On a raw disk each transfer is a seek: an installation writes each file
// (data with its last sector, each FAT copy, its entry) and each folder in
// at most five transfers on average, the reset and the commit included.
TEST_F(Updater, AnInstallationWritesEachFileInAtMostFiveTransfers) {
  Files release = {{"kaluconf.ini", config("B.02.03")}, {"DIAG/", ""}, {"DIAG/SUB/", ""}, {"DOCS/", ""}};
  for (int k = 0; k < 24; k++) {
    std::string folder = k % 3 == 0 ? "DIAG/" : k % 3 == 1 ? "DIAG/SUB/" : "DOCS/";
    release[folder + "F" + std::to_string(k) + ".BIN"] = patternBytes((size_t)(k * 2731 % 65000 + 1), k);
  }
  size_t items = release.size() + 1;  // KALUCONF.TXT travels beside them
  std::string pkg = package(release), transfers = dir / "transfers", out;
  ASSERT_EQ(silent(pkg, &out, {{"KALU_IO_TRANSFERS", transfers}}), 0) << out;
  std::istringstream in(readFile(transfers));
  std::string line;
  size_t writes = 0;
  while (std::getline(in, line)) writes += line.rfind("W ", 0) == 0;
  EXPECT_LE(writes, 5 * items) << writes << " writes for " << items << " files and folders";
  expectInstalled(img, release);
}

// A package folder so deep that the configuration's local paths exceed what
// the transaction's buffers hold, while every file of the tree still fits:
// refused before anything is written, never a success without kaluconf.ini.
TEST_F(Updater, AConfigurationPathThatDoesNotFitRefusesBeforeWriting) {
  std::string out;
  Files old = smallRelease("OLD");
  ASSERT_EQ(silent(package(old), &out), 0);
  std::string pkg = dir / std::string(190 - dir.path.size() - 1, 'q');  // expanded folder: 199 characters
  ASSERT_EQ(pkg.size(), 190u);
  runShell("mkdir -p '" + pkg + "' && cp -r '" + package(smallRelease("NEW")) + "'/* '" + pkg + "'");
  std::string before = readFile(img);
  EXPECT_EQ(run(pkg, {pkg, TOKEN}, &out, "\ny\n"), 1);
  expectCopyError(out, "KALUCONF.TXT could not be made");
  EXPECT_TRUE(readFile(img) == before);
  EXPECT_EQ(silent(pkg, &out), 1);
  EXPECT_TRUE(readFile(img) == before);
  expectInstalled(img, old);
}

// A release whose archive holds links (to a folder and to a file outside
// the package folder) is refused before the partition is touched, and
// nothing the links lead to is copied or removed.
TEST_F(Updater, LinksInTheReleaseAreRefusedAndNeverFollowed) {
  std::string out;
  Files old = smallRelease("OLD");
  ASSERT_EQ(silent(package(old), &out), 0);
  std::string victim = dir / "victim", rel = dir / "linked";
  runShell("mkdir -p '" + victim + "' && echo keep > '" + victim + "/KEEP.TXT'");
  struct Case {
    const char *what, *link;
  } cases[] = {{"a folder", "ln -s '%s' DIAG/OUT"},
               {"a file", "ln -s '%s/KEEP.TXT' KEEP.TXT"},
               {"a link that leads nowhere", "ln -s '%s/NONE.TXT' NONE.TXT"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string pkg = package(smallRelease("NEW")), link = c.link;
    link.replace(link.find("%s"), 2, victim);
    runShell("rm -rf '" + rel + "' && mkdir -p '" + rel + "' && cd '" + rel + "' && unzip -q '" + pkg +
             "/vFC_KaLu.zip' && " + link + " && rm '" + pkg + "/vFC_KaLu.zip' && zip -qry '" + pkg +
             "/vFC_KaLu.zip' .");
    std::string before = readFile(img);
    EXPECT_EQ(silent(pkg, &out), 1) << out;
    EXPECT_TRUE(readFile(img) == before);
    EXPECT_EQ(readFile(victim + "/KEEP.TXT"), "keep\n");
    std::string left;
    runShell("ls -A '" + pkg + "' | grep -i expanded", &left);
    EXPECT_EQ(left, "");
  }
  expectInstalled(img, old);
}

// What stands in TEMP under the name kaluconf.ini (a link to another file, a
// read-only file, a folder) is never touched and never changes the outcome:
// the run reads the partition's configuration through a file of its own.
TEST_F(Updater, ForeignObjectsInTempChangeNothing) {
  std::string out;
  ASSERT_EQ(silent(package(smallRelease("V1")), &out), 0);
  std::string victim = dir / "victim", foreign = temp + "/kaluconf.ini";
  struct Case {
    const char *what;
    std::string setUp;
  } cases[] = {
      {"a link", "ln -s '" + victim + "' '" + foreign + "'"},
      {"a read-only file", "printf mine > '" + foreign + "' && chmod 0444 '" + foreign + "'"},
      {"a folder", "mkdir '" + foreign + "'"},
  };
  int version = 2;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    runShell("rm -rf '" + foreign + "'; printf 'keep me' > '" + victim + "' && " + c.setUp);
    Files next = smallRelease("V" + std::to_string(version++));
    std::string pkg = package(next);
    EXPECT_EQ(silent(pkg, &out), 0) << out;
    expectInstalled(img, next);
    EXPECT_EQ(readFile(victim), "keep me");
    std::string kind;
    runShell("stat -c %F '" + foreign + "'", &kind);
    EXPECT_EQ(kind, std::string(c.what) == std::string("a link")     ? "symbolic link\n"
                    : std::string(c.what) == std::string("a folder") ? "directory\n"
                                                                     : "regular file\n");
    if (std::string(c.what) == "a read-only file") {
      EXPECT_EQ(readFile(foreign), "mine");
    }
    std::string left;
    runShell("ls '" + pkg + "' | grep -i kconf", &left);
    EXPECT_EQ(left, "");
  }
}

// The root directory holds 224 entries; four stay (boot files and label) and
// KALUCONF.TXT takes one: a release with 219 entries at its top fits exactly,
// one with 220 is refused before the partition is emptied. So is a release
// whose files fit by their bytes but not by the clusters they take.
TEST_F(Updater, RootEntriesAndClustersAreCountedBeforeWriting) {
  std::string out;
  Files old = smallRelease("OLD");
  ASSERT_EQ(silent(package(old), &out), 0);
  auto withTopLevel = [](int entries) {
    Files f = smallRelease("ROOT");  // four entries at its top
    for (int i = 4; i < entries; i++) f["F" + std::to_string(i) + ".TXT"] = "x";
    return f;
  };
  std::string before = readFile(img);
  EXPECT_EQ(silent(package(withTopLevel(220)), &out), 1);
  EXPECT_TRUE(readFile(img) == before);
  std::string info;
  runShell("KALU_NAMESPACE=" + ns + " '" + binDir() + "/kalu' -d '" + img + "' info", &info);
  size_t at = info.find("Capacity:");
  ASSERT_NE(at, std::string::npos) << info;
  uint64_t capacity = std::stoull(info.substr(at + 9));
  Files clusters = {{"kaluconf.ini", config("CLUSTERS")}};
  clusters["HUGE.BIN"] = std::string(capacity - 128 * 1024, 'h');  // 32 clusters short of full
  for (int i = 0; i < 60; i++) clusters["MANY/F" + std::to_string(i) + ".TXT"] = "x";  // 60 clusters
  EXPECT_EQ(silent(package(clusters), &out), 1);
  EXPECT_TRUE(readFile(img) == before);
  expectInstalled(img, old);
  Files exact = withTopLevel(219);
  EXPECT_EQ(silent(package(exact), &out), 0);
  expectInstalled(img, exact);
}

// An image file without write permission for its owner is never written,
// also for root: the run reads the installed version, then fails to empty
// the partition and leaves every byte as it was.
TEST_F(Updater, AReadOnlyImageIsNeverWritten) {
  std::string out;
  Files old = smallRelease("V1");
  ASSERT_EQ(silent(package(old), &out), 0);
  chmod(img.c_str(), 0444);
  std::string before = readFile(img);
  std::string pkg = package(smallRelease("V2"));
  EXPECT_EQ(run(pkg, {pkg, TOKEN}, &out, "\ny\n"), 1);
  EXPECT_NE(out.find("The current version of FenoCraft in your system is: V1\n"), std::string::npos) << out;
  expectCopyError(out, "is read-only");
  EXPECT_TRUE(readFile(img) == before);
  chmod(img.c_str(), 0644);
  expectInstalled(img, old);
}

const char INTRO_PROMPT[] = "Press any key to proceed or ESC to quit...";
const char QUIT_PROMPT[] = "Press any key to quit...";

// Keys typed on a terminal at the introduction: an arrow or function key is
// one key like any other; only a lone ESC cancels.
TEST_F(Updater, ArrowAndFunctionKeysAreNoEsc) {
  const std::string intro = INTRO_PROMPT, quit = QUIT_PROMPT;
  struct Case {
    const char *key;
    int rc;
  } cases[] = {{"\x1b[A", 0}, {"\x1bOP", 0}, {"\x1b[15~", 0}, {"\x1b", 6}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.key + 1);
    makeStandardImage(img);
    std::string pkg = package(smallRelease());
    TerminalChild t = startOnTerminal({pkg + "/KaLuRefr.exe", pkg, TOKEN}, env(), pkg);
    ASSERT_TRUE(waitForTerminalOutput(t, intro)) << t.output;
    typeOnTerminal(t, c.key);
    if (c.rc == 0) {
      ASSERT_TRUE(waitForTerminalOutput(t, "successfully installed")) << t.output;
      ASSERT_TRUE(waitForTerminalOutput(t, quit));
      typeOnTerminal(t, "k");
    }
    EXPECT_EQ(finishOnTerminal(t), c.rc) << t.output;
    EXPECT_TRUE(t.lineModeAtEnd);
  }
}

// After a yes typed with Enter on a terminal, the final "Press any key to
// quit..." waits for a key of its own: the rest of the answer's line is gone.
TEST_F(Updater, TheLastKeyWaitAfterAYesTypedWithEnter) {
  const std::string intro = INTRO_PROMPT, quit = QUIT_PROMPT;
  std::string out;
  ASSERT_EQ(silent(package(smallRelease("V1")), &out), 0);
  std::string pkg = package(smallRelease("V2"));
  TerminalChild t = startOnTerminal({pkg + "/KaLuRefr.exe", pkg, TOKEN}, env(), pkg);
  ASSERT_TRUE(waitForTerminalOutput(t, intro)) << t.output;
  typeOnTerminal(t, "k");
  ASSERT_TRUE(waitForTerminalOutput(t, "Yes (Y) or No (N): ")) << t.output;
  typeOnTerminal(t, "yes\r");
  ASSERT_TRUE(waitForTerminalOutput(t, quit)) << t.output;
  EXPECT_TRUE(waitsForInput(t, t.pid)) << t.output;
  typeOnTerminal(t, "k");
  EXPECT_EQ(finishOnTerminal(t), 0) << t.output;
  expectInstalled(img, smallRelease("V2"));
}

// A first utility entry whose boot sector is signed but unusable (clusters
// of 3 sectors): the library mounts the second entry, and the updater's
// check and kalu take their layout from that one too. With the first
// entry's 512 root entries, 220 at the top would pass the check and fail
// only after the partition had been emptied.
TEST_F(Updater, UpdaterAndKaluSeeThePartitionTheLibraryMounts) {
  patchBytes(img, 446 + 4, {0x12});
  patchBytes(img, 2048 * 512 + 13, {3});
  std::string info;
  runShell("KALU_NAMESPACE=" + ns + " '" + binDir() + "/kalu' -d '" + img + "' info", &info);
  for (const char *want : {"MBR entry 2, type 0x12, sectors 22528 to 43007", "FAT12", "of 8 sectors (4096 bytes)",
                           "224 root entries", "Volume label:       KALUUTIL"})
    EXPECT_NE(info.find(want), std::string::npos) << want << "\n" << info;
  Files wide = smallRelease("WIDE");  // four entries at its top
  for (int i = 4; i < 220; i++) wide["F" + std::to_string(i) + ".TXT"] = "x";
  std::string out, before = readFile(img);
  EXPECT_EQ(silent(package(wide), &out), 1);
  EXPECT_TRUE(readFile(img) == before);
  Files release = smallRelease();
  EXPECT_EQ(silent(package(release), &out), 0) << out;
  expectInstalled(img, release);
}

// The check before the partition is emptied counts the configuration as the
// copy writes it: KALUCONF.INI marked unfinished (3 bytes longer here) and
// KALUCONF.TXT. A release that fills the partition to its last cluster with
// a kaluconf.ini one byte under a cluster's end is refused before anything
// is written (the old release stays); the same release with a short
// kaluconf.ini fits exactly and installs.
TEST_F(Updater, TheMarkedConfigurationCountsAtItsRealSize) {
  std::string out, info;
  Files old = smallRelease("OLD");
  ASSERT_EQ(silent(package(old), &out), 0);
  runShell("KALU_NAMESPACE=" + ns + " '" + binDir() + "/kalu' -d '" + img + "' info", &info);
  size_t at = info.find("Capacity:");
  ASSERT_NE(at, std::string::npos) << info;
  const uint64_t cluster = 4096, clusters = std::stoull(info.substr(at + 9)) / cluster;
  const uint64_t bootClusters = 2 + 1 + 3;  // IO.SYS, MSDOS.SYS, QVSTART.SYS of the standard disk
  auto release = [&](size_t configBytes) {
    std::string ini = config("V");  // marked: "V" becomes "empty", timeout=10 becomes 0
    ini += ";" + std::string(configBytes - ini.size() - 3, 'p') + "\r\n";
    // The configuration twice (marked and as KALUCONF.TXT), one cluster each
    // by its size in the archive.
    return Files{{"kaluconf.ini", ini}, {"FILL.BIN", std::string((clusters - bootClusters - 2) * cluster, 'f')}};
  };
  expectRefusedUntouched(release(cluster - 1));
  expectInstalled(img, old);
  Files fits = release(100);
  EXPECT_EQ(silent(package(fits), &out), 0) << out;
  expectInstalled(img, fits);
}

// Top-level names the copy cannot make: a boot file's (as a folder or a
// file), the label's in any case (as a folder or a file), KALUCONF.TXT,
// under which the configuration travels. Each is refused before anything
// is written and the installed release stays.
TEST_F(Updater, TopLevelNamesTheCopyCannotMakeAreRefusedBeforeWriting) {
  Files old = smallRelease("OLD");
  std::string out;
  ASSERT_EQ(silent(package(old), &out), 0);
  const Files extras[] = {{{"KALUUTIL/", ""}, {"KALUUTIL/A.TXT", "a"}},
                          {{"kaluutil", "a file named like the label"}},
                          {{"IO.SYS/", ""}},
                          {{"qvstart.sys/", ""}, {"qvstart.sys/A.TXT", "a"}},
                          {{"MSDOS.SYS", "not the boot file"}},
                          {{"KALUCONF.TXT", "the release's own file"}}};
  for (const Files &extra : extras) {
    SCOPED_TRACE(extra.begin()->first);
    Files release = smallRelease("NEW");
    release.insert(extra.begin(), extra.end());
    expectRefusedUntouched(release);
  }
  expectInstalled(img, old);
}

// A partition that holds a release but whose root no longer begins with
// IO.SYS, MSDOS.SYS, the label and QVSTART.SYS is "not found" at once,
// before the introduction and the question (the emptying would refuse it
// after them); kalu info names the entry. Every one of the four, in turn.
TEST_F(Updater, MissingBootFilesAreFoundBeforeAnyQuestion) {
  std::string out;
  ASSERT_EQ(silent(package(smallRelease("V1")), &out), 0);
  std::string installed = readFile(img), pkg = package(smallRelease("V2"), "pkg2");
  struct Case {
    std::string removal, named;
  } cases[] = {{"mdel ::IO.SYS", "IO.SYS"}, {"mdel ::MSDOS.SYS", "MSDOS.SYS"}, {"mlabel -c ::", "the label"},
               {"mdel ::QVSTART.SYS", "QVSTART.SYS"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.removal);
    FILE *f = fopen(img.c_str(), "wb");
    fwrite(installed.data(), 1, installed.size(), f);
    fclose(f);
    ASSERT_EQ(mtools(img, UTIL_START, c.removal), 0);
    std::string before = readFile(img);
    EXPECT_EQ(run(pkg, {pkg, TOKEN}, &out, "\ny\n"), 3);
    EXPECT_EQ(out.substr(out.size() - strlen(NOT_FOUND)), NOT_FOUND) << out;
    EXPECT_EQ(out.find("Press any key to proceed"), std::string::npos) << out;
    EXPECT_TRUE(readFile(img) == before);
    std::string info;
    EXPECT_EQ(runShell("KALU_NAMESPACE=" + ns + " '" + binDir() + "/kalu' -d '" + img + "' info", &info), 0);
    EXPECT_NE(info.find("Boot files:         WARNING: " + c.named + " is missing or out of place"), std::string::npos)
        << info;
  }
}

// A writer in the disk's group holds the library's lock for the whole of
// root's wait: the run says that the partition was in use and changes
// nothing; it never calls the partition missing.
TEST_F(Updater, ALockHeldForTheWholeWaitIsNotAMissingPartition) {
  if (getuid() != 0) GTEST_SKIP() << "skipped: needs root to act as a second user";
  std::string out;
  std::string pkg = package(smallRelease());
  ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
  ASSERT_EQ(chown(img.c_str(), 0, 65534), 0);
  ASSERT_EQ(chmod(img.c_str(), 0660), 0);
  std::string before = readFile(img);
  Child holder = startChild({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                             testBinDir() + "/probe_core", "hold-lock"},
                            env({{"LD_LIBRARY_PATH", ""}}));
  ASSERT_TRUE(waitForOutput(holder, "locked")) << holder.output;
  EXPECT_EQ(run(pkg, {pkg, TOKEN}, &out, "\n", {{"KALU_TEST_LOCK_WAIT_MS", "500"}}), 1);
  EXPECT_EQ(out,
            "\nIt was not possible to install QV e-FenoCraft within the Utility Partition\nbecause another program was "
            "using the partition for the whole wait. Nothing was\nchanged. Close that program and start the update "
            "again.\n\n\nPress any key to quit...");
  EXPECT_EQ(silent(pkg, &out, {{"KALU_TEST_LOCK_WAIT_MS", "500"}}), 1);
  EXPECT_EQ(out, "");
  killChild(holder);
  EXPECT_TRUE(readFile(img) == before);
  EXPECT_EQ(silent(pkg, &out), 0) << out;
}
