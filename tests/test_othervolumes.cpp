// Volumes other tools make, through the kalu tool as a user runs it: a
// cluster count at the ends of the FAT types, free space and the room check
// by the FAT's own count where the tree's sizes tell otherwise, and trees
// deeper than the library's path limit. Images come from mkfs.fat and
// mtools with byte edits; results are read back by mtools and judged by
// fsck.fat -n.
#include <gtest/gtest.h>

#include "testkit.h"

namespace {

struct KaluRun {
  TempDir dir;
  std::string img = dir / "disk.img";
  std::string ns = uniqueNamespace();

  // kalu -d IMAGE ARGS...; standard output and error together.
  int kalu(std::vector<std::string> args, std::string *out) {
    args.insert(args.begin(), {binDir() + "/kalu", "-d", img});
    return runChild(args, {{"KALU_NAMESPACE", ns}, {"KALU_PHYSICALDRIVE0", ""}}, out, dir.path, "/dev/null");
  }
  void sh(const std::string &cmd) {
    std::string out;
    EXPECT_EQ(runShell("cd '" + dir.path + "' && " + cmd, &out), 0) << cmd << "\n" << out;
  }
  // The free bytes mtools reports for the partition at `start`.
  uint64_t mtoolsFree(uint32_t start) {
    std::string out;
    mtools(img, start, "mdir -a ::", &out);
    std::string digits;
    for (char c : out.substr(0, out.find(" bytes free")).substr(out.rfind('\n', out.find(" bytes free")) + 1))
      if (c >= '0' && c <= '9') digits += c;
    return std::stoull(digits);
  }
};

const uint32_t START = 2048;

// The sectors before cluster 2 of the volume at START: reserved, FATs, root.
uint32_t metaSectors(const std::string &img) {
  auto b = readBytes(img, (uint64_t)START * 512, 32);
  return (b[14] | b[15] << 8) + b[16] * (b[22] | b[23] << 8) + (b[17] | b[18] << 8) / 16;
}

// A volume of one sector a cluster and 512 root entries formatted by
// mkfs.fat as FAT`bits` on `format` sectors, whose boot sector total and
// MBR entry are then set to leave exactly `clusters` data clusters.
uint32_t makeCountVolume(const std::string &img, int bits, uint32_t format, uint32_t clusters) {
  makeImage(img, "-s 16384 --no-boot-files -p 12," + std::to_string(START) + "," + std::to_string(format) + "," +
                     std::to_string(bits) + ",1,512");
  uint32_t size = metaSectors(img) + clusters;
  patchLe32(img, 446 + 12, size);
  patchLe16(img, (uint64_t)START * 512 + 19, 0);
  patchLe32(img, (uint64_t)START * 512 + 32, size);
  return size;
}

}  // namespace

// At 4084 clusters every tool reads FAT12, at 4086 FAT16: kalu writes a
// file beside one mtools wrote, both read back whole by mtools and fsck.fat
// finds nothing. At 4085, where they disagree, kalu refuses (exit 3) and
// the image stays as it was.
TEST(OtherVolumes, AtTheEndsOfFat12KaluAgreesWithOtherToolsOrRefuses) {
  struct Case {
    int bits;
    uint32_t format, clusters;
    int code;
  } cases[] = {{12, 4000, 4084, 0}, {16, 4300, 4085, 3}, {16, 4300, 4086, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.clusters);
    KaluRun t;
    uint32_t size = makeCountVolume(t.img, c.bits, c.format, c.clusters);
    std::string before = patternBytes(1500, 3), mine = patternBytes(3000, 9), out;
    FILE *f = fopen((t.dir / "a.bin").c_str(), "wb");
    fwrite(before.data(), 1, before.size(), f);
    fclose(f);
    f = fopen((t.dir / "b.bin").c_str(), "wb");
    fwrite(mine.data(), 1, mine.size(), f);
    fclose(f);
    ASSERT_EQ(mtools(t.img, START, "mcopy '" + t.dir / "a.bin" + "' ::A.BIN"), 0);
    std::string image = readFile(t.img);
    EXPECT_EQ(t.kalu({"put", "b.bin", "\\B.BIN"}, &out), c.code) << out;
    if (c.code != 0) {
      EXPECT_NE(out.find("no utility partition"), std::string::npos) << out;
      EXPECT_TRUE(readFile(t.img) == image) << "the image changed";
      continue;
    }
    EXPECT_EQ(mtoolsRead(t.img, START, "::A.BIN"), before);
    EXPECT_EQ(mtoolsRead(t.img, START, "::B.BIN"), mine);
    expectClean(t.img, START, size);
  }
}

