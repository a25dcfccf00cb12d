// Delete and rename with wildcards, make and remove directories, and the
// reset of the partition, judged by mtools and fsck.fat after every
// scenario; write failures at every sector write of each operation.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "kalu_core.h"
#include "testkit.h"

namespace {

using Names = std::vector<std::string>;

// Creates or truncates the file with mode "w", writes all of data in one call, then closes it.
// Empty data skips the write, so the file stays at length zero. A failed ASSERT returns only from
// this helper and not from the calling test.
void put(const std::string &path, const std::string &data) {
  KALU_HANDLE h = KaLu_fopen(path.c_str(), "w");
  ASSERT_NE(h, nullptr) << path;
  if (!data.empty()) {
    ASSERT_EQ(KaLu_fwrite(data.data(), 1, (int)data.size(), h), (int)data.size());
  }
  ASSERT_EQ(KaLu_fclose(h), 0);
}

// Counts FAT entries that hold 0, from cluster 2 up to but not including clusterEnd(). Entries 0
// and 1 are reserved and are not counted.
uint32_t freeClusters() {
  uint32_t n = 0;
  for (uint32_t c = 2; c < clusterEnd(); c++) n += getFatEntry((uint16_t)c) == 0;
  return n;
}

}  // namespace

TEST(Delete, WildcardsOpenFilesAndKinds) {
  TempDir dir;
  std::string img = standardDisk(dir);
  InProcess p(img);
  ASSERT_TRUE(p.attach());
  ASSERT_EQ(KaLu_mkdir("\\DIR"), 0);
  // With no match at all the call answers -1 and sets ERR_FAILED.
  EXPECT_EQ(KaLu_delete("\\*.TMP"), -1);
  EXPECT_EQ(KaLu_getLastError(), ERR_FAILED);
  for (const char *f : {"\\A.TMP", "\\B.TMP", "\\C.TMP", "\\KEEP.TXT"}) put(f, patternBytes(5000, 1));
  KALU_HANDLE open = KaLu_fopen("\\B.TMP", "r");
  // The wildcard walk goes in directory order. A.TMP comes before the open B.TMP, so A.TMP is
  // already gone when the walk stops on B.TMP with ERR_IN_USE. Nothing removed before the stop is
  // put back, which is why the listing still has B.TMP and C.TMP but no A.TMP.
  EXPECT_EQ(KaLu_delete("\\*.TMP"), -1);
  EXPECT_EQ(KaLu_getLastError(), ERR_IN_USE);
  EXPECT_EQ(mtoolsNames(img, UTIL_START, "::"),
            (Names{"B.TMP", "C.TMP", "DIR", "IO.SYS", "KEEP.TXT", "MSDOS.SYS", "QVSTART.SYS"}));
  KaLu_fclose(open);
  // The pattern is lower case but the stored names are upper case, and all the .TMP files match.
  EXPECT_EQ(KaLu_delete("\\*.tmp"), 0);
  EXPECT_EQ(KaLu_getLastError(), ERR_NONE);
  EXPECT_EQ(KaLu_delete("\\DIR"), -1);  // directories are not files
  EXPECT_EQ(mtoolsNames(img, UTIL_START, "::"), (Names{"DIR", "IO.SYS", "KEEP.TXT", "MSDOS.SYS", "QVSTART.SYS"}));
  expectClean(img);
  // A deleted entry is reused by the next creation and no longer listed.
  EXPECT_EQ(KaLu_delete("#:\\KEEP.TXT"), 0);
  FindRecord r;
  // A deleted entry no longer matches a search.
  EXPECT_EQ(KaLu_findfirstEx("\\KEEP.*", 0, &r), -1);
  // Finds the first root slot marked 0xE5. At least one exists, because KEEP.TXT and the .TMP
  // files were just deleted.
  uint32_t firstDeleted = 0;
  while (g->rootDir[firstDeleted].name[0] != 0xE5) firstDeleted++;
  put("\\NEW.TXT", "x");
  // The new file takes the lowest deleted slot rather than a slot after the last used entry.
  EXPECT_EQ(entryIndex(lookupPath("\\NEW.TXT", 0)), firstDeleted);
  // A name with a space answers -2, which is the invalid-path answer, not the -1 given for a
  // missing match.
  EXPECT_EQ(KaLu_delete("\\A B"), -2);  // invalid path
  expectClean(img);
}

TEST(Delete, AnEmptyFileWritesOnlyItsEntry) {
  TempDir dir;
  std::string img = standardDisk(dir);
  // Each sector write is recorded in the trace file, and traceWrites returns the written sector
  // numbers in order.
  std::string trace = dir / "trace";
  InProcess p(img, {{"KALU_IO_TRACE", trace}});
  ASSERT_TRUE(p.attach());
  put("\\EMPTY.DAT", "");
  // Empties the trace so that only the delete's writes remain in it.
  truncate(trace.c_str(), 0);
  EXPECT_EQ(KaLu_delete("\\EMPTY.DAT"), 0);
  // The root starts right after the second FAT copy, and EMPTY.DAT's entry lies in the root's
  // first sector. An empty file has no cluster chain, so the FAT is not written and the only write
  // expected is that one root sector.
  uint32_t rootStart = g->fat2Sector + bpbFatSectors();
  EXPECT_EQ(traceWrites(trace), Names{std::to_string(rootStart)});
}

