// Rolling the package out: the run's log (its place, its lines, the end line
// with the exit code and one reason for every cause the package reports, a
// log name that is a link or no file), the dry run /CHECK on the same table
// of causes (the image left byte for byte as it was, the install's code
// predicted), the install record, and the partition's state as kalu tells it
// to scripts (version's exit codes, info --json).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <sstream>

#include "testkit.h"

namespace {

// unzip.exe of the test's packages: the host's UnZip (KALU_TEST_UNZIP), then
// KALU_TEST_PLANT run inside the expanded tree, so that a release can hold
// what the package builder would refuse to pack.
const char UNZIP_WRAPPER[] =
    "#!/bin/sh\n\"$KALU_TEST_UNZIP\" \"$@\" || exit $?\n"
    "[ -z \"$KALU_TEST_PLANT\" ] || (cd expanded && eval \"$KALU_TEST_PLANT\")\n";

const char TIMESTAMP[] = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z ";

std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

size_t count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

class Fleet : public testing::Test {
 protected:
  TempDir dir;
  std::string temp = dir / "temp", img = dir / "disk.img", state = dir / "state", log = dir / "run.log";
  std::string package;
  std::string ns = uniqueNamespace();

  void SetUp() override {
    runShell("mkdir -p '" + temp + "'");
    makeStandardImage(img);
    package = buildPackage("REFR0203.exe");
  }

  std::string buildPackage(const std::string &name) {
    std::string rel = dir / "rel";
    runShell("rm -rf '" + rel + "' && mkdir -p '" + rel + "/DIAG' && printf '[FenoCraft]\\r\\nVersion=B.02.03\\r\\n' > '" +
             rel + "/kaluconf.ini' && head -c 30000 /dev/urandom > '" + rel + "/DIAG/TEST.EXE' && cd '" + rel +
             "' && rm -f ../vFC_KaLu.zip && zip -qr ../vFC_KaLu.zip .");
    FILE *f = fopen((dir / "unzip.exe").c_str(), "w");
    fputs(UNZIP_WRAPPER, f);
    fclose(f);
    chmod((dir / "unzip.exe").c_str(), 0755);
    std::string out = dir / name, why;
    EXPECT_EQ(runShell(binDir() + "/mkpackage build -o '" + out + "' --runner '" + binDir() +
                           "/REFRxxxx.exe' '" + dir / "unzip.exe" + "' '" + binDir() +
                           "/KaLuRefr.exe' '" + binDir() + "/QvKalu.dll' '" + binDir() + "/SKTRAW32.DLL' '" +
                           dir / "vFC_KaLu.zip" + "'",
                       &why),
              0)
        << why;
    return out;
  }

  EnvList environment(const EnvList &extra = {}) {
    std::string unzip;
    runShell("command -v unzip | tr -d '\\n'", &unzip);
    EnvList env = {{"TEMP", temp},           {"TMPDIR", ""},          {"KALU_PHYSICALDRIVE0", img},
                   {"KALU_NAMESPACE", ns},   {"KALU_STATE_DIR", state}, {"KALU_TEST_UNZIP", unzip},
                   {"KALU_TEST_PLANT", ""},  {"KALU_TEST_FREE_MB", ""}, {"KALU_IO_FAIL_WRITE_AT", ""},
                   {"KALU_RUN_LOG", ""},     {"KALU_RUN_CHECK", ""}};
    for (const auto &e : extra) {
      bool replaced = false;
      for (auto &have : env)
        if (have.first == e.first) have.second = e.second, replaced = true;
      if (!replaced) env.push_back(e);
    }
    return env;
  }

  int run(std::vector<std::string> args, std::string *out, const EnvList &extra = {}, const std::string &stdinPath = "/dev/null") {
    args.insert(args.begin(), package);
    return runChild(args, environment(extra), out, dir.path, stdinPath);
  }

  std::string lastLine(const std::string &path) {
    std::vector<std::string> all = lines(readFile(path));
    return all.empty() ? "" : all.back();
  }