// info's free space and put's room check are the FAT's own count of free
// clusters, whatever the sizes in the tree say: a folder that kept the
// clusters of the files it held, a file whose size claims far more than its
// one cluster, a folder whose "." and ".." fill the last slots of its
// cluster. A file of exactly the free space goes in; one cluster more is
// refused (exit 6) before anything is written.
TEST(OtherVolumes, FreeSpaceAndTheRoomCheckAreTheFatsOwnCount) {
  struct Case {
    const char *what;
    std::string setup;  // mtools commands, $V standing for the volume's -i option
    bool hugeSize;      // the root's first file then claims 0xFFFFFFFF bytes
  } cases[] = {
      {"a folder that kept its clusters",
       "mmd $V ::KEPT && for i in $(seq 1 40); do mcopy $V one ::KEPT/F$i; done && mdel $V '::KEPT/F*'", false},
      {"a size of 0xFFFFFFFF", "mcopy $V one ::HUGE.BIN", true},
      {"a folder filled to its cluster's last slot",
       "mmd $V ::FULL && for i in $(seq 1 14); do mcopy $V one ::FULL/F$i; done", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    KaluRun t;
    makeImage(t.img, "-s 16384 --no-boot-files -p 12," + std::to_string(START) + ",4000,12,1,224");
    std::string out;
    t.sh("echo x >one && export MTOOLS_SKIP_CHECK=1 MTOOLS_NO_VFAT=1 && V='-i " + t.img + "@@" +
         std::to_string((uint64_t)START * 512) + "' && " + c.setup);
    if (c.hugeSize) {
      uint32_t root = START + metaSectors(t.img) - 224 / 16;
      patchLe32(t.img, (uint64_t)root * 512 + 28, 0xFFFFFFFFu);
    }
    uint64_t freeBytes = t.mtoolsFree(START);
    ASSERT_GT(freeBytes, 0u);
    ASSERT_EQ(t.kalu({"info"}, &out), 0) << out;
    EXPECT_NE(out.find("; " + std::to_string(freeBytes) + " bytes free"), std::string::npos) << out;
    // One cluster more than the FAT has free: refused, nothing written.
    std::string image = readFile(t.img);
    t.sh("head -c " + std::to_string(freeBytes + 1) + " /dev/zero >big");
    EXPECT_EQ(t.kalu({"put", "big", "\\BIG.BIN"}, &out), 6) << out;
    EXPECT_EQ(out, "kalu: \\BIG.BIN: no room: needs " + std::to_string(freeBytes + 512) + " bytes, " +
                       std::to_string(freeBytes) + " free\n");
    EXPECT_TRUE(readFile(t.img) == image) << "the image changed";
    // Exactly the free space: it goes in whole.
    t.sh("head -c " + std::to_string(freeBytes) + " /dev/urandom >fits");
    EXPECT_EQ(t.kalu({"put", "fits", "\\FITS.BIN"}, &out), 0) << out;
    EXPECT_TRUE(mtoolsRead(t.img, START, "::FITS.BIN") == readFile(t.dir / "fits"));
    EXPECT_EQ(t.mtoolsFree(START), 0u);
  }
}

// A tree deeper than the 259 characters a path may have: 28 folders of
// eight-character names lead to \...\D28 (252 characters), which holds a
// file that can be reached (OK.TXT), one that cannot (DEEP.TXT, 261) and a
// folder whose entries cannot be listed (ABC: its listing path \...\ABC\*.*
// has 260). ls -R, info and get -r name each of the two, do the rest and end
// with 12; ls and get -r of the folder itself name it too.
TEST(OtherVolumes, WhatLiesPastThePathLimitIsNamedAndTheRunEndsWith12) {
  KaluRun t;
  makeImage(t.img, "-s 16384 --no-boot-files -p 12," + std::to_string(START) + ",8000,12,4,224");
  std::string path, dos, mmd;
  for (int i = 1; i <= 28; i++) {
    char name[9];
    snprintf(name, sizeof name, "DIR%05d", i);
    path += std::string("\\") + name;
    dos += std::string("/") + name;
    mmd += " ::" + dos;
  }
  ASSERT_EQ(path.size(), 252u);
  t.sh("echo ok >ok && echo deep >deep && echo in >in");
  ASSERT_EQ(mtools(t.img, START, "mmd" + mmd + " ::" + dos + "/ABC"), 0);
  ASSERT_EQ(mtools(t.img, START, "mcopy '" + t.dir / "ok" + "' ::" + dos + "/OK.TXT"), 0);
  ASSERT_EQ(mtools(t.img, START, "mcopy '" + t.dir / "deep" + "' ::" + dos + "/DEEP.TXT"), 0);
  ASSERT_EQ(mtools(t.img, START, "mcopy '" + t.dir / "in" + "' ::" + dos + "/ABC/IN.TXT"), 0);
  std::string out, limit = "the library's 259-character path limit";
  std::string folderLeft = path + "\\ABC: not %s: its entries lie past " + limit + "\n";
  auto left = [&](const char *verb) {
    std::string s = folderLeft;
    return "kalu: " + s.replace(s.find("%s"), 2, verb);
  };

  EXPECT_EQ(t.kalu({"ls", "-R", "\\"}, &out), 12) << out;
  EXPECT_NE(out.find(path + ":\nABC\\\nOK.TXT\nDEEP.TXT\n"), std::string::npos) << out;
  EXPECT_NE(out.find(left("listed")), std::string::npos) << out;

  // Named alone, the folder is refused the same way.
  EXPECT_EQ(t.kalu({"ls", path + "\\ABC"}, &out), 12) << out;
  EXPECT_EQ(out, left("listed"));
  EXPECT_EQ(t.kalu({"get", "-r", path + "\\ABC", "abc"}, &out), 12) << out;
  EXPECT_EQ(out, left("copied"));

  EXPECT_EQ(t.kalu({"info"}, &out), 12) << out;
  EXPECT_NE(out.find("2 files in 29 folders"), std::string::npos) << out;
  EXPECT_NE(out.find(left("counted")), std::string::npos) << out;

  EXPECT_EQ(t.kalu({"get", "-r", "\\", "copy"}, &out), 12) << out;
  EXPECT_NE(out.find(left("copied")), std::string::npos) << out;
  EXPECT_NE(out.find("kalu: " + path + "\\DEEP.TXT: not copied: past " + limit + "\n"), std::string::npos) << out;
  std::string local = t.dir / "copy";
  for (size_t at = 0; (at = path.find('\\', at)) != std::string::npos;) local += "/" + path.substr(at + 1, 8), at++;
  EXPECT_EQ(readFile(local + "/OK.TXT"), "ok\n");
}