TEST(Rename, NewNamePatterns) {
  // Each case gives the old name, the new-name pattern and the name expected on disk. "*" keeps
  // the rest of the old part and "?" keeps the old character at its position. AB.TXT with ?X?Z.*
  // gives AX.TXT, so the Z after a "?" that falls past the old base is dropped. Lower case is
  // raised, and a long name is cut to 8.3: VERYLONGNAME.TEXT becomes VERYLONG.TEX.
  struct Case {
    const char *old, *pattern, *result;
  } cases[] = {{"README.TXT", "*.BAK", "README.BAK"}, {"REPORT.DOC", "X*.*", "XEPORT.DOC"},
               {"AB.TXT", "?X?Z.*", "AX.TXT"}, {"kaluconf.txt", "kaluconf.ini", "KALUCONF.INI"},
               {"NOEXT", "*.E", "NOEXT.E"}, {"LONG.TXT", "VERYLONGNAME.TEXT", "VERYLONG.TEX"}};
  TempDir dir;
  std::string img = standardDisk(dir);
  InProcess p(img);
  ASSERT_TRUE(p.attach());
  ASSERT_EQ(KaLu_mkdir("\\D"), 0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.old);
    // Each case runs once in the root and once in the subdirectory D.
    for (const std::string folder : {"\\", "\\D\\"}) {
      // The file's content is its old name, so reading the renamed file proves that the entry
      // still points at the same data.
      put(folder + c.old, c.old);
      EXPECT_EQ(KaLu_rename((folder + c.old).c_str(), c.pattern), 0);
      EXPECT_EQ(KaLu_getLastError(), ERR_NONE);
      // mtools addresses the root as "::" and a subdirectory with a forward slash.
      std::string dos = folder == "\\" ? "::" : "::D/";
      EXPECT_EQ(mtoolsRead(img, UTIL_START, dos + c.result), c.old);
      // Removing the result keeps a later case from colliding with this one.
      EXPECT_EQ(KaLu_delete((folder + c.result).c_str()), 0);
    }
  }
  expectClean(img);
}

TEST(Rename, CollisionsOpenFilesAndWhatIsKept) {
  TempDir dir;
  std::string img = standardDisk(dir);
  InProcess p(img);
  ASSERT_TRUE(p.attach());
  put("\\kaluconf.txt", "new");
  put("\\kaluconf.ini", "old");
  // The target already exists, so the rename answers -1 with ERR_FAILED and the old KALUCONF.INI
  // keeps its content.
  EXPECT_EQ(KaLu_rename("\\kaluconf.txt", "kaluconf.ini"), -1);
  EXPECT_EQ(KaLu_getLastError(), ERR_FAILED);
  EXPECT_EQ(mtoolsRead(img, UTIL_START, "::KALUCONF.INI"), "old");
  // The new name differs only in case, so it names the file itself, and the call is refused.
  EXPECT_EQ(KaLu_rename("\\kaluconf.txt", "KALUCONF.txt"), -1);  // its own name
  for (const char *bad : {"SUB\\X.TXT", "#:X.TXT", "A B", "C:X"}) {
    // A path, a drive prefix, a space or a colon in the new name answers -2.
    EXPECT_EQ(KaLu_rename("\\kaluconf.txt", bad), -2) << bad;
    EXPECT_EQ(KaLu_getLastError(), ERR_FAILED);
  }
  EXPECT_EQ(KaLu_rename("\\NOTHERE.TXT", "X.TXT"), -1);
  // A directory or a label of the new name stops the rename too.
  ASSERT_EQ(KaLu_mkdir("\\TAKEN"), 0);
  EXPECT_EQ(KaLu_rename("\\kaluconf.txt", "TAKEN"), -1);
  // KALUUTIL is the volume label, and a label of that name also blocks the rename.
  EXPECT_EQ(KaLu_rename("\\kaluconf.txt", "KALUUTIL"), -1);
  EXPECT_EQ(mtoolsNames(img, UTIL_START, "::"),
            (Names{"IO.SYS", "KALUCONF.INI", "KALUCONF.TXT", "MSDOS.SYS", "QVSTART.SYS", "TAKEN"}));
  // Attributes, time, date, cluster and size stay.
  DirEntry before = *lookupPath("\\kaluconf.txt", 0);
  // Sets the read-only bit in the cached entry directly, so the rename must carry it over.
  before.attr |= 0x01;
  *lookupPath("\\kaluconf.txt", 0) = before;
  EXPECT_EQ(KaLu_delete("\\kaluconf.ini"), 0);
  EXPECT_EQ(KaLu_rename("\\kaluconf.txt", "kaluconf.ini"), 0);
  DirEntry after = *lookupPath("\\KALUCONF.INI", 0);
  // In a 32-byte FAT entry the 21 bytes from attr to the end hold the attribute, reserved byte,
  // times, dates, first cluster and size. All of them must survive the rename.
  EXPECT_EQ(memcmp(&before.attr, &after.attr, 21), 0);
  EXPECT_EQ(std::string((char *)after.name, 11), "KALUCONFINI");
  // Wildcards: every .TXT becomes .BAK; an open match stops with -2.
  for (const char *f : {"\\A.TXT", "\\B.TXT", "\\C.TXT"}) put(f, f);
  // All three .TXT files are renamed, and B.BAK still holds B.TXT's bytes.
  EXPECT_EQ(KaLu_rename("\\*.TXT", "*.BAK"), 0);
  EXPECT_EQ(mtoolsRead(img, UTIL_START, "::B.BAK"), "\\B.TXT");
  KALU_HANDLE h = KaLu_fopen("\\B.BAK", "r");
  // The walk renames A.BAK to A.OLD, then stops at the open B.BAK with -2 and ERR_IN_USE. C.BAK is
  // left as it was.
  EXPECT_EQ(KaLu_rename("\\*.BAK", "*.OLD"), -2);
  EXPECT_EQ(KaLu_getLastError(), ERR_IN_USE);
  KaLu_fclose(h);
  EXPECT_EQ(mtoolsNames(img, UTIL_START, "::"), (Names{"A.OLD", "B.BAK", "C.BAK", "IO.SYS", "KALUCONF.INI",
                                                       "MSDOS.SYS", "QVSTART.SYS", "TAKEN"}));
  expectClean(img);
}