  // The install record's fields, as its JSON object holds them.
  std::string field(const std::string &name) {
    std::string text = readFile(state + "/install.json");
    std::smatch m;
    if (!std::regex_search(text, m, std::regex("\"" + name + "\": \"([^\"]*)\""))) return "<missing>";
    return m[1];
  }

  // Where the runner's .comment section lies: a byte there changes the
  // runner's CRC but not how it runs.
  size_t commentSectionOffset() {
    std::string sections;
    runShell("readelf -S -W '" + package + "' | grep ' .comment '", &sections);
    std::istringstream in(sections.substr(sections.find(".comment")));
    std::string name, type, addr, off;
    in >> name >> type >> addr >> off;
    return std::stoul(off, nullptr, 16);
  }

  void flipByte(const std::string &path, size_t at) {
    std::vector<uint8_t> b = readBytes(path, at, 1);
    patchBytes(path, at, {(uint8_t)(b[0] ^ 0xFF)});
  }
};

// Every cause the package reports, as the README's table has them: what sets
// it up, the code, the words the reason must hold, and the code a dry run
// gives (a disk that fails at its n-th write cannot be foreseen: the check
// writes nothing).
struct Cause {
  const char *name;
  std::string setUp;  // shell, run in the test's folder before the package
  EnvList env;
  int code;
  const char *reason;
  int checkCode;
};

std::vector<Cause> causes() {
  std::string deep;
  for (int i = 0; i < 25; i++) deep += "DDDDDDDD/";
  return {
      {"a fresh partition", "", {}, 0, "installed B.02.03", 0},
      {"an older release", "printf '[FenoCraft]\\r\\nVersion=B.02.01\\r\\n' > old.ini && "
                           "MTOOLS_SKIP_CHECK=1 mcopy -i disk.img@@11534336 old.ini ::KALUCONF.INI",
       {}, 0, "installed B.02.03", 0},
      {"TEMP missing", "", {{"TEMP", "@/no/such/temp"}}, 1, "cannot be entered", 1},
      {"the runner's image damaged", "@comment", {}, 1, "runner's own image is damaged", 1},
      {"a link in the release", "", {{"KALU_TEST_PLANT", "ln -s /etc LINK"}}, 1, "LINK is a link", 1},
      {"a name that is not 8.3", "", {{"KALU_TEST_PLANT", "echo x > TOOLONGNAME.TXT"}}, 1, "TOOLONGNAME.TXT is not an 8.3 name", 1},
      {"a path too long", "", {{"KALU_TEST_PLANT", "mkdir -p " + deep + " && echo x > " + deep + "F.TXT"}}, 1,
       "longer than 259 characters", 1},
      {"too many root entries", "",
       {{"KALU_TEST_PLANT", "i=0; while [ $i -lt 230 ]; do echo x > F$i.TXT; i=$((i+1)); done"}}, 1,
       "root entries (its top level, KALUCONF.TXT, the boot files and the label); the root holds 224", 1},
      {"too many clusters", "", {{"KALU_TEST_PLANT", "truncate -s 11M BIG.BIN"}}, 1, "clusters of 4096 bytes; the partition has", 1},
      {"a disk write that fails", "", {{"KALU_IO_FAIL_WRITE_AT", "60"}}, 1, "into the partition failed", 0},
      {"a read-only image", "chmod 0444 disk.img", {}, 1, "disk.img is read-only", 1},
      {"a damaged member", "@member", {}, 2, "fails its CRC", 2},
      {"no utility partition", "rm disk.img && " + toolsDir() + "/mkimage.sh -o disk.img -s 65536 -p 6,2048,20480,16,4,512 >/dev/null",
       {}, 3, "no utility partition", 3},
      {"a release without a version", "", {{"KALU_TEST_PLANT", "printf '[FenoCraft]\\r\\n' > kaluconf.ini"}}, 4,
       "no [FenoCraft] Version", 4},
      {"an archive that does not expand", "", {{"KALU_TEST_UNZIP", "false"}}, 4, "could not expand", 4},
      {"too little room in TEMP", "", {{"KALU_TEST_FREE_MB", "0"}}, 5, "too little room in TEMP", 5},
  };
}

}  // namespace

