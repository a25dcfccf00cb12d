// The update package: CRC-32 against zlib, the runner's switches and exit
// codes, its progress lines, damaged packages of every kind, and the whole
// job end to end. Packages come from the builder, and one from code of this
// test that is independent of it; the updater is the real one or a
// stand-in script that reports its arguments and exits as told.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "container.h"
#include "sha256.h"
#include "ptykit.h"
#include "testkit.h"

namespace {

const char INCONSISTENT[] =
    "There is an inconsistency in the update files.\n\nThis utility only works with its original and unmodified "
    "executable file.\n";

std::string runnerImage() { return binDir() + "/REFRxxxx.exe"; }

// Where the runner's .comment section lies: bytes the loader never maps, so
// a change there leaves a program that starts and finds itself damaged.
size_t commentSectionOffset() {
  std::string sections;
  runShell("readelf -S -W '" + runnerImage() + "' | grep ' .comment '", &sections);
  std::istringstream in(sections.substr(sections.find(".comment")));
  std::string name, type, addr, off;
  in >> name >> type >> addr >> off;
  return std::stoul(off, nullptr, 16);
}

void writeFile(const std::string &path, const std::string &data, mode_t mode = 0644) {
  FILE *f = fopen(path.c_str(), "wb");
  fwrite(data.data(), 1, data.size(), f);
  fclose(f);
  chmod(path.c_str(), mode);
}

// A package written by this test alone: its own layout code and zlib's CRC.
struct Member {
  std::string name;
  std::string data;
  char type;
};

std::string handMadePackage(const std::vector<Member> &members, uint32_t requiredMb = 1) {
  std::string image = readFile(runnerImage()), p = image;
  auto le32 = [](std::string *s, uint32_t v) {
    for (int i = 0; i < 4; i++) s->push_back((char)(v >> (8 * i)));
  };
  auto crc = [](const std::string &s) { return (uint32_t)crc32(0, (const Bytef *)s.data(), (uInt)s.size()); };
  for (const Member &m : members) {
    std::string h("FenoCraft\0", 10);
    h.push_back(m.type);
    std::string name = m.name.substr(0, 13);
    name.resize(13, '\0');
    h += name;
    le32(&h, (uint32_t)m.data.size());
    le32(&h, crc(m.data));
    le32(&h, crc(h));
    h.resize(512, '\0');
    p += h + m.data;
  }
  std::string t("FenoCraft\0F\0", 12);
  le32(&t, crc(image));
  le32(&t, (uint32_t)image.size());
  le32(&t, requiredMb);
  le32(&t, crc(t));
  return p + t;
}

// A stand-in updater: records its arguments and working folder, exits with
// KALU_TEST_EXIT.
const char STAND_IN[] = "#!/bin/sh\necho \"$PWD|$*\" > \"$KALU_TEST_ARGS\"\nexit ${KALU_TEST_EXIT:-0}\n";

class Package : public testing::Test {
 protected:
  TempDir dir;
  std::string temp = dir / "temp";
  std::string args = dir / "args.txt";
  void SetUp() override { runShell("mkdir -p '" + temp + "'"); }

  std::string build(const std::vector<std::string> &members, const std::string &name = "REFR0203.exe",
                    uint32_t mb = 0) {
    // Packages of a stand-in updater lack the real members: --any-members.
    // Without `mb` the builder works out the room a run takes.
    std::string out = dir / name, cmd = binDir() + "/mkpackage build --any-members -o '" + out + "' --runner '" +
                                        runnerImage() + "'" + (mb ? " --required-mb " + std::to_string(mb) : "");
    for (const std::string &m : members) cmd += " '" + m + "'";
    std::string log;
    EXPECT_EQ(runShell(cmd, &log), 0) << log;
    return out;
  }

  std::string standInPackage(const std::string &name = "REFR0203.exe") {
    writeFile(dir / "KaLuRefr.exe", STAND_IN, 0755);
    writeFile(dir / "DATA.BIN", patternBytes(30000, 1));
    return build({dir / "DATA.BIN", dir / "KaLuRefr.exe"}, name);
  }

  int run(const std::string &package, std::vector<std::string> argv, std::string *out, EnvList extra = {}) {
    EnvList env = {{"TEMP", temp}, {"TMPDIR", ""}, {"KALU_TEST_ARGS", args}, {"KALU_TEST_EXIT", ""},
                   {"KALU_TEST_FREE_MB", ""}};
    env.insert(env.end(), extra.begin(), extra.end());
    argv.insert(argv.begin(), package);
    return runChild(argv, env, out, dir.path, "/dev/null");
  }

  // A package as shipped: the host's UnZip, the real updater, the library
  // (under `library` as its member name), the raw-sector DLL and a release.
  std::string realPackage(const std::string &library = "QvKalu.dll") {
    std::string rel = dir / "rel";
    runShell("rm -rf '" + rel + "' && mkdir -p '" + rel + "/DIAG' && printf '[FenoCraft]\\r\\nVersion=B.02.03\\r\\n' > '" +
             rel + "/kaluconf.ini' && head -c 30000 /dev/urandom > '" + rel + "/DIAG/TEST.EXE' && cd '" + rel +
             "' && rm -f ../vFC_KaLu.zip && zip -qr ../vFC_KaLu.zip .");
    runShell("cp \"$(command -v unzip)\" '" + dir / "unzip.exe" + "'");
    return build({dir / "unzip.exe", binDir() + "/KaLuRefr.exe", binDir() + "/QvKalu.dll=" + library,
                  binDir() + "/SKTRAW32.DLL", dir / "vFC_KaLu.zip"});
  }

  std::vector<std::string> tempContents() {
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(temp)) names.push_back(e.path().filename());
    return names;
  }
};

}  // namespace