TEST(Directories, MkdirLaysOutTheNewCluster) {
  TempDir dir;
  std::string img = standardDisk(dir);
  std::string trace = dir / "trace";
  InProcess p(img, {{"KALU_IO_TRACE", trace}});
  ASSERT_TRUE(p.attach());
  EXPECT_EQ(KaLu_mkdir("\\NEW"), 0);
  EXPECT_EQ(KaLu_getLastError(), ERR_NONE);
  DirEntry *e = lookupPath("\\NEW", ATTR_DIRECTORY);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->attr, ATTR_DIRECTORY);
  uint16_t c = e->firstCluster;
  // A root sector holds 16 entries of 32 bytes, so the entry's index divided by 16 gives its
  // sector within the root.
  uint32_t first = clusterToSector(c), rootSector = g->fat2Sector + bpbFatSectors() + entryIndex(e) / 16;
  // The cluster with its dot entries, the FAT copies, then the entry that names it.
  Names expected;
  // The write order is: the eight sectors of the new cluster, then FAT1, then FAT2, and last the
  // sector holding the entry. The entry that names the cluster is written only after the cluster
  // and both FAT copies are on disk.
  for (uint32_t k = 0; k < 8; k++) expected.push_back(std::to_string(first + k));
  expected.insert(expected.end(), {std::to_string(g->fat1Sector), std::to_string(g->fat2Sector),
                                   std::to_string(rootSector)});
  EXPECT_EQ(traceWrites(trace), expected);
  // The first sector holds "." and ".." in its first 64 bytes and zeros in the rest.
  auto dots = readBytes(img, (uint64_t)first * 512, 512);
  const DirEntry *d = reinterpret_cast<const DirEntry *>(dots.data());
  EXPECT_EQ(std::string((const char *)d[0].name, 11), ".          ");
  EXPECT_EQ(d[0].firstCluster, c);
  EXPECT_EQ(std::string((const char *)d[1].name, 11), "..         ");
  // ".." in a directory directly under the root points to cluster 0, and it carries the same time
  // as the new entry.
  EXPECT_EQ(d[1].firstCluster, 0);
  EXPECT_EQ(d[1].time, e->time);
  EXPECT_EQ(std::vector<uint8_t>(dots.begin() + 64, dots.end()), std::vector<uint8_t>(448, 0));
  for (uint32_t k = 1; k < 8; k++) EXPECT_EQ(readBytes(img, (uint64_t)(first + k) * 512, 512), std::vector<uint8_t>(512, 0));
  EXPECT_EQ(KaLu_mkdir("\\NEW\\SUB"), 0);
  DirEntry *sub = lookupPath("\\NEW\\SUB", ATTR_DIRECTORY);
  auto subDots = readBytes(img, (uint64_t)clusterToSector(sub->firstCluster) * 512, 64);
  // SUB's ".." points to NEW's cluster c.
  EXPECT_EQ(reinterpret_cast<const DirEntry *>(subDots.data())[1].firstCluster, c);
  struct Case {
    const char *path;
    int result;
  } cases[] = {{"\\NEW", -2},   {"\\IO.SYS", -2},       {"\\NEW\\SUB", -2},  {"\\A\\B", -2}, {"\\*", -2},
               {"C:\\X", -2},   {"\\new2", 0},          {"\\LONGNAME12.TEXT", 0}, {"#:\\NEW\\..\\TOP", 0}};
  // An existing name, a boot file, a missing parent, a wildcard or a drive letter answers -2.
  // "new2" is stored as NEW2, the long name becomes LONGNAME.TEX, and "#:\NEW\..\TOP" resolves to
  // TOP in the root.
  for (const Case &k : cases) EXPECT_EQ(KaLu_mkdir(k.path), k.result) << k.path;
  put("\\NEW\\F.TXT", "x");
  // A file's name cannot be taken by a directory.
  EXPECT_EQ(KaLu_mkdir("\\NEW\\F.TXT"), -2);
  EXPECT_EQ(mtoolsNames(img, UTIL_START, "::"),
            (Names{"IO.SYS", "LONGNAME.TEX", "MSDOS.SYS", "NEW", "NEW2", "QVSTART.SYS", "TOP"}));
  EXPECT_EQ(mtoolsNames(img, UTIL_START, "::NEW"), (Names{"F.TXT", "SUB"}));
  expectClean(img);
}