// Each cause: the silent install's log ends with the code and the reason,
// and the record holds both; the dry run on a fresh copy of the same set-up
// leaves the image byte for byte as it was, writes no record, and its log
// ends with the code the install gave.
TEST_F(Fleet, EachCauseEndsTheLogWithItsCodeAndReasonAndTheCheckPredictsIt) {
  const std::string pristinePackage = readFile(package);
  for (bool check : {false, true}) {
    for (const Cause &c : causes()) {
      SCOPED_TRACE(std::string(c.name) + (check ? " (check)" : " (install)"));
      runShell("rm -rf '" + state + "' '" + log + "' && chmod 0644 '" + img + "'");
      makeStandardImage(img);
      patchBytes(package, 0, std::vector<uint8_t>(pristinePackage.begin(), pristinePackage.end()));
      std::string setUp = c.setUp;
      if (setUp == "@comment") {
        flipByte(package, commentSectionOffset() + 2);
      } else if (setUp == "@member") {
        std::string zip = readFile(dir / "vFC_KaLu.zip");
        size_t at = readFile(package).find(zip.substr(0, 64));
        ASSERT_NE(at, std::string::npos);
        flipByte(package, at + 200);
      } else if (!setUp.empty()) {
        ASSERT_EQ(runShell("cd '" + dir.path + "' && " + setUp), 0);
      }
      EnvList env = c.env;
      for (auto &e : env)
        if (e.second[0] == '@') e.second = dir.path + e.second.substr(1);
      std::string before = readFile(img), out;
      std::vector<std::string> args = {"/S", "/LOG=" + log};
      if (check) args.push_back("/CHECK");
      int code = run(args, &out, env);
      int expected = check ? c.checkCode : c.code;
      EXPECT_EQ(code, expected) << out;
      std::string last = lastLine(log);
      std::string words = check && expected == 0 ? "check passed: B.02.03 would be installed" : c.reason;
      EXPECT_TRUE(std::regex_match(last, std::regex(std::string(TIMESTAMP) + "REFR0203\\.exe\\[[0-9]+\\] .*")))
          << last;
      EXPECT_NE(last.find((check ? "check: the install would end with code " : "exit code ") + std::to_string(expected) +
                          ": "),
                std::string::npos)
          << last;
      EXPECT_NE(last.find(words), std::string::npos) << last << "\n" << readFile(log);
      if (check) {
        EXPECT_TRUE(readFile(img) == before) << "the check changed the image";
        EXPECT_NE(access(state.c_str(), F_OK), 0) << "the check wrote a record";
      } else {
        EXPECT_EQ(field("Result"), std::to_string(expected));
        EXPECT_NE(field("Reason").find(words), std::string::npos) << field("Reason");
        EXPECT_EQ(field("Package"), "REFR0203.exe");
      }
      if (!check && expected == 0) {
        EXPECT_EQ(field("Version"), "B.02.03");
        EXPECT_EQ(field("VersionNumber"), "2.2.3.0");
        EXPECT_TRUE(std::regex_match(field("InstalledAt"), std::regex("[0-9-]{10}T[0-9:]{8}Z")));
        expectClean(img);
      }
    }
  }
}

// An interactive run names the cause on the line after "Error Copying files.".
TEST_F(Fleet, TheCopyErrorMessageIsFollowedByItsReason) {
  struct {
    const char *name;
    EnvList env;
    const char *reason;
  } cases[] = {{"a link", {{"KALU_TEST_PLANT", "ln -s /etc LINK"}}, "the release's LINK is a link"},
               {"too many clusters", {{"KALU_TEST_PLANT", "truncate -s 11M BIG.BIN"}}, "the release needs "}};
  FILE *keys = fopen((dir / "keys").c_str(), "w");
  fputs("  \n", keys);
  fclose(keys);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    EXPECT_EQ(run({}, &out, c.env, dir / "keys"), 1) << out;
    size_t at = out.find("Error Copying files.\n");
    ASSERT_NE(at, std::string::npos) << out;
    std::string next = out.substr(at + 21, out.find('\n', at + 21) - at - 21);
    EXPECT_NE(next.find(c.reason), std::string::npos) << next;
    EXPECT_NE(out.find("\nIt was not possible to install"), std::string::npos) << out;
  }
}