TEST(Crc32, MatchesTheKnownVectorAndZlib) {
  EXPECT_EQ(crc32Of("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(crc32Of("", 0), 0u);
  std::mt19937 rng(7);
  for (size_t len : {1u, 3u, 511u, 20480u, 100001u}) {
    std::string buf(len, '\0');
    for (char &c : buf) c = (char)rng();
    uint32_t z = (uint32_t)crc32(0, (const Bytef *)buf.data(), (uInt)len);
    EXPECT_EQ(crc32Of(buf.data(), len), z) << len;
    uint32_t reg = 0xFFFFFFFFu;  // chunk by chunk
    for (size_t at = 0; at < len; at += 777) reg = crc32Update(std::min<size_t>(777, len - at), reg, buf.data() + at);
    EXPECT_EQ(reg ^ 0xFFFFFFFFu, z) << len;
  }
}

// The fast path against the table method on every length round the fold's
// block sizes, at every alignment, from a register that is not the preset.
TEST(Crc32, FastPathAgreesWithTheTableMethod) {
  std::mt19937 rng(11);
  std::string buf(4096 + 16, '\0');
  for (char &c : buf) c = (char)rng();
  for (size_t len = 0; len <= 300; len++)
    for (size_t at = 0; at < 16; at += 5) {
      uint32_t reg = (uint32_t)rng();
      ASSERT_EQ(crc32Update(len, reg, buf.data() + at), crc32Tables(len, reg, buf.data() + at)) << len << " at " << at;
    }
  for (size_t len : {1023u, 1024u, 4096u})
    EXPECT_EQ(crc32Update(len, 0xFFFFFFFFu, buf.data() + 3), crc32Tables(len, 0xFFFFFFFFu, buf.data() + 3)) << len;
}

// The digest both ways (the processor's SHA instructions where it has them,
// and the plain block function) against sha256sum, at every length round
// the block and padding edges, fed in pieces of several sizes and at odd
// alignments.
TEST(Sha256, BothWaysAgreeWithSha256sumRoundEveryBlockEdge) {
  TempDir dir;
  std::mt19937 rng(5);
  std::string data((1 << 20) + 200, '\0');
  for (char &c : data) c = (char)rng();
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 200; n++) lengths.push_back(n);
  for (size_t n : {1000u, 4096u + 7u, (1u << 20) + 13u}) lengths.push_back(n);
  for (size_t len : lengths) {
    std::string file = dir / "d", want;
    { std::ofstream(file, std::ios::binary).write(data.data() + 3, (std::streamsize)len); }
    ASSERT_EQ(runShell("sha256sum '" + file + "' | cut -c1-64 | tr -d '\\n'", &want), 0);
    for (bool plain : {false, true})
      for (size_t piece : {(size_t)1, (size_t)63, (size_t)64, (size_t)1000, len + 1}) {
        if (piece == 1 && len > 300) continue;
        sha256PlainOnly(plain);
        Sha256 s;
        sha256Start(&s);
        for (size_t at = 0; at < len; at += piece) sha256Add(&s, data.data() + 3 + at, std::min(piece, len - at));
        ASSERT_EQ(sha256Hex(&s), want) << len << " bytes in pieces of " << piece << (plain ? ", plain" : "");
      }
  }
  sha256PlainOnly(false);
}

TEST_F(Package, SwitchesAndHelp) {
  std::string pkg = standInPackage();
  const std::string title = "\ne-FenoCraft Update Utility                              Version B.02.00\n";
  std::string out;
  EXPECT_EQ(run(pkg, {"/H"}, &out), 0);
  EXPECT_EQ(out.rfind(title, 0), 0u) << out;
  EXPECT_NE(out.find("REFRxxxx.EXE [/S | /H]\n\nwhere:\n\r /S defines silent mode operation."), std::string::npos);
  EXPECT_EQ(run(pkg, {"-s", "/h"}, &out), 0);
  EXPECT_EQ(out.rfind(title, 0), 0u);
  EXPECT_EQ(out.find("REFRxxxx.EXE"), std::string::npos);
  EXPECT_TRUE(tempContents().empty());
  // Silent: the switch as typed (cut to 11 characters) goes first.
  EXPECT_EQ(run(pkg, {"word", "/x", "-Silentmodeswitch"}, &out), 0);
  EXPECT_EQ(out, "");
  std::string a = readFile(args);
  EXPECT_NE(a.find("|-Silentmode " + temp + "/s"), std::string::npos) << a;
  EXPECT_NE(a.find(" -MkfwLhfsj_Prawv\n"), std::string::npos);
  // The updater runs in the work folder, which is also its folder argument.
  std::string cwd = a.substr(0, a.find('|'));
  EXPECT_NE(a.find("|-Silentmode " + cwd + " -MkfwLhfsj_Prawv"), std::string::npos) << a;
  // Not silent: progress lines and no switch passed on.
  EXPECT_EQ(run(pkg, {}, &out), 0);
  a = readFile(args);
  EXPECT_EQ(a.find("-Silent"), std::string::npos);
  EXPECT_TRUE(tempContents().empty());
}

TEST_F(Package, ExitCodes) {
  std::string pkg = standInPackage();
  std::string out;
  for (int code : {0, 3, 4, 6}) {
    EXPECT_EQ(run(pkg, {"/S"}, &out, {{"KALU_TEST_EXIT", std::to_string(code)}}), code);
    EXPECT_TRUE(tempContents().empty());
  }
  EXPECT_EQ(run(pkg, {}, &out, {{"TEMP", dir / "missing"}}), 1);
  EXPECT_EQ(out.substr(out.size() - 25), "\nPress any key to quit...");
  EXPECT_EQ(run(pkg, {"/S"}, &out, {{"KALU_TEST_FREE_MB", "0"}}), 5);
  EXPECT_EQ(run(pkg, {}, &out, {{"KALU_TEST_FREE_MB", "0"}}), 5);
  EXPECT_NE(out.find("This utility requires at least 1 MBytes of free space in the temporary\ndirectory drive.\n"),
            std::string::npos);
  EXPECT_EQ(run(pkg, {"/S"}, &out, {{"KALU_TEST_FREE_MB", "1"}}), 0);  // exactly enough
  // One byte changed: in the trailer (5), in the runner's image (1), in a
  // member header (2); the inconsistency message also in silent mode.
  std::string good = readFile(pkg), image = readFile(runnerImage());
  struct Flip {
    size_t at;
    int rc;
  } flips[] = {{good.size() - 28 + 16, 5}, {commentSectionOffset() + 3, 1}, {image.size() + 12, 2}};
  for (const Flip &f : flips) {
    std::string damaged = good;
    damaged[f.at] ^= 0x20;
    writeFile(dir / "flipped.exe", damaged, 0755);
    EXPECT_EQ(run(dir / "flipped.exe", {"/S"}, &out), f.rc) << f.at;
    EXPECT_EQ(out, INCONSISTENT) << f.at;
    EXPECT_TRUE(tempContents().empty());
  }
  // No updater among the members: every member is extracted, the start fails.
  writeFile(dir / "ONLY.BIN", "x");
  EXPECT_EQ(run(build({dir / "ONLY.BIN"}, "NOUPD.exe"), {"/S"}, &out), 255);
  EXPECT_TRUE(tempContents().empty());
  // Started through the search path from another folder, it finds itself.
  std::string bin = dir / "bin";
  runShell("mkdir -p '" + bin + "' && cp '" + pkg + "' '" + bin + "/REFR0203.exe'");
  EnvList env = {{"TEMP", temp}, {"KALU_TEST_ARGS", args}, {"PATH", bin + ":/usr/bin:/bin"}};
  EXPECT_EQ(runChild({"REFR0203.exe", "/S"}, env, &out, "/", "/dev/null"), 0) << out;
}

TEST_F(Package, ProgressLinesAndEmptyMembers) {
  writeFile(dir / "KaLuRefr.exe", STAND_IN, 0755);
  writeFile(dir / "A20480.BIN", patternBytes(20480, 1));
  writeFile(dir / "B20481.BIN", patternBytes(20481, 2));
  writeFile(dir / "EMPTY.BIN", "");
  std::string pkg = build({dir / "A20480.BIN", dir / "B20481.BIN", dir / "EMPTY.BIN", dir / "KaLuRefr.exe"});
  std::string out;
  EXPECT_EQ(run(pkg, {}, &out), 0);
  auto line = [](const std::string &label, const std::string &tail) {
    char b[100];
    snprintf(b, sizeof b, "%-40.40s%s", label.c_str(), tail.c_str());
    return std::string(b);
  };
  std::string a = "\rProcessing file 'A20480.BIN'...", b = "\rProcessing file 'B20481.BIN'...";
  EXPECT_NE(out.find(line(a, "0%") + line(a, "100%") + line(a, "OK  \n")), std::string::npos) << out;
  EXPECT_NE(out.find(line(b, "0%") + line(b, "99%") + line(b, "100%") + line(b, "OK  \n")), std::string::npos);
  std::string e = "\rProcessing file 'EMPTY.BIN'...";
  EXPECT_NE(out.find(line(e, "0%") + line(e, "OK  \n")), std::string::npos);
}

// A member larger than the runner's copy block still shows one progress
// line for every 20480-byte step, the last step short, and passes its CRC.
TEST_F(Package, ProgressOfAMemberOfManyCopyBlocks) {
  const uint32_t size = 3 * 1024000 + 20480 * 7 + 333;
  std::string data = patternBytes(size, 5);
  writeFile(dir / "KaLuRefr.exe", STAND_IN, 0755);
  writeFile(dir / "LARGE.BIN", data);
  std::string pkg = build({dir / "LARGE.BIN", dir / "KaLuRefr.exe"});
  std::string out;
  EXPECT_EQ(run(pkg, {}, &out), 0);
  std::string label = "\rProcessing file 'LARGE.BIN'...", expected;
  char b[100];
  for (uint64_t done = 0;; done = std::min<uint64_t>(done + 20480, size)) {
    snprintf(b, sizeof b, "%-40.40s%d%%", label.c_str(), (int)(done * 100 / size));
    expected += b;
    if (done == size) break;
  }
  snprintf(b, sizeof b, "%-40.40sOK  \n", label.c_str());
  expected += b;
  EXPECT_NE(out.find(expected), std::string::npos);
}

TEST_F(Package, DamagedHeadersMembersAndNames) {
  std::string out;
  std::string updater = STAND_IN;
  struct Case {
    const char *what;
    std::vector<Member> members;
    int rc;
    bool inconsistent;
  } cases[] = {
      {"a name with a folder part", {{"../EVIL.TXT", "evil", 'T'}, {"KaLuRefr.exe", updater, 'I'}}, 2, true},
      {"a name of \"..\"", {{"..", "evil", 'T'}, {"KaLuRefr.exe", updater, 'I'}}, 2, true},
      {"an empty name", {{"", "evil", 'T'}, {"KaLuRefr.exe", updater, 'I'}}, 2, true},
      {"a name without its terminator", {{"ABCDEFGHIJKLM", "x", 'T'}, {"KaLuRefr.exe", updater, 'I'}}, 2, true},
      {"a backslash", {{"A\\B", "x", 'T'}, {"KaLuRefr.exe", updater, 'I'}}, 2, true},
      {"a last member of type T", {{"KaLuRefr.exe", updater, 'T'}}, 2, false},
      // A header of another type where a member should be: damaged, as
      // mkpackage verify says, and nothing is started.
      {"another type", {{"KaLuRefr.exe", updater, 'T'}, {"NEVER.BIN", "x", 'X'}}, 2, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string pkg = dir / "hand.exe";
    writeFile(pkg, handMadePackage(c.members), 0755);
    EXPECT_EQ(run(pkg, {"/S"}, &out), c.rc);
    EXPECT_EQ(out.find(INCONSISTENT) != std::string::npos, c.inconsistent) << out;
    EXPECT_TRUE(tempContents().empty());
    struct stat st;
    EXPECT_NE(stat((dir / "EVIL.TXT").c_str(), &st), 0);
    EXPECT_NE(stat((temp + "/../EVIL.TXT").c_str(), &st), 0);
  }
  // A member whose data fails its CRC, and one that runs past the file.
  std::string p = handMadePackage({{"DATA.BIN", patternBytes(5000, 1), 'T'}, {"KaLuRefr.exe", updater, 'I'}});
  std::string bad = p;
  bad[readFile(runnerImage()).size() + 512 + 100] ^= 1;
  writeFile(dir / "bad.exe", bad, 0755);
  EXPECT_EQ(run(dir / "bad.exe", {}, &out), 2);
  EXPECT_NE(out.find("Bad CRC\n"), std::string::npos);
  EXPECT_TRUE(tempContents().empty());
  std::string image = readFile(runnerImage());
  std::string longer = handMadePackage({{"KaLuRefr.exe", updater, 'I'}});
  uint32_t big = 1000000;
  memcpy(&longer[image.size() + 24], &big, 4);
  uint32_t hcrc = crc32Of(longer.data() + image.size(), 32);
  memcpy(&longer[image.size() + 32], &hcrc, 4);
  writeFile(dir / "short.exe", longer, 0755);
  EXPECT_EQ(run(dir / "short.exe", {"/S"}, &out), 2);
  EXPECT_TRUE(tempContents().empty());
  // Said as what happened, not as the last unrelated system error.
  EXPECT_EQ(run(dir / "short.exe", {}, &out), 2);
  EXPECT_NE(out.find("\nMember 'KaLuRefr.exe' is cut short: the package ends inside its data.\n"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("No such file"), std::string::npos) << out;
}

// One byte flipped at a sample of offsets across the package (and in a part
// of the runner's image that the loader does not map), cut short, or grown:
// never a crash, always a documented code, never a file outside the work
// folder, and the work folder always removed.
TEST_F(Package, DamagedPackagesEndWithADocumentedCode) {
  std::string pkg = standInPackage("good.exe");
  std::string good = readFile(pkg);
  std::string image = readFile(runnerImage());
  size_t comment = commentSectionOffset();
  std::vector<size_t> offsets = {comment, comment + 5};
  for (size_t at = image.size(); at < good.size(); at += 997) offsets.push_back(at);
  for (size_t k = 0; k < 28; k++) offsets.push_back(good.size() - 28 + k);
  for (size_t k = 0; k < 40; k++) offsets.push_back(image.size() + k);
  std::vector<std::string> variants;
  for (size_t at : offsets) {
    std::string v = good;
    v[at] ^= 0x41;
    variants.push_back(v);
  }
  for (size_t cut : {1u, 27u, 29u, 600u, 31000u}) variants.push_back(good.substr(0, good.size() - cut));
  variants.push_back(good + "appended");
  std::string out;
  for (size_t i = 0; i < variants.size(); i++) {
    writeFile(dir / "damaged.exe", variants[i], 0755);
    int rc = run(dir / "damaged.exe", {"/S"}, &out);
    EXPECT_TRUE(rc == 0 || rc == 1 || rc == 2 || rc == 5) << i << " rc " << rc;
    EXPECT_TRUE(tempContents().empty()) << i;
  }
}

TEST_F(Package, APackageMadeWithoutTheBuilderRuns) {
  std::string pkg = dir / "hand.exe";
  writeFile(pkg, handMadePackage({{"DATA.BIN", patternBytes(50000, 3), 'T'}, {"KaLuRefr.exe", STAND_IN, 'I'}}), 0755);
  std::string out, log;
  EXPECT_EQ(runShell(binDir() + "/mkpackage verify --any-members '" + pkg + "'", &log), 0) << log;
  EXPECT_EQ(run(pkg, {"/S"}, &out, {{"KALU_TEST_EXIT", "3"}}), 3);
  EXPECT_EQ(runShell(binDir() + "/mkpackage verify --any-members '" + standInPackage() + "'", &log), 0) << log;
  std::string damaged = readFile(pkg);
  damaged[readFile(runnerImage()).size() + 512 + 1000] ^= 1;  // inside DATA.BIN
  writeFile(pkg, damaged);
  EXPECT_NE(runShell(binDir() + "/mkpackage verify --any-members '" + pkg + "'", &log), 0);
}

// The whole job as a user would do it: the package with the real updater,
// the library, the stand-in raw-sector DLL, the host's UnZip and a release.
TEST_F(Package, EndToEndOnADiskImage) {
  std::string img = standardDisk(dir);
  std::string rel = dir / "rel";
  runShell("mkdir -p '" + rel + "/DIAG' && printf '[FenoCraft]\\r\\nVersion=B.02.03\\r\\n' > '" + rel +
           "/kaluconf.ini' && head -c 30000 /dev/urandom > '" + rel + "/DIAG/TEST.EXE' && cd '" + rel +
           "' && zip -qr ../vFC_KaLu.zip .");
  runShell("cp \"$(command -v unzip)\" '" + dir / "unzip.exe" + "'");
  std::string pkg = build({dir / "unzip.exe", binDir() + "/KaLuRefr.exe", binDir() + "/QvKalu.dll",
                           binDir() + "/SKTRAW32.DLL", dir / "vFC_KaLu.zip"});
  EnvList env = {{"KALU_PHYSICALDRIVE0", img}, {"KALU_NAMESPACE", uniqueNamespace()}};
  std::string out;
  EXPECT_EQ(run(pkg, {"/S"}, &out, env), 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(mtoolsRead(img, UTIL_START, "::DIAG/TEST.EXE"), readFile(rel + "/DIAG/TEST.EXE"));
  EXPECT_EQ(mtoolsRead(img, UTIL_START, "::KALUCONF.INI"), readFile(rel + "/kaluconf.ini"));
  expectClean(img);
  EXPECT_TRUE(tempContents().empty());
  // Interactively it asks: N keeps the release, Y installs it again.
  std::string answers = dir / "answers";
  writeFile(answers, "\nN\n");
  std::string before = readFile(img);
  EXPECT_EQ(runChild({pkg}, {{"TEMP", temp}, env[0], env[1]}, &out, dir.path, answers), 6);
  EXPECT_TRUE(readFile(img) == before);
  writeFile(answers, "\nY\n");
  EXPECT_EQ(runChild({pkg}, {{"TEMP", temp}, env[0], env[1]}, &out, dir.path, answers), 0);
  EXPECT_NE(out.find("successfully installed"), std::string::npos);
  EXPECT_EQ(mtoolsRead(img, UTIL_START, "::DIAG/TEST.EXE"), readFile(rel + "/DIAG/TEST.EXE"));
  expectClean(img);
  EXPECT_TRUE(tempContents().empty());
}

// The library stored in another letter case is found as on the original
// platform, where names match without regard to case.
TEST_F(Package, TheLibraryIsFoundInAnyLetterCase) {
  std::string img = standardDisk(dir);
  std::string pkg = realPackage("QVKALU.DLL");
  std::string out;
  EXPECT_EQ(run(pkg, {"/S"}, &out, {{"KALU_PHYSICALDRIVE0", img}, {"KALU_NAMESPACE", uniqueNamespace()}}), 0) << out;
  EXPECT_EQ(out, "");
  EXPECT_EQ(mtoolsRead(img, UTIL_START, "::DIAG/TEST.EXE"), readFile(dir / "rel/DIAG/TEST.EXE"));
  EXPECT_TRUE(tempContents().empty());
}

// Ctrl-C typed at the introduction (it reaches the runner, the updater and
// the terminal's whole group), and an interruption sent to the runner alone
// at the overwrite question: the updater ends before any partition write,
// the work folder goes with everything in it, the terminal is back in line
// mode and the exit code is 130.
TEST_F(Package, AnInterruptedRunEndsInOrder) {
  std::string img = standardDisk(dir);
  std::string pkg = realPackage();
  EnvList env = {{"TEMP", temp}, {"TMPDIR", ""}, {"KALU_PHYSICALDRIVE0", img}, {"KALU_NAMESPACE", uniqueNamespace()}};
  std::string before = readFile(img);
  TerminalChild t = startOnTerminal({pkg}, env, dir.path);
  ASSERT_TRUE(waitForTerminalOutput(t, "Press any key to proceed or ESC to quit...")) << t.output;
  typeOnTerminal(t, "\x03");
  EXPECT_EQ(finishOnTerminal(t), 130) << t.output;
  EXPECT_TRUE(t.lineModeAtEnd);
  EXPECT_TRUE(tempContents().empty());
  EXPECT_TRUE(readFile(img) == before);
  std::string out;
  ASSERT_EQ(runChild({pkg, "/S"}, env, &out, dir.path, "/dev/null"), 0) << out;
  before = readFile(img);
  t = startOnTerminal({pkg}, env, dir.path);
  ASSERT_TRUE(waitForTerminalOutput(t, "Press any key to proceed or ESC to quit...")) << t.output;
  typeOnTerminal(t, "k");
  ASSERT_TRUE(waitForTerminalOutput(t, "Yes (Y) or No (N): ")) << t.output;
  kill(t.pid, SIGINT);
  EXPECT_EQ(finishOnTerminal(t), 130) << t.output;
  EXPECT_TRUE(t.lineModeAtEnd);
  EXPECT_TRUE(tempContents().empty());
  EXPECT_TRUE(readFile(img) == before);
}

// A TEMP whose path begins with /s (here under /srv): the work folder is a
// path, never the silent switch, and the interactive run installs.
TEST_F(Package, ATempThatBeginsWithSlashS) {
  char srv[] = "/srv/kalu-XXXXXX";
  runShell("mkdir -p /srv");
  if (!mkdtemp(srv)) GTEST_SKIP() << "no folder can be made under /srv";
  std::string img = standardDisk(dir);
  std::string pkg = realPackage(), out;
  writeFile(dir / "answers", "\n");
  EnvList env = {{"TEMP", srv}, {"TMPDIR", ""}, {"KALU_PHYSICALDRIVE0", img}, {"KALU_NAMESPACE", uniqueNamespace()}};
  EXPECT_EQ(runChild({pkg}, env, &out, dir.path, dir / "answers"), 0) << out;
  EXPECT_NE(out.find("successfully installed"), std::string::npos) << out;
  EXPECT_EQ(mtoolsRead(img, UTIL_START, "::DIAG/TEST.EXE"), readFile(dir / "rel/DIAG/TEST.EXE"));
  EXPECT_EQ(rmdir(srv), 0);  // empty again
}

// A package that ends inside a member header says so, not the last
// unrelated system error.
TEST_F(Package, APackageCutInsideAHeaderSaysSo) {
  std::string updater = STAND_IN, out;
  writeFile(dir / "lastT.exe", handMadePackage({{"KaLuRefr.exe", updater, 'T'}}), 0755);
  EXPECT_EQ(run(dir / "lastT.exe", {}, &out), 2);
  EXPECT_NE(out.find("The package is shorter than its trailer says: it ends inside a member header.\n"),
            std::string::npos)
      << out;
  for (const char *stale : {"No such file", "Success", "Inappropriate ioctl"})
    EXPECT_EQ(out.find(stale), std::string::npos) << out;
  EXPECT_TRUE(tempContents().empty());
}

// TEMP given relative to the folder the package was started from, and TEMP
// on a file system that starts no programs.
TEST_F(Package, TempThatCannotBeUsedAsGiven) {
  std::string pkg = standInPackage(), out;
  EXPECT_EQ(run(pkg, {"/S"}, &out, {{"TEMP", "temp"}}), 0) << out;
  std::string a = readFile(args);
  EXPECT_EQ(a.rfind(temp + "/s", 0), 0u) << a;
  EXPECT_TRUE(tempContents().empty());
  std::string nx = dir / "noexec";
  runShell("mkdir -p '" + nx + "'");
  if (mount("none", nx.c_str(), "tmpfs", MS_NOEXEC, "size=64m") != 0) GTEST_SKIP() << "no noexec mount possible";
  EXPECT_EQ(run(pkg, {}, &out, {{"TEMP", nx}}), 1);
  EXPECT_NE(out.find("Programs cannot be started from the TEMP folder " + nx +
                     ": its file system does not allow it.\nSet TEMP to another folder and start the update again.\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.substr(out.size() - 25), "\nPress any key to quit...");
  EXPECT_EQ(run(pkg, {"/S"}, &out, {{"TEMP", nx}}), 1);
  EXPECT_EQ(out, "");
  std::string left;
  runShell("ls -A '" + nx + "'", &left);
  EXPECT_EQ(left, "");
  umount(nx.c_str());
}

// The builder refuses every bad argument and every release archive that the
// updater could not install, with a message that names it, a non-zero exit
// code and no package written.
TEST_F(Package, TheBuilderRefusesBadInput) {
  writeFile(dir / "KaLuRefr.exe", STAND_IN, 0755);
  auto zipOf = [&](const std::string &name, const std::string &setUp, const std::string &zipOptions = "") {
    std::string rel = dir / ("z-" + name);
    runShell("rm -rf '" + rel + "' && mkdir -p '" + rel + "' && cd '" + rel + "' && " + setUp + " && zip -qr " +
             zipOptions + " '" + dir / name + "' .");
    return dir / name;
  };
  const std::string conf = "printf '[FenoCraft]\\r\\nVersion=B.02.03\\r\\n' > kaluconf.ini";
  std::string good = zipOf("good.zip", conf + " && mkdir DIAG && echo x > DIAG/A.TXT && echo y > README.TXT");
  std::string folder = zipOf("folder.zip", "mkdir REL && (cd REL && " + conf + ")");
  std::string noVersion = zipOf("noversion.zip", "printf '[Kaluconf]\\r\\ntimeout=1\\r\\n' > kaluconf.ini");
  std::string longName = zipOf("long.zip", conf + " && mkdir DIAG && echo x > DIAG/LONGNAME.TEXT");
  // Entries the updater refuses before writing, or where UnZip would ask.
  std::string link = zipOf("link.zip", conf + " && mkdir DIAG && ln -s ../kaluconf.ini DIAG/LINK.INI", "-y");
  std::string encrypted = zipOf("encrypted.zip", conf + " && echo x > SECRET.TXT", "-P pw");
  std::string twice = zipOf("twice.zip", conf + " && echo x > README.TXT && echo y > readme.txt");
  std::string fileAndFolder = zipOf("fileandfolder.zip", conf + " && mkdir DIAG && echo x > DIAG/A.TXT && echo y > diag");
  std::string ioFolder = zipOf("iofolder.zip", conf + " && mkdir IO.SYS && echo x > IO.SYS/A.TXT");
  std::string qvFolder = zipOf("qvfolder.zip", conf + " && mkdir qvstart.sys");
  std::string msdos = zipOf("msdos.zip", conf + " && echo x > MSDOS.SYS");
  std::string label = zipOf("label.zip", conf + " && mkdir KaluUtil");
  std::string labelFile = zipOf("labelfile.zip", conf + " && echo x > KALUUTIL");
  std::string configCopy = zipOf("txt.zip", conf + " && echo x > kaluconf.txt");
  std::string wide = zipOf("wide.zip", conf + " && for i in $(seq 1 219); do echo $i > F$i.TXT; done");
  writeFile(dir / "notzip.zip", "not a zip");
  std::string base = binDir() + "/mkpackage build --any-members -o '" + dir / "out.exe" + "' --runner '" + runnerImage() + "' ";
  std::string upd = "'" + dir / "KaLuRefr.exe" + "'";
  struct Case {
    std::string args, said;
  } cases[] = {
      {"--required-mb abc " + upd, "--required-mb takes a whole number from 0 to 4294967295, not 'abc'"},
      {"--required-mb -5 " + upd, "not '-5'"},
      {"--required-mb 4294967296 " + upd, "not '4294967296'"},
      {"--partition-entries 1x " + upd, "--partition-entries takes a whole number"},
      {"--bogus " + upd, "unknown option '--bogus'"},
      {upd + "=VERYLONGNAME", "member name 'VERYLONGNAME' is no 8.3 name"},
      {upd + "=ABC.DEFG", "member name 'ABC.DEFG' is no 8.3 name"},
      {upd + "=A.B.C", "member name 'A.B.C' is no 8.3 name"},
      {"'" + dir / "missing.bin" + "' " + upd, "cannot read " + dir / "missing.bin" + ": No such file or directory"},
      {upd + " '" + folder + "'=vFC_KaLu.zip", "has no kaluconf.ini at its top"},
      {upd + " '" + noVersion + "'=vFC_KaLu.zip", "has a kaluconf.ini without [FenoCraft] Version"},
      {upd + " '" + longName + "'=vFC_KaLu.zip", "holds 'DIAG/LONGNAME.TEXT', which is no 8.3 name"},
      {upd + " '" + dir / "notzip.zip" + "'=vFC_KaLu.zip", "is no ZIP archive"},
      {"--partition-entries 7 " + upd + " '" + good + "'=vFC_KaLu.zip", "has 3 entries at its top, more than a root of 7"},
      {upd + " '" + link + "'=vFC_KaLu.zip", "holds 'DIAG/LINK.INI', a link, which the updater never follows"},
      {upd + " '" + encrypted + "'=vFC_KaLu.zip", "holds 'SECRET.TXT' encrypted"},
      {upd + " '" + twice + "'=vFC_KaLu.zip", "twice (names match in any letter case)"},
      {upd + " '" + fileAndFolder + "'=vFC_KaLu.zip", "' twice (names match in any letter case)"},
      {upd + " '" + ioFolder + "'=vFC_KaLu.zip", "holds 'IO.SYS' at its top, the name of a boot file"},
      {upd + " '" + qvFolder + "'=vFC_KaLu.zip", "holds 'qvstart.sys' at its top, the name of a boot file"},
      {upd + " '" + msdos + "'=vFC_KaLu.zip", "holds 'MSDOS.SYS' at its top, the name of a boot file"},
      {upd + " '" + label + "'=vFC_KaLu.zip", "holds 'KaluUtil' at its top, the name of the partition's label"},
      {upd + " '" + labelFile + "'=vFC_KaLu.zip", "holds 'KALUUTIL' at its top, the name of the partition's label"},
      {upd + " '" + configCopy + "'=vFC_KaLu.zip", "holds 'KALUCONF.TXT' at its top"},
      // Without --partition-entries: the smallest root the usual images make.
      {upd + " '" + wide + "'=vFC_KaLu.zip", "has 220 entries at its top, more than a root of 224 entries"},
      {"--required-mb 0 " + upd, "--required-mb 0 is too little: a run takes 1 MB in TEMP"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    unlink((dir / "out.exe").c_str());
    std::string log;
    EXPECT_NE(runShell(base + c.args, &log), 0);
    EXPECT_NE(log.find(c.said), std::string::npos) << log;
    EXPECT_NE(access((dir / "out.exe").c_str(), F_OK), 0);
  }
  std::string log;
  EXPECT_EQ(runShell(base + "--partition-entries 8 " + upd + " '" + good + "'=vFC_KaLu.zip", &log), 0) << log;
  // One top-level entry fewer fits the default root, and the builder says
  // which root it assumed.
  runShell("cd '" + dir / "z-wide.zip" + "' && rm F219.TXT && rm -f '" + wide + "' && zip -qr '" + wide + "' .");
  EXPECT_EQ(runShell(base + upd + " '" + wide + "'=vFC_KaLu.zip", &log), 0) << log;
  EXPECT_NE(log.find("checked against a root of 224 entries"), std::string::npos) << log;
}

// The room a run takes in TEMP comes from the package's own sizes: the
// builder writes it into the trailer, and refuses a smaller --required-mb.
TEST_F(Package, TheBuilderWorksOutTheRoomARunTakes) {
  writeFile(dir / "KaLuRefr.exe", STAND_IN, 0755);
  std::string rel = dir / "rel";
  // 3 MiB of zeros expand from an archive of a few kilobytes.
  runShell("mkdir -p '" + rel + "' && cd '" + rel + "' && printf '[FenoCraft]\\r\\nVersion=B.02.03\\r\\n' > kaluconf.ini"
           " && head -c 3145728 /dev/zero > ZEROS.DAT && zip -qr ../vFC_KaLu.zip .");
  std::string base = binDir() + "/mkpackage build --any-members -o '" + dir / "out.exe" + "' --runner '" + runnerImage() +
                     "' '" + dir / "KaLuRefr.exe" + "' '" + dir / "vFC_KaLu.zip" + "'";
  std::string log;
  ASSERT_EQ(runShell(base, &log), 0) << log;
  ASSERT_EQ(runShell(binDir() + "/mkpackage list --any-members '" + dir / "out.exe" + "'", &log), 0) << log;
  EXPECT_NE(log.find("requires 4 MB free in TEMP"), std::string::npos) << log;
  EXPECT_NE(runShell(base + " --required-mb 3", &log), 0);
  EXPECT_NE(log.find("--required-mb 3 is too little: a run takes 4 MB in TEMP"), std::string::npos) << log;
  ASSERT_EQ(runShell(base + " --required-mb 9", &log), 0) << log;
  ASSERT_EQ(runShell(binDir() + "/mkpackage list --any-members '" + dir / "out.exe" + "'", &log), 0) << log;
  EXPECT_NE(log.find("requires 9 MB free in TEMP"), std::string::npos) << log;
}

// Help for build, the reason of a refused verify, "sound" for a sound
// package, and outputs that are made new: never over one of the inputs,
// never through a link that stands at the output's name.
TEST_F(Package, TheBuilderAnswersAndWritesOnlyNewFiles) {
  std::string pkg = standInPackage(), log;
  EXPECT_EQ(runShell(binDir() + "/mkpackage build --help", &log), 0);
  EXPECT_EQ(log.rfind("usage: mkpackage build -o PACKAGE", 0), 0u) << log;
  EXPECT_EQ(runShell(binDir() + "/mkpackage verify --any-members '" + pkg + "'", &log), 0) << log;
  EXPECT_EQ(log, pkg + ": sound\n");
  EXPECT_EQ(runShell(binDir() + "/mkpackage verify --any-members '" + pkg + "' --sig '" + pkg + ".sig'", &log), 2);
  EXPECT_EQ(log, "mkpackage: verify --sig FILE needs --pubkey PUBLIC.pem, the key the signature is checked with\n");
  // -o naming an input: the runner or a member, under any spelling of its path.
  runShell("cp '" + runnerImage() + "' '" + dir / "runner.exe" + "'");
  std::string runnerBefore = readFile(dir / "runner.exe"), dataBefore = readFile(dir / "DATA.BIN");
  struct Input {
    std::string out, runner;
  } inputs[] = {{dir / "runner.exe", dir / "runner.exe"}, {dir.path + "/./DATA.BIN", dir / "runner.exe"}};
  for (const Input &in : inputs) {
    SCOPED_TRACE(in.out);
    EXPECT_EQ(runShell(binDir() + "/mkpackage build --any-members -o '" + in.out + "' --runner '" + in.runner + "' '" +
                           dir / "DATA.BIN" + "' '" + dir / "KaLuRefr.exe" + "'", &log), 2);
    EXPECT_NE(log.find("names one of the inputs"), std::string::npos) << log;
    EXPECT_TRUE(readFile(dir / "runner.exe") == runnerBefore);
    EXPECT_TRUE(readFile(dir / "DATA.BIN") == dataBefore);
  }
  // A link at the output's name (to a file, and leading nowhere) is
  // replaced; what it leads to is never written or made.
  writeFile(dir / "victim", "keep", 0600);
  runShell("openssl genpkey -algorithm ed25519 -out '" + dir / "ed.pem" + "'");
  struct Output {
    std::string command, path;
  } outputs[] = {
      {binDir() + "/mkpackage build --any-members -o '" + dir / "linked.exe" + "' --runner '" + runnerImage() + "' '" +
           dir / "KaLuRefr.exe" + "'", dir / "linked.exe"},
      {binDir() + "/mkpackage sign '" + pkg + "' --key '" + dir / "ed.pem" + "' --sig '" + dir / "linked.sig" + "'",
       dir / "linked.sig"},
  };
  for (const Output &o : outputs)
    for (const std::string &target : {dir / "victim", dir / "nowhere"}) {
      SCOPED_TRACE(o.path + " -> " + target);
      runShell("rm -f '" + o.path + "' && ln -s '" + target + "' '" + o.path + "'");
      EXPECT_EQ(runShell(o.command, &log), 0) << log;
      struct stat st;
      ASSERT_EQ(lstat(o.path.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(readFile(dir / "victim"), "keep");
      EXPECT_NE(access((dir / "nowhere").c_str(), F_OK), 0);
    }
  struct stat st;
  ASSERT_EQ(stat((dir / "linked.exe").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // Nothing of the writing is left beside the outputs.
  std::string left;
  runShell("ls -a '" + dir.path + "' | grep mkpackage", &left);
  EXPECT_EQ(left, "");
}

// A package without one of the members the updater opens by name can never
// install: build refuses it (exit 2, naming what is missing, writing
// nothing), and verify says so of one made otherwise. Any letter case does.
TEST_F(Package, BuildAndVerifyWantTheMembersTheUpdaterOpens) {
  std::string full = realPackage();  // makes unzip.exe and vFC_KaLu.zip
  std::string unzip = dir / "unzip.exe", upd = binDir() + "/KaLuRefr.exe", lib = binDir() + "/QvKalu.dll",
              raw = binDir() + "/SKTRAW32.DLL", zip = dir / "vFC_KaLu.zip";
  std::string base = binDir() + "/mkpackage build -o '" + dir / "out.exe" + "' --runner '" + runnerImage() + "' ";
  struct Case {
    std::vector<std::string> members;
    int code;
    std::string said;
  } cases[] = {
      {{unzip, upd, lib, raw, zip + "=RELEASE.ZIP"}, 2, "no member named vFC_KaLu.zip"},
      {{unzip, upd, raw, zip}, 2, "no member named QvKalu.dll"},
      {{upd, lib, zip}, 2, "no member named unzip.exe"},
      {{unzip, lib, zip}, 2, "no member named KaLuRefr.exe"},
      {{raw, zip}, 2, "no member named QvKalu.dll, unzip.exe, KaLuRefr.exe"},
      {{unzip + "=UNZIP.EXE", upd + "=kalurefr.exe", lib + "=QVKALU.DLL", zip + "=VFC_KALU.ZIP"}, 0, ""},
  };
  for (const Case &c : cases) {
    std::string cmd = base, log;
    for (const std::string &m : c.members) cmd += " '" + m + "'";
    SCOPED_TRACE(cmd);
    unlink((dir / "out.exe").c_str());
    EXPECT_EQ(runShell(cmd, &log), c.code) << log;
    if (c.code) {
      EXPECT_EQ(log, "mkpackage: the package would never install: " + c.said +
                         " (the updater opens each by that name)\n");
      EXPECT_NE(access((dir / "out.exe").c_str(), F_OK), 0);
    }
  }
  std::string log;
  EXPECT_EQ(runShell(binDir() + "/mkpackage verify '" + full + "'", &log), 0) << log;
  std::string partial = dir / "partial.exe";
  writeFile(partial, handMadePackage({{"KaLuRefr.exe", STAND_IN, 'T'}, {"vFC_KaLu.zip", readFile(zip), 'I'}}));
  EXPECT_EQ(runShell(binDir() + "/mkpackage verify '" + partial + "'", &log), 1);
  EXPECT_EQ(log, partial + ": would never install: no member named QvKalu.dll, unzip.exe (the updater opens each by "
                           "that name)\n");
  EXPECT_EQ(runShell(binDir() + "/mkpackage build -o x.exe '" + upd + "'", &log), 2);
  EXPECT_EQ(log, "mkpackage: build needs --runner RUNNER (mkpackage build --help tells more)\n");
}

// verify names the part that fails; list refuses a package whose trailer is
// damaged instead of printing what it cannot locate.
TEST_F(Package, VerifyAndListNameTheDamagedPart) {
  std::string pkg = standInPackage();
  std::string good = readFile(pkg), image = readFile(runnerImage());
  struct Case {
    size_t at;
    std::string part;
  } cases[] = {
      {good.size() - 10, "damaged: trailer (magic or CRC)"},
      {commentSectionOffset() + 3, "damaged: runner CRC"},
      {image.size() + 12, "damaged: member 1 header"},
      {image.size() + 512 + 100, "damaged: member 1 (DATA.BIN) CRC"},
      {image.size() + 512 + 30000 + 512 + 5, "damaged: member 2 (KaLuRefr.exe) CRC"},
  };
  std::string mk = binDir() + "/mkpackage ", log;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.part);
    std::string damaged = good;
    damaged[c.at] ^= 0x20;
    writeFile(dir / "damaged.exe", damaged);
    EXPECT_EQ(runShell(mk + "verify --any-members '" + dir / "damaged.exe" + "'", &log), 1);
    EXPECT_EQ(log, dir / "damaged.exe" + ": " + c.part + "\n");
  }
  std::string cut = good.substr(0, good.size() - 1);
  writeFile(dir / "damaged.exe", cut);
  EXPECT_EQ(runShell(mk + "list '" + dir / "damaged.exe" + "'", &log), 1);
  EXPECT_EQ(log, dir / "damaged.exe" + ": damaged: trailer (magic or CRC)\n");
  EXPECT_EQ(runShell(mk + "verify '" + dir / "missing.exe" + "'", &log), 1);
  EXPECT_EQ(log, "mkpackage: cannot read " + dir / "missing.exe" + ": No such file or directory\n");
  EXPECT_EQ(runShell(mk + "list --any-members '" + pkg + "'", &log), 0);
  EXPECT_NE(log.find("T DATA.BIN          30000 bytes"), std::string::npos) << log;
}

// ---- The work folder: TEMP of any spelling, nobody else's hand in the run ----

// Each argument reaches the updater whole, whatever TEMP's path holds
// (blanks, a tab, quotes, backslashes), and a real package installs from a
// TEMP with blanks; TMPDIR and TMP, with blanks too, are not used.
TEST_F(Package, ATempOfAnySpellingReachesTheUpdaterWhole) {
  writeFile(dir / "KaLuRefr.exe", "#!/bin/sh\nfor a; do printf '[%s]' \"$a\"; done > \"$KALU_TEST_ARGS\"\n", 0755);
  std::string pkg = build({dir / "KaLuRefr.exe"}, "ARGS.exe"), out;
  for (std::string name : {"my temp", "tab\there", "say \"hi\"", "back\\slash \\\"q", "\\\\"}) {
    SCOPED_TRACE(name);
    std::string t = dir / name;
    ASSERT_EQ(mkdir(t.c_str(), 0755), 0);
    EXPECT_EQ(run(pkg, {"/S"}, &out, {{"TEMP", t}}), 0) << out;
    std::string a = readFile(args), tail = "][-MkfwLhfsj_Prawv]";
    EXPECT_EQ(a.rfind("[/S][" + t + "/s", 0), 0u) << a;
    ASSERT_GE(a.size(), tail.size());
    EXPECT_EQ(a.substr(a.size() - tail.size()), tail) << a;
    EXPECT_EQ(std::count(a.begin(), a.end(), '['), 3) << a;
    EXPECT_EQ(rmdir(t.c_str()), 0);  // the work folder is gone
  }
  std::string img = standardDisk(dir);
  std::string real = realPackage(), blanks = dir / "temp with blanks", other = dir / "tmp dir";
  runShell("mkdir -p '" + blanks + "' '" + other + "'");
  EnvList env = {{"TEMP", blanks}, {"TMPDIR", other}, {"TMP", other}, {"KALU_PHYSICALDRIVE0", img},
                 {"KALU_NAMESPACE", uniqueNamespace()}};
  EXPECT_EQ(run(real, {"/S"}, &out, env), 0) << out;
  EXPECT_EQ(out, "");
  EXPECT_TRUE(mtoolsRead(img, UTIL_START, "::DIAG/TEST.EXE") == readFile(dir / "rel/DIAG/TEST.EXE"));
  expectClean(img);
  EXPECT_EQ(rmdir(blanks.c_str()), 0);
  EXPECT_EQ(rmdir(other.c_str()), 0);
}

namespace {

// Runs a shell script as another, unprivileged user when this test runs as
// root (nobody, through setpriv), else as this user; its exit status.
int asOtherUser(const TempDir &dir, const std::string &script, std::string *out = nullptr) {
  std::string file = dir / "other.sh";
  writeFile(file, script, 0755);
  if (geteuid() != 0) return runShell("sh '" + file + "'", out);
  return runShell("setpriv --reuid=65534 --regid=65534 --clear-groups sh '" + file + "'", out);
}

// The single entry of `folder` (empty while there is none), waited for.
std::string soleEntry(const std::string &folder, int timeoutMs = 20000) {
  for (int waited = 0; waited < timeoutMs; waited += 10) {
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename());
    if (names.size() == 1) return names[0];
    usleep(10000);
  }
  return "";
}

}  // namespace

// Between extraction and the updater's start, someone who can write TEMP
// (only this user can, as a TEMP that others may move things in is
// refused) moves the work folder away and puts a link to a folder of
// another user's, or a folder with that user's files, in its place: the
// run starts only what it extracted (the real updater then
// refuses the folder that is no longer its own, 1; the stand-in updater
// runs, 0), the other user's programs never run, and nothing outside the
// work folder is removed. The work folder and its members are the run's
// alone (0700, members open to nobody else).
TEST_F(Package, AWorkFolderSwappedBeforeTheStartRunsNothingElse) {
  std::string img = standardDisk(dir);
  std::string real = realPackage(), standIn = standInPackage("STANDIN.exe");
  std::string theirs = dir / "theirs", victim = dir / "victim", marker = dir / "marker", gate = dir / "gate";
  const std::string THEIRS = "#!/bin/sh\necho ran > '" + marker + "'\n";
  runShell("mkdir -p '" + theirs + "' '" + victim + "/sub' && echo keep > '" + victim + "/KEEP.TXT' && echo keep > '" +
           victim + "/sub/KEEP2.TXT' && echo own > '" + theirs + "/OWN.TXT' && ln -s '" + victim + "' '" + theirs +
           "/expanded' && ln -s '" + victim + "' '" + theirs + "/Expanded'");
  writeFile(theirs + "/KaLuRefr.exe", THEIRS, 0755);
  writeFile(theirs + "/unzip.exe", THEIRS, 0755);
  struct Case {
    const char *what;
    std::string package;
    std::string swap;  // run in TEMP with $W the work folder's name
    int rc;
    size_t members;
  } cases[] = {
      {"a link, real updater", real, "mv \"$W\" \"$W.moved\" && ln -s '" + theirs + "' \"$W\"", 1, 5},
      {"a folder, real updater", real, "mv \"$W\" \"$W.moved\" && mkdir \"$W\" && cp -a '" + theirs + "'/. \"$W\"", 1, 5},
      {"a link, stand-in updater", standIn, "mv \"$W\" \"$W.moved\" && ln -s '" + theirs + "' \"$W\"", 0, 2},
  };
  if (geteuid() != 0) printf("[   NOTE   ] not root: that another user cannot list the work folder is not checked\n");
  std::string before = readFile(img);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    runShell("rm -rf '" + temp + "'/* '" + gate + "' '" + args + "' '" + marker + "'");
    EnvList env = {{"TEMP", temp},           {"TMPDIR", ""}, {"KALU_TEST_ARGS", args}, {"KALU_TEST_START_GATE", gate},
                   {"KALU_PHYSICALDRIVE0", img}, {"KALU_NAMESPACE", uniqueNamespace()}};
    Child child = startChild({c.package, "/S"}, env, dir.path, "/dev/null");
    std::string work = soleEntry(temp);
    ASSERT_NE(work, "");
    struct stat st;
    ASSERT_EQ(stat((temp + "/" + work).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::vector<std::string> members;
    for (int waited = 0; members.size() < c.members && waited < 2000; waited++, usleep(10000)) {
      members.clear();
      for (const auto &e : std::filesystem::directory_iterator(temp + "/" + work)) members.push_back(e.path());
    }
    ASSERT_EQ(members.size(), c.members);
    for (const std::string &m : members) {
      ASSERT_EQ(lstat(m.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode) && (st.st_mode & 077) == 0) << m << " " << std::oct << st.st_mode;
    }
    if (geteuid() == 0) {
      std::string listing;
      EXPECT_NE(asOtherUser(dir, "ls '" + temp + "/" + work + "'", &listing), 0) << listing;
    }
    std::string swap = "cd '" + temp + "' && W='" + work + "' && " + c.swap;
    EXPECT_EQ(runShell(swap), 0);
    writeFile(gate, "");
    EXPECT_EQ(finishChild(child), c.rc) << child.output;
    EXPECT_FALSE(std::filesystem::exists(marker)) << "their program ran";
    EXPECT_TRUE(readFile(img) == before);
    for (const char *kept : {"victim/KEEP.TXT", "victim/sub/KEEP2.TXT", "theirs/OWN.TXT", "theirs/KaLuRefr.exe"})
      EXPECT_TRUE(std::filesystem::exists(dir / kept)) << kept;
    // What the run made is gone from the folder it made, wherever its name went.
    std::vector<std::string> left;
    for (const auto &e : std::filesystem::directory_iterator(temp + "/" + work + ".moved")) left.push_back(e.path());
    EXPECT_TRUE(left.empty()) << left[0];
    if (c.rc == 0) {
      EXPECT_NE(readFile(args).find("|/S " + temp + "/" + work + " -MkfwLhfsj_Prawv"), std::string::npos);
    }
  }
}

// The updater leaves links (out of the folder, to a file elsewhere), a
// read-only file and a tree behind, and ends normally, is killed by a
// signal, or the run is interrupted: the runner removes the whole work
// folder and nothing a link leads to.
TEST_F(Package, TheCleanUpRemovesTheWholeWorkFolderAndFollowsNoLink) {
  std::string victim = dir / "victim";
  runShell("mkdir -p '" + victim + "/sub' && echo keep > '" + victim + "/KEEP.TXT' && echo keep > '" + victim +
           "/sub/KEEP2.TXT'");
  std::string leaves = "#!/bin/sh\nmkdir -p expanded/DIAG && echo x > expanded/DIAG/F && chmod 0444 expanded/DIAG/F "
                       "expanded/DIAG && ln -s '" + victim + "' out && ln -s '" + victim + "' expanded/lnk && ln -s '" +
                       victim + "/KEEP.TXT' file.lnk\n";
  struct Case {
    const char *what, *end;
    int rc;
  } cases[] = {{"ends normally", "exit 0\n", 0},
               {"killed", "kill -9 $$\n", 128 + 9},
               {"interrupted", "kill -TERM $PPID; sleep 5\n", 128 + 15}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(dir / "KaLuRefr.exe", leaves + c.end, 0755);
    std::string pkg = build({dir / "KaLuRefr.exe"}, "LEAVES.exe"), out;
    EXPECT_EQ(run(pkg, {"/S"}, &out), c.rc) << out;
    EXPECT_TRUE(tempContents().empty());
    EXPECT_EQ(readFile(victim + "/KEEP.TXT"), "keep\n");
    EXPECT_EQ(readFile(victim + "/sub/KEEP2.TXT"), "keep\n");
  }
}

namespace {

// A folder on a tmpfs of `bytes`, unmounted when the scope ends; empty when
// this machine lets the test mount none (not root, or no mount rights), and
// the test is then skipped: a TEMP that fills up cannot be had otherwise
// without filling a shared file system.
struct SmallFileSystem {
  std::string path;
  SmallFileSystem(const std::string &at, uint64_t bytes) {
    runShell("mkdir -p '" + at + "'");
    if (mount("none", at.c_str(), "tmpfs", 0, ("size=" + std::to_string(bytes)).c_str()) == 0) path = at;
  }
  ~SmallFileSystem() {
    if (!path.empty()) umount2(path.c_str(), MNT_DETACH);
  }
  std::vector<std::string> contents() const {
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(path)) names.push_back(e.path().filename());
    return names;
  }
};

// Whether a program on a terminal ends within a minute with nobody typing
// (it is killed otherwise, so that a waiting program fails the test rather
// than hanging it).
bool endsUnattended(TerminalChild &t) {
  for (int step = 0; step < 600; step++) {
    std::ifstream stat("/proc/" + std::to_string(t.pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    size_t paren = line.rfind(')');
    if (paren == std::string::npos || paren + 2 >= line.size() || line[paren + 2] == 'Z') return true;
    waitForTerminalOutput(t, "");
    usleep(100000);
  }
  kill(t.pid, SIGKILL);
  return false;
}

}  // namespace

// The room a run takes in TEMP comes from the package itself (its members
// and the archive's expanded sizes), whatever its trailer asks for: a TEMP
// that cannot take the expanded release ends the run with 5 before anything
// is unpacked, silent or not, and with enough room the same package
// installs. TEMP is a small tmpfs made here.
TEST_F(Package, TempRoomForTheExpandedReleaseIsCheckedBeforeUnpacking) {
  std::string img = standardDisk(dir), rel = dir / "big";
  runShell("mkdir -p '" + rel + "' && cd '" + rel + "' && printf '[FenoCraft]\\r\\nVersion=B.02.03\\r\\n' > kaluconf.ini"
           " && head -c 6291456 /dev/zero > ZEROS.DAT && zip -qr ../big.zip . && cp \"$(command -v unzip)\" ../unzip.exe");
  std::vector<Member> members;
  uint64_t memberBytes = 0;
  for (const std::string &m : {dir / "unzip.exe", binDir() + "/KaLuRefr.exe", binDir() + "/QvKalu.dll",
                               binDir() + "/SKTRAW32.DLL", dir / "big.zip"}) {
    std::string name = m.substr(m.find_last_of('/') + 1);
    members.push_back({name == "big.zip" ? "vFC_KaLu.zip" : name, readFile(m), name == "big.zip" ? 'I' : 'T'});
    memberBytes += members.back().data.size() + 4096;
  }
  // The trailer asks for 1 MB, as a package built with too small a figure.
  writeFile(dir / "REFR0203.exe", handMadePackage(members, 1), 0755);
  EnvList env = {{"KALU_PHYSICALDRIVE0", img}, {"KALU_NAMESPACE", uniqueNamespace()}};
  std::string before = readFile(img), out;
  {
    SmallFileSystem small(dir / "small", memberBytes + 3 * 1024 * 1024);
    if (small.path.empty()) GTEST_SKIP() << "no tmpfs can be mounted here";
    env.push_back({"TEMP", small.path});
    for (bool silent : {true, false}) {
      SCOPED_TRACE(silent ? "silent" : "interactive");
      EXPECT_EQ(run(dir / "REFR0203.exe", silent ? std::vector<std::string>{"/S"} : std::vector<std::string>{}, &out, env),
                5);
      if (silent) EXPECT_EQ(out, "");
      else EXPECT_NE(out.find("There is not enough space in the hard drive to proceed with the update."), std::string::npos) << out;
      EXPECT_TRUE(small.contents().empty());
      EXPECT_TRUE(readFile(img) == before);
    }
    env.pop_back();
  }
  SmallFileSystem roomy(dir / "roomy", memberBytes + 9 * 1024 * 1024);
  env.push_back({"TEMP", roomy.path});
  EXPECT_EQ(run(dir / "REFR0203.exe", {"/S"}, &out, env), 0) << out;
  EXPECT_TRUE(mtoolsRead(img, UTIL_START, "::ZEROS.DAT") == std::string(6291456, '\0'));
  EXPECT_TRUE(roomy.contents().empty());
}

// A silent run on a terminal never stops at UnZip's questions: an encrypted
// entry (UnZip asks for a password on the terminal itself) ends the run
// with 4 and nothing written; an entry stored twice is taken without asking.
// Both packages are made without the builder, which refuses such archives.
TEST_F(Package, ASilentRunOnATerminalNeverWaitsForUnzip) {
  std::string img = standardDisk(dir);
  runShell("cp \"$(command -v unzip)\" '" + dir / "unzip.exe" + "'");
  auto packageOf = [&](const std::string &name, const std::string &zipCommands) {
    std::string rel = dir / ("rel-" + name);
    runShell("mkdir -p '" + rel + "' && cd '" + rel + "' && printf '[FenoCraft]\\r\\nVersion=B.02.03\\r\\n' > kaluconf.ini"
             " && echo first > A.TXT && echo second > B.TXT && " + zipCommands);
    std::vector<Member> members;
    for (const std::string &m : {dir / "unzip.exe", binDir() + "/KaLuRefr.exe", binDir() + "/QvKalu.dll", binDir() + "/SKTRAW32.DLL"})
      members.push_back({m.substr(m.find_last_of('/') + 1), readFile(m), 'T'});
    members.push_back({"vFC_KaLu.zip", readFile(rel + "/r.zip"), 'I'});
    writeFile(dir / name, handMadePackage(members, 1), 0755);
    return dir / name;
  };
  struct Case {
    std::string package;
    int rc;
  } cases[] = {
      {packageOf("ENC.exe", "zip -q -P secret r.zip kaluconf.ini A.TXT"), 4},
      {packageOf("TWICE.exe", "zip -q r.zip kaluconf.ini A.TXT B.TXT && printf '@ B.TXT\\n@=A.TXT\\n' | zipnote -w r.zip"), 0},
  };
  EnvList env = {{"TEMP", temp}, {"TMPDIR", ""}, {"KALU_PHYSICALDRIVE0", img}, {"KALU_NAMESPACE", uniqueNamespace()}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.package);
    std::string before = readFile(img);
    TerminalChild t = startOnTerminal({c.package, "/S"}, env, dir.path);
    EXPECT_TRUE(endsUnattended(t)) << t.output;
    EXPECT_EQ(finishOnTerminal(t), c.rc) << t.output;
    EXPECT_EQ(t.output, "");
    if (c.rc) {
      EXPECT_TRUE(readFile(img) == before);
    }
    EXPECT_TRUE(tempContents().empty());
  }
}

// Help asked for in the ways people ask never runs an update, and an ended
// standard input answers the introduction as ESC: nothing written, exit 6.
// An unknown switch is still ignored.
TEST_F(Package, HelpInAnySpellingAndAnEndedInputNeverUpdate) {
  std::string img = standardDisk(dir);
  std::string pkg = realPackage();
  EnvList env = {{"KALU_PHYSICALDRIVE0", img}, {"KALU_NAMESPACE", uniqueNamespace()}};
  std::string before = readFile(img), out;
  for (const char *help : {"/H", "-h", "--help", "-?", "/?"}) {
    SCOPED_TRACE(help);
    EXPECT_EQ(run(pkg, {help}, &out, env), 0);
    EXPECT_NE(out.find("REFRxxxx.EXE [/S | /H]"), std::string::npos) << out;
    EXPECT_TRUE(tempContents().empty());
  }
  for (const std::vector<std::string> &given : {std::vector<std::string>{}, {"/X"}, {"word"}}) {
    EXPECT_EQ(run(pkg, given, &out, env), 6) << out;
    EXPECT_NE(out.find("Press any key to proceed or ESC to quit..."), std::string::npos);
    EXPECT_EQ(out.find("Yes (Y) or No (N)"), std::string::npos);
    EXPECT_TRUE(tempContents().empty());
  }
  EXPECT_TRUE(readFile(img) == before);
}

// TEMP where another user may move or replace what the run makes (a
// folder of theirs, one that others may write and that is not sticky, or
// one inside such a folder) is refused before anything is made in it: the
// updater and its libraries would run from there. A sticky shared TEMP, and
// a TEMP reached through another user's link to a folder of this user's,
// are used (the latter in its own spelling).
TEST_F(Package, ATempOthersMayMoveThingsInIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "skipped: needs root to act as a second user";
  std::string pkg = standInPackage(), out;
  std::string theirs = dir / "theirs", open = dir / "open", sticky = dir / "sticky", mine = dir / "mine";
  ASSERT_EQ(runShell("mkdir -m 0755 '" + theirs + "' '" + mine + "' && mkdir -m 0777 '" + open + "' && mkdir -m 1777 '" +
                     sticky + "' && chmod 0777 '" + open + "' && chmod 1777 '" + sticky + "' && chown 65534:65534 '" +
                     theirs + "' && mkdir -m 0755 '" + open + "/inner' && setpriv --reuid=65534 --regid=65534 "
                     "--clear-groups ln -s '" + mine + "' '" + sticky + "/link'"),
            0);
  struct Case {
    std::string temp, why;  // why empty: used
  } cases[] = {
      {theirs, theirs + " belongs to another user, who may move what this run makes in it"},
      {open, "other users may write " + open + ", which is not sticky: they may move what this run makes in it"},
      {open + "/inner", "other users may write " + open + ", which is not sticky: they may move what this run makes in it"},
      {sticky, ""},
      {sticky + "/link", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.temp);
    runShell("rm -f '" + args + "'");
    int rc = run(pkg, {}, &out, {{"TEMP", c.temp}});
    if (c.why.empty()) {
      EXPECT_EQ(rc, 0) << out;
      std::string a = readFile(args), real = c.temp == sticky ? sticky : mine;
      EXPECT_NE(a.find("|" + real + "/s"), std::string::npos) << a;
      continue;
    }
    EXPECT_EQ(rc, 1);
    EXPECT_NE(out.find("The TEMP folder " + c.temp + " cannot be used for the update: " + c.why +
                       ".\nSet TEMP to a folder of your own and start the update again.\n"),
              std::string::npos)
        << out;
    std::string left;
    runShell("ls -A '" + c.temp + "'", &left);
    EXPECT_EQ(left, c.temp == open ? "inner\n" : "");
    EXPECT_EQ(run(pkg, {"/S"}, &out, {{"TEMP", c.temp}}), 1);
    EXPECT_EQ(out, "");
  }
}

// In a shared sticky TEMP another user takes, in advance, every name a
// run could foresee from its process number: the run's work folder has a
// name no one can foresee, and the run goes through.
TEST_F(Package, WorkFolderNamesTakenInAdvanceChangeNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "skipped: needs root to act as a second user";
  std::string pkg = standInPackage(), shared = dir / "shared", log = dir / "run.log";
  // On a file system of its own, which goes at once with the names in it.
  ASSERT_EQ(runShell("mkdir '" + shared + "'"), 0);
  if (mount("none", shared.c_str(), "tmpfs", 0, "size=64m,mode=1777") != 0) GTEST_SKIP() << "no tmpfs mount possible";
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t runner = fork();
  if (runner == 0) {
    close(go[1]);
    char b;
    if (read(go[0], &b, 1) != 1) _exit(120);
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    execInChild({pkg, "/S"}, {{"TEMP", shared}, {"TMPDIR", ""}, {"KALU_TEST_ARGS", args}, {"KALU_TEST_EXIT", ""},
                              {"KALU_TEST_FREE_MB", ""}},
                dir.path);
  }
  close(go[0]);
  const char digits[] = "0123456789abcdefghijklmnopqrstuv";
  std::string base = "s";
  std::string pid;
  for (unsigned long v = (unsigned long)runner; v || pid.empty(); v /= 32) pid.insert(pid.begin(), digits[v % 32]);
  base += pid;
  int planted = runAsOtherUser([&] {
    if (chdir(shared.c_str()) != 0 || mkdir(base.c_str(), 0700) != 0) return 1;
    for (int serial = 1; serial < 10000; serial++)
      if (mkdir((base + "." + std::to_string(serial)).c_str(), 0700) != 0) return 2;
    return 0;
  });
  EXPECT_EQ(planted, 0);
  ASSERT_EQ(write(go[1], "g", 1), 1);
  close(go[1]);
  int st = 0;
  waitpid(runner, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << " " << readFile(log);
  EXPECT_NE(readFile(args).find("|/S " + shared + "/s"), std::string::npos) << readFile(args);
  umount2(shared.c_str(), MNT_DETACH);
}

// Bytes between the last member and the trailer (the trailer itself still
// sound): the runner refuses the package as damaged, starts nothing and
// leaves nothing, as `mkpackage verify` calls it damaged.
TEST_F(Package, BytesBeforeTheTrailerAreDamageForRunnerAndVerifyAlike) {
  std::string good = readFile(standInPackage("good.exe")), pkg = dir / "padded.exe", out;
  for (size_t junk : {1u, 28u, 512u, 4000u}) {
    SCOPED_TRACE(junk);
    std::string padded = good;
    padded.insert(good.size() - 28, patternBytes(junk, 3));
    writeFile(pkg, padded, 0755);
    runShell("rm -f '" + args + "'");
    EXPECT_EQ(run(pkg, {}, &out), 2);
    EXPECT_NE(out.find(INCONSISTENT), std::string::npos) << out;
    EXPECT_FALSE(std::filesystem::exists(args)) << "the updater was started";
    EXPECT_TRUE(tempContents().empty());
    EXPECT_NE(runShell("'" + binDir() + "/mkpackage' verify --any-members '" + pkg + "'", &out), 0);
    EXPECT_NE(out.find("damaged: bytes between the last member and the trailer"), std::string::npos) << out;
  }
  writeFile(pkg, good, 0755);
  EXPECT_EQ(run(pkg, {"/S"}, &out), 0) << out;
  EXPECT_EQ(runShell("'" + binDir() + "/mkpackage' verify --any-members '" + pkg + "'", &out), 0) << out;
}