TEST(Directories, MkdirInAFullSubdirectoryFlushesBothFatChangesAtOnce) {
  TempDir dir;
  std::string img = dir / "disk.img";
  // One sector per cluster and 224 root entries, so D's first cluster holds only 16 entries.
  makeImage(img, "-s 16384 --no-boot-files -p a0,2048,4000,12,1,224");
  std::string trace = dir / "trace";
  InProcess p(img, {{"KALU_IO_TRACE", trace}});
  ASSERT_TRUE(p.attach());
  ASSERT_EQ(KaLu_mkdir("\\D"), 0);
  // The dot entries plus 14 subdirectories fill D's single sector. LAST therefore needs a cluster
  // for D to grow and another cluster for itself.
  for (int i = 0; i < 14; i++) ASSERT_EQ(KaLu_mkdir(("\\D\\S" + std::to_string(i)).c_str()), 0);
  truncate(trace.c_str(), 0);
  ASSERT_EQ(KaLu_mkdir("\\D\\LAST"), 0);
  Names w = traceWrites(trace);
  // Both FAT changes go out together: each FAT copy sector is written exactly once.
  EXPECT_EQ(std::count(w.begin(), w.end(), std::to_string(g->fat1Sector)), 1);
  EXPECT_EQ(std::count(w.begin(), w.end(), std::to_string(g->fat2Sector)), 1);
  ASSERT_GE(w.size(), 2u);
  EXPECT_EQ(w[w.size() - 2], std::to_string(g->fat2Sector));
  // After the call, dirWindow sits on the sector of D's new cluster that holds LAST. The entry is
  // written after FAT2.
  EXPECT_EQ(w.back(), std::to_string(g->dirWindow.lba));  // the entry last, in the folder's new cluster
  // mtools lists no dot entries, so the 15 names are S0 to S13 plus LAST.
  EXPECT_EQ(mtoolsNames(img, 2048, "::D").size(), 15u);
  expectClean(img, 2048, 4000);
}

TEST(Directories, RmdirRemovesOnlyEmptyProperDirectories) {
  TempDir dir;
  std::string img = standardDisk(dir);
  InProcess p(img);
  ASSERT_TRUE(p.attach());
  uint32_t freeBefore = freeClusters();
  ASSERT_EQ(KaLu_mkdir("\\A"), 0);
  ASSERT_EQ(KaLu_mkdir("\\B"), 0);
  put("\\B\\F.TXT", "x");
  uint16_t a = lookupPath("\\A", ATTR_DIRECTORY)->firstCluster;
  EXPECT_EQ(KaLu_rmdir("\\A"), 0);
  // The directory's cluster is free again.
  EXPECT_EQ(getFatEntry(a), 0);
  // Root entries 0 to 3 hold the boot files and the label, so A took slot 4, and that slot is now
  // marked deleted.
  EXPECT_EQ(g->rootDir[4].name[0], 0xE5);
  // A directory that still holds F.TXT is refused with -1.
  EXPECT_EQ(KaLu_rmdir("\\B"), -1);
  EXPECT_EQ(KaLu_delete("\\B\\F.TXT"), 0);
  EXPECT_EQ(KaLu_rmdir("\\B"), 0);
  // Every cluster taken by A, B and F.TXT has been returned.
  EXPECT_EQ(freeClusters(), freeBefore);
  EXPECT_EQ(KaLu_rmdir("\\IO.SYS"), -1);
  // The root itself answers -2, while a file or a missing name answers -1.
  EXPECT_EQ(KaLu_rmdir("\\"), -2);
  EXPECT_EQ(KaLu_rmdir("\\NONE"), -1);
  // A directory whose second entry is not "..".
  ASSERT_EQ(KaLu_mkdir("\\C"), 0);
  uint32_t cSector = clusterToSector(lookupPath("\\C", ATTR_DIRECTORY)->firstCluster);
  uint8_t sector[512];
  ASSERT_TRUE(readSector(cSector, sector));
  // Offset 32 is the second entry and byte 1 is its name's second character. The name becomes ".X"
  // instead of "..".
  sector[32 + 1] = 'X';
  ASSERT_TRUE(writeSector(cSector, sector));
  EXPECT_EQ(KaLu_rmdir("\\C"), -1);
  EXPECT_EQ(KaLu_getLastError(), ERR_FAILED);
  EXPECT_EQ(mtoolsNames(img, UTIL_START, "::"), (Names{"C", "IO.SYS", "MSDOS.SYS", "QVSTART.SYS"}));
}