// A successful run's log: every line timestamped, the package with its size
// and SHA-256, TEMP, the work folder, each member unpacked, both versions,
// each folder made and file written with its size, the updater's end and the
// runner's.
TEST_F(Fleet, TheLogOfASuccessfulRunNamesEveryStep) {
  std::string out, sha;
  ASSERT_EQ(run({"/S", "/LOG=" + log}, &out), 0) << out;
  runShell("sha256sum '" + package + "' | cut -c1-64 | tr -d '\\n'", &sha);
  std::string text = readFile(log);
  for (const std::string &l : lines(text))
    EXPECT_TRUE(std::regex_match(l, std::regex(std::string(TIMESTAMP) + "(REFR0203|KaLuRefr)\\.exe\\[[0-9]+\\] .+"))) << l;
  struct stat st;
  stat(package.c_str(), &st);
  std::vector<std::string> wants = {"package " + package + ", " + std::to_string(st.st_size) + " bytes, SHA-256 " + sha + ", unsigned",
                           "TEMP " + temp + ": ", "work folder " + temp + "/s", "unpacked unzip.exe, ",
                           "unpacked KaLuRefr.exe, ", "unpacked QvKalu.dll, ", "unpacked SKTRAW32.DLL, ",
                           "unpacked vFC_KaLu.zip, ", "installed release: none or unfinished, package release B.02.03",
                           "made folder \\DIAG", "wrote \\DIAG\\TEST.EXE, 30000 bytes", "committed \\kaluconf.ini",
                           "updater ends with code 0: installed B.02.03", "exit code 0: installed B.02.03"};
  for (const std::string &want : wants) EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  // A second run appends, and names both versions.
  ASSERT_EQ(run({"/S", "/LOG=" + log}, &out), 0) << out;
  std::string again = readFile(log);
  EXPECT_EQ(again.substr(0, text.size()), text);
  EXPECT_NE(again.find("installed release B.02.03, package release B.02.03"), std::string::npos) << again;
}

// A log name that cannot be written to safely is said once and never stops
// the install; whatever stands at the name is left as it was.
TEST_F(Fleet, ALogThatCannotBeOpenedIsSaidOnceAndTheInstallGoesOn) {
  std::string victim = dir / "victim.txt";
  struct {
    const char *name;
    std::string setUp;
  } cases[] = {{"a symbolic link", "ln -s '" + victim + "' '" + log + "'"},
               {"a second hard link", "ln '" + victim + "' '" + log + "'"},
               {"a folder", "mkdir '" + log + "'"},
               {"a FIFO", "mkfifo '" + log + "'"},
               {"a missing folder", ""}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    runShell("rm -rf '" + log + "' && echo keep > '" + victim + "'");
    makeStandardImage(img);
    if (!c.setUp.empty()) {
      ASSERT_EQ(runShell(c.setUp), 0);
    }
    std::string target = c.setUp.empty() ? dir / "none/run.log" : log, out;
    EXPECT_EQ(run({"/S", "/LOG=" + target}, &out), 0) << out;
    EXPECT_EQ(count(out, "cannot be written"), 1u) << out;
    EXPECT_EQ(readFile(victim), "keep\n");
    EXPECT_EQ(field("Result"), "0");
  }
}

// Without /LOG= an administrator's run logs to the fixed folder, any other
// run to its TEMP, under the package's name; a relative /LOG= is taken from
// the folder the package was started in.
TEST_F(Fleet, TheLogHasItsDefaultPlaceAndARelativeNameIsTheStartFolders) {
  std::string name = "FLEET" + std::to_string(getpid());
  package = buildPackage(name + ".exe");
  std::string expected = (geteuid() == 0 ? std::string("/var/log/kalu") : temp) + "/" + name + ".log", out;
  unlink(expected.c_str());
  ASSERT_EQ(run({"/S"}, &out), 0) << out;
  std::string last = lastLine(expected);
  unlink(expected.c_str());
  EXPECT_NE(last.find(name + ".exe["), std::string::npos) << last;
  EXPECT_NE(last.find("exit code 0: installed B.02.03"), std::string::npos) << last;
  ASSERT_EQ(run({"/S", "/LOG=rel.log"}, &out), 0) << out;
  EXPECT_NE(lastLine(dir / "rel.log").find("exit code 0"), std::string::npos);
}