// Each match is renamed once per call, also when its new name still matches
// the old pattern; a new name with a dot in its base is refused before any
// write instead of renaming one file over and over.
TEST(Rename, EachMatchIsRenamedAtMostOnce) {
  TempDir dir;
  std::string img = standardDisk(dir);
  std::string trace = dir / "trace";
  InProcess p(img, {{"KALU_IO_TRACE", trace}});
  ASSERT_TRUE(p.attach());
  ASSERT_EQ(KaLu_mkdir("\\SUB"), 0);
  for (const char *f : {"\\SUB\\AB.TXT", "\\SUB\\CD.TXT", "\\SUB\\EF.TXT"}) put(f, f);
  // "B*" on CD gives BD. Each new name still matches *.TXT, yet each file is renamed only once.
  EXPECT_EQ(KaLu_rename("\\SUB\\*.TXT", "B*.TXT"), 0);
  EXPECT_EQ(KaLu_getLastError(), ERR_NONE);
  EXPECT_EQ(mtoolsNames(img, UTIL_START, "::SUB"), (Names{"BB.TXT", "BD.TXT", "BF.TXT"}));
  EXPECT_EQ(mtoolsRead(img, UTIL_START, "::SUB/BD.TXT"), "\\SUB\\CD.TXT");
  truncate(trace.c_str(), 0);
  // "D.TX." has a dot after the extension's dot. It is refused with -2, and the trace shows that
  // nothing was written before the refusal.
  EXPECT_EQ(KaLu_rename("\\SUB\\*.*", "D.TX."), -2);
  EXPECT_EQ(KaLu_getLastError(), ERR_FAILED);
  EXPECT_TRUE(traceWrites(trace).empty());
  EXPECT_EQ(mtoolsNames(img, UTIL_START, "::SUB"), (Names{"BB.TXT", "BD.TXT", "BF.TXT"}));
  expectClean(img);
}

// Long names written by another system: deleting or renaming the short
// entry takes its long-name parts along, also parts that stand in an
// earlier sector (the root) or an earlier cluster (a subdirectory), and a
// later file in the freed slots carries no stale long name.
TEST(LongNames, DeleteAndRenameTakeTheLongNameAlong) {
  TempDir dir;
  // DIR's entries 0 to 14 are full, so the long name written next lands across DIR's two clusters.
  std::string img = volumeWithFullDir(dir, 1, 13);  // DIR: dot entries and F0..F12 fill entries 0 to 14
  auto vfat = [&](const std::string &command) {
    std::string out;
    // Splits off the command name so that -i with the partition's byte offset, given after "@@",
    // can be placed right after it.
    size_t sp = command.find(' ');
    int rc = runShell("MTOOLS_SKIP_CHECK=1 " + command.substr(0, sp) + " -i '" + img + "@@" +
                          std::to_string(2048ull * 512) + "'" + command.substr(sp), &out);
    EXPECT_EQ(rc, 0) << command << out;
    return out;
  };
  std::string f = dir / "f", roots;
  runShell("echo long > '" + f + "'");
  // Filling root entries 1 to 14 puts the two long-name parts in entries 15 and 16 and the short
  // entry in 17. Entry 15 is the last of the first root sector, so the parts straddle two sectors.
  for (int i = 0; i < 14; i++) {  // the root's entries 1 to 14
    std::string r = dir / ("R" + std::to_string(i));
    runShell("echo r > '" + r + "'");
    roots += " '" + r + "'";
  }
  vfat("mcopy" + roots + " ::");
  vfat("mcopy '" + f + "' '::Root long name.txt'");  // parts in entries 15 and 16, short name in 17
  vfat("mcopy '" + f + "' '::DIR/A rather long name of a file.txt'");  // parts in both clusters
  std::string listing = vfat("mdir -a ::DIR");
  ASSERT_NE(listing.find("A rather long name of a file.txt"), std::string::npos) << listing;
  InProcess p(img);
  ASSERT_TRUE(p.attach());
  FindRecord r;
  ASSERT_EQ(KaLu_findfirstEx("\\ROOTLO*.TXT", 0, &r), 0);
  std::string rootShort = r.name;
  ASSERT_EQ(r.entryIndex, 17);
  ASSERT_EQ(KaLu_findfirstEx("\\DIR\\ARATHE*.TXT", 0, &r), 0);
  std::string dirShort = r.name;
  ASSERT_EQ(r.entryIndex, 2);  // in DIR's second cluster, its three parts from the first one on
  // The short entry lies in a later cluster than DIR's first cluster, while its long-name parts
  // start in the first one.
  ASSERT_NE(r.windowCluster, r.windowFirstCluster);
  EXPECT_EQ(KaLu_rename(("\\" + rootShort).c_str(), "PLAIN.TXT"), 0);
  EXPECT_EQ(KaLu_delete(("\\DIR\\" + dirShort).c_str()), 0);
  expectClean(img, 2048, 4000);
  listing = vfat("mdir -a ::") + vfat("mdir -a ::DIR");
  // Neither listing shows a long name, so no orphaned part is left behind.
  EXPECT_EQ(listing.find("long name"), std::string::npos) << listing;
  EXPECT_EQ(mtoolsRead(img, 2048, "::PLAIN.TXT"), "long\n");
  // New entries in the freed slots.
  put("\\DIR\\NEW1.TXT", "1");
  put("\\DIR\\NEW2.TXT", "2");
  put("\\DIR\\NEW3.TXT", "3");
  put("\\DIR\\NEW4.TXT", "4");
  expectClean(img, 2048, 4000);
  listing = vfat("mdir -a ::DIR");
  EXPECT_EQ(listing.find("long name"), std::string::npos) << listing;
  EXPECT_EQ(mtoolsRead(img, 2048, "::DIR/NEW4.TXT"), "4");
}

// A mkdir that finds no free cluster writes nothing, in the root and in a
// subdirectory, also when the parent would have to grow into the last free
// cluster; the cluster it could not use is free for the next call.
TEST(Directories, MkdirWithoutAFreeClusterLeavesTheVolumeAsItWas) {
  TempDir dir;
  std::string img = dir / "disk.img";
  // One sector per cluster and a root of only 16 entries on a 1000-sector partition.
  makeImage(img, "-s 16384 --no-boot-files -p a0,2048,1000,12,1,16");
  std::string trace = dir / "trace";
  InProcess p(img, {{"KALU_IO_TRACE", trace}});
  ASSERT_TRUE(p.attach());
  ASSERT_EQ(KaLu_mkdir("\\D"), 0);
  ASSERT_EQ(KaLu_mkdir("\\E"), 0);
  // The empty files take no cluster, but with the dot entries they fill E's one sector.
  for (int i = 0; i < 14; i++) put("\\E\\F" + std::to_string(i), "");  // E's one sector is full
  // ONE.BIN takes one cluster, which is freed later to leave exactly one free cluster.
  put("\\ONE.BIN", "1");
  KALU_HANDLE h = KaLu_fopen("\\FILL.BIN", "w");
  ASSERT_NE(h, nullptr);
  std::string block(512, 'x');
  // Writes full blocks until a write comes up short, which means the volume is full.
  while (KaLu_fwrite(block.data(), 1, 512, h) == 512) {
  }
  ASSERT_EQ(KaLu_fclose(h), 0);
  ASSERT_EQ(freeClusters(), 0u);
  // Each refused mkdir answers -2 with ERR_FAILED and writes no sector at all.
  auto refused = [&](const char *path) {
    SCOPED_TRACE(path);
    truncate(trace.c_str(), 0);
    EXPECT_EQ(KaLu_mkdir(path), -2);
    EXPECT_EQ(KaLu_getLastError(), ERR_FAILED);
    EXPECT_TRUE(traceWrites(trace).empty());
  };
  refused("\\NEW");
  refused("\\D\\NEW");
  ASSERT_EQ(KaLu_delete("\\ONE.BIN"), 0);
  // E needs one cluster to grow and another for NEW, but only one is free.
  refused("\\E\\NEW");  // E would have to grow into the one free cluster
  // The cluster the failed call could not use is not left allocated.
  EXPECT_EQ(freeClusters(), 1u);
  expectClean(img, 2048, 1000);
  EXPECT_EQ(mtoolsNames(img, 2048, "::"), (Names{"D", "E", "FILL.BIN"}));
  EXPECT_EQ(mtoolsNames(img, 2048, "::D"), Names{});
  EXPECT_EQ(mtoolsNames(img, 2048, "::E").size(), 14u);
  // The root still has room, so NEW takes the last free cluster.
  EXPECT_EQ(KaLu_mkdir("\\NEW"), 0);
  EXPECT_EQ(freeClusters(), 0u);
  expectClean(img, 2048, 1000);
}

namespace {

// The boot files, the label, kaluconf.ini and a tree.
void fillPartition() {
  // The two pattern files are large enough to span several clusters, which gives reset chains to
  // free.
  put("\\kaluconf.ini", "[FenoCraft]\r\nVersion=1\r\n");
  ASSERT_EQ(KaLu_mkdir("\\DIAG"), 0);
  ASSERT_EQ(KaLu_mkdir("\\DIAG\\SUB"), 0);
  put("\\DIAG\\TEST.EXE", patternBytes(30000, 1));
  put("\\DIAG\\SUB\\DATA.BIN", patternBytes(70000, 2));
}

}  // namespace