// kalu tells scripts the release's state by its exit code and in info --json.
TEST(KaluState, VersionCodesAndInfoJsonTellInstalledUnfinishedAndNone) {
  struct {
    const char *name;
    const char *setUp;  // mtools on the utility partition
    int versionCode;
    const char *state;
    const char *version;
    const char *bootFiles;
  } cases[] = {
      {"boot files alone", "", 4, "none", "null", "{\"IO.SYS\": true, \"MSDOS.SYS\": true, \"QVSTART.SYS\": true}"},
      {"a release", "printf '[FenoCraft]\\r\\nVersion=B.02.03\\r\\n' > x.ini && mcopy -i $I x.ini ::KALUCONF.INI", 0,
       "installed", "\"B.02.03\"", "{\"IO.SYS\": true, \"MSDOS.SYS\": true, \"QVSTART.SYS\": true}"},
      {"an unfinished one", "printf '[Fenocraft]\\r\\nversion=empty\\r\\n' > x.ini && mcopy -i $I x.ini ::KALUCONF.INI",
       13, "unfinished", "null", "{\"IO.SYS\": true, \"MSDOS.SYS\": true, \"QVSTART.SYS\": true}"},
      {"a commit cut short", "echo x > x.txt && mcopy -i $I x.txt ::KALUCONF.TXT", 13, "unfinished", "null",
       "{\"IO.SYS\": true, \"MSDOS.SYS\": true, \"QVSTART.SYS\": true}"},
      {"a missing boot file", "mattrib -i $I -r -s -h ::MSDOS.SYS && mdel -i $I ::MSDOS.SYS", 4, "none", "null",
       "{\"IO.SYS\": true, \"MSDOS.SYS\": false, \"QVSTART.SYS\": true}"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string img = standardDisk(dir), out;
    ASSERT_EQ(runShell("cd '" + dir.path + "' && export MTOOLS_SKIP_CHECK=1 I='" + img + "@@" +
                       std::to_string((uint64_t)UTIL_START * 512) + "' && true " + (c.setUp[0] ? "&& " : "") + c.setUp),
              0);
    EnvList env = {{"KALU_NAMESPACE", uniqueNamespace()}};
    EXPECT_EQ(runChild({binDir() + "/kalu", "-d", img, "version"}, env, &out), c.versionCode) << out;
    ASSERT_EQ(runChild({binDir() + "/kalu", "-d", img, "info", "--json"}, env, &out), 0) << out;
    EXPECT_NE(out.find("\"release\": {\"state\": \"" + std::string(c.state) + "\", \"version\": " + c.version + "}"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\"bootFiles\": " + std::string(c.bootFiles)), std::string::npos) << out;
    for (const char *key : {"\"disk\": \"", "\"partition\": {\"entry\": 2, \"type\": \"0x12\", \"firstSector\": 22528, \"sectors\": 20480}",
                            "\"fileSystem\": \"FAT12\"", "\"clusterBytes\": 4096", "\"capacityBytes\": ", "\"freeBytes\": ",
                            "\"label\": \"KALUUTIL\""})
      EXPECT_NE(out.find(key), std::string::npos) << key << "\n" << out;
  }
  // No utility partition: the object says so, with the partition's code.
  TempDir dir;
  std::string img = dir / "plain.img", out;
  makeImage(img, "-s 65536 -p 6,2048,20480,16,4,512");
  EXPECT_EQ(runChild({binDir() + "/kalu", "-d", img, "info", "--json"}, {{"KALU_NAMESPACE", uniqueNamespace()}}, &out), 3);
  EXPECT_NE(out.find("\"partition\": null"), std::string::npos) << out;
}