TEST(Reset, KeepsOnlyTheBootFiles) {
  TempDir dir;
  std::string img = standardDisk(dir);
  // Keeps the boot files' bytes from before the reset so they can be compared afterwards.
  std::string io = mtoolsRead(img, UTIL_START, "::IO.SYS"), qv = mtoolsRead(img, UTIL_START, "::QVSTART.SYS");
  // QVSTART.SYS ends its chain with 0xFF8, not the engine's 0xFFF.
  std::string trace = dir / "trace";
  InProcess p(img, {{"KALU_IO_TRACE", trace}});
  ASSERT_TRUE(p.attach());
  // Root entry 3 holds QVSTART.SYS. Its last FAT entry is set to 0xFF8 and flushed to disk, and
  // the reset must keep that value as it is.
  uint16_t qvLast = (uint16_t)lastClusterOfChain(g->rootDir[3].firstCluster);
  setFatEntry(qvLast, 0xFF8);
  markFatEntryDirty(qvLast);
  ASSERT_EQ(flushFat(), 0);
  uint32_t freeBefore = freeClusters();
  fillPartition();
  truncate(trace.c_str(), 0);
  EXPECT_EQ(KaLu_resetContents(), 0);
  EXPECT_EQ(KaLu_getLastError(), ERR_NONE);
  // Every cluster added by fillPartition is free again.
  EXPECT_EQ(freeClusters(), freeBefore);
  EXPECT_EQ(getFatEntry(qvLast), 0xFF8);
  // The two reserved FAT12 entries hold 0xFF8 and 0xFFF after the reset.
  EXPECT_EQ(getFatEntry(0), 0xFF8);
  EXPECT_EQ(getFatEntry(1), 0xFFF);
  // 224 root entries: exactly 14 root sectors, then the FAT, nothing past the root.
  uint32_t rootStart = g->fat2Sector + bpbFatSectors();
  Names w = traceWrites(trace);
  // The writes are the 14 root sectors first, then every sector of both FAT copies. No sector from
  // the data area onward is written.
  ASSERT_EQ(w.size(), 14u + 2 * bpbFatSectors());
  for (uint32_t k = 0; k < 14; k++) EXPECT_EQ(w[k], std::to_string(rootStart + k));
  for (const std::string &s : w) EXPECT_LT(std::stoul(s), rootStart + 14);
  FindRecord r;
  Names listed;
  for (int rc = KaLu_findfirstEx("\\*.*", 0, &r); rc == 0; rc = KaLu_findnextEx(&r)) listed.push_back(r.name);
  EXPECT_EQ(listed, (Names{"IO.SYS", "MSDOS.SYS", "QVSTART.SYS"}));
  EXPECT_EQ(mtoolsNames(img, UTIL_START, "::"), (Names{"IO.SYS", "MSDOS.SYS", "QVSTART.SYS"}));
  EXPECT_EQ(mtoolsRead(img, UTIL_START, "::IO.SYS"), io);
  EXPECT_EQ(mtoolsRead(img, UTIL_START, "::QVSTART.SYS"), qv);
  expectClean(img);
  // A second reset writes the same bytes.
  std::string once = readFile(img);
  EXPECT_EQ(KaLu_resetContents(), 0);
  EXPECT_TRUE(readFile(img) == once);
}

TEST(Reset, Fat16ReservedEntriesAndLowerCaseNames) {
  TempDir dir;
  std::string img = dir / "disk.img";
  makeImage(img, "-s 65536 -p a0,2048,40000,16,4,512");
  InProcess p(img);
  ASSERT_TRUE(p.attach());
  // A lower-case boot-file name is still accepted by the reset. Clearing entry 0 shows that the
  // reset rewrites the reserved FAT16 entries as 0xFFF8 and 0xFFFF.
  memcpy(g->rootDir[0].name, "io      sys", 11);
  setFatEntry(0, 0);
  EXPECT_EQ(KaLu_resetContents(), 0);
  EXPECT_EQ(getFatEntry(0), 0xFFF8);
  EXPECT_EQ(getFatEntry(1), 0xFFFF);
  expectClean(img, 2048, 40000);
}

TEST(Reset, RefusesAndChangesNothing) {
  struct Case {
    const char *what;
    std::function<void()> damage;
  } cases[] = {
      {"MSDOS.SYS first", [] { std::swap(g->rootDir[0], g->rootDir[1]); }},
      {"entry 2 a plain file", [] { g->rootDir[2].attr = 0x20; }},
      {"entry 3 a directory", [] { g->rootDir[3].attr = 0x10; }},
      {"a file open", [] { KaLu_fopen("\\IO.SYS", "r"); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string img = standardDisk(dir);
    std::string trace = dir / "trace";
    InProcess p(img, {{"KALU_IO_TRACE", trace}});
    ASSERT_TRUE(p.attach());
    fillPartition();
    c.damage();
    // The snapshots are taken after the damage, so any difference afterwards can only come from
    // the reset.
    std::vector<uint8_t> root((uint8_t *)g->rootDir, (uint8_t *)g->rootDir + sizeof g->rootDir);
    std::vector<uint8_t> fat(&g->fatImage[0][0], &g->fatImage[0][0] + sizeof g->fatImage);
    truncate(trace.c_str(), 0);
    EXPECT_EQ(KaLu_resetContents(), -2);
    EXPECT_EQ(KaLu_getLastError(), ERR_FAILED);
    EXPECT_EQ(std::vector<uint8_t>((uint8_t *)g->rootDir, (uint8_t *)g->rootDir + sizeof g->rootDir), root);
    EXPECT_EQ(std::vector<uint8_t>(&g->fatImage[0][0], &g->fatImage[0][0] + sizeof g->fatImage), fat);
    EXPECT_TRUE(traceWrites(trace).empty());
    // Clears the open-file table so that the handle opened by the "a file open" case is not left
    // behind in it.
    memset(g->fileSlots, 0, sizeof g->fileSlots);
  }
}

// Boot files longer than any fixed list, and an empty one among them.
TEST(Reset, RestoresLongAndEmptyBootFiles) {
  TempDir dir;
  std::string img = dir / "disk.img";
  makeImage(img, "-s 16384 --no-boot-files -p a0,2048,4000,12,1,224");
  // IO.SYS spans 400 sectors and MSDOS.SYS is empty.
  std::string big = dir / "IO.SYS", empty = dir / "MSDOS.SYS", qv = dir / "QVSTART.SYS";
  FILE *f = fopen(big.c_str(), "wb");
  std::string data = patternBytes(400 * 512, 9);
  fwrite(data.data(), 1, data.size(), f);
  fclose(f);
  fclose(fopen(empty.c_str(), "wb"));
  runShell("echo qvstart > '" + qv + "'");
  ASSERT_EQ(mtools(img, 2048, "mcopy " + big + " ::IO.SYS"), 0);
  ASSERT_EQ(mtools(img, 2048, "mcopy " + empty + " ::MSDOS.SYS"), 0);
  // The label is placed between MSDOS.SYS and QVSTART.SYS, matching the root order that the
  // reset's checks expect: IO.SYS, MSDOS.SYS, label, QVSTART.SYS.
  ASSERT_EQ(mtools(img, 2048, "mlabel ::KALU"), 0);
  ASSERT_EQ(mtools(img, 2048, "mcopy " + qv + " ::QVSTART.SYS"), 0);
  InProcess p(img);
  ASSERT_TRUE(p.attach());
  // Junk spread over many clusters, all of which the reset must free.
  put("\\JUNK.BIN", patternBytes(100000, 3));
  EXPECT_EQ(KaLu_resetContents(), 0);
  EXPECT_EQ(mtoolsRead(img, 2048, "::IO.SYS"), data);
  EXPECT_EQ(mtoolsRead(img, 2048, "::MSDOS.SYS"), "");
  EXPECT_EQ(mtoolsRead(img, 2048, "::QVSTART.SYS"), "qvstart\n");
  expectClean(img, 2048, 4000);
}

// Each sector write of each operation fails in turn: the operation gives its
// documented failure, nothing crashes, and the volume mounts again.
TEST(Maintenance, WriteFailuresGiveTheDocumentedResults) {
  struct Op {
    const char *what;
    std::function<int()> run;
    int failure;
  } ops[] = {
      {"mkdir", [] { return KaLu_mkdir("\\DIAG\\NEWDIR"); }, -2},
      {"delete", [] { return KaLu_delete("\\DIAG\\*.*"); }, -2},
      {"rename", [] { return KaLu_rename("\\DIAG\\*.EXE", "*.OLD"); }, -2},
      {"rmdir", [] { return KaLu_rmdir("\\DIAG\\EMPTY"); }, -2},
      {"reset", [] { return KaLu_resetContents(); }, -2},
  };
  TempDir dir;
  std::string base = dir / "base.img";
  // The base image is built once, and each run starts from a fresh copy of it.
  makeStandardImage(base);
  {
    // The scope ends the process before the base image is copied.
    InProcess p(base);
    ASSERT_TRUE(p.attach());
    fillPartition();
    put("\\DIAG\\SECOND.EXE", "2");
    // EMPTY gives rmdir something to remove.
    ASSERT_EQ(KaLu_mkdir("\\DIAG\\EMPTY"), 0);
  }
  for (const Op &op : ops) {
    SCOPED_TRACE(op.what);
    std::string img = dir / "op.img", trace = dir / "trace";
    // The old trace is removed so that the count covers only this operation's writes.
    runShell("cp '" + base + "' '" + img + "' && rm -f '" + trace + "'");
    int writes;
    {
      InProcess p(img, {{"KALU_IO_TRACE", trace}});
      ASSERT_TRUE(p.attach());
      ASSERT_EQ(op.run(), 0);
      // A clean run counts how many writes the operation makes, and that count sets how many
      // failure runs follow.
      writes = (int)traceWrites(trace).size();
      ASSERT_GT(writes, 0);
    }
    for (int n = 1; n <= writes; n++) {
      runShell("cp '" + base + "' '" + img + "'");
      // The nth write fails, and every later write fails too.
      InProcess p(img, {{"KALU_IO_FAIL_WRITE_AT", std::to_string(n)}});
      ASSERT_TRUE(p.attach());
      testing::internal::CaptureStdout();
      int r = op.run();
      std::string out = testing::internal::GetCapturedStdout();
      EXPECT_EQ(r, op.failure) << n;
      EXPECT_EQ(KaLu_getLastError(), ERR_FAILED) << n;
      // rfind with position 0 tests that the output starts with the write message.
      EXPECT_EQ(out.rfind("Error writing to physical disk: ", 0), 0u) << out;
    }
    // The image left by the last failure run must still mount.
    InProcess again(img);
    EXPECT_TRUE(again.attach());
  }
}
