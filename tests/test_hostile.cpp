// A hostile shared block: the block is open to every local user, so any of
// its fields may hold anything when an export starts. Between export calls
// these tests overwrite fields of the block (geometry, FAT bytes, directory
// image, window, open-file slots with their stored addresses) and the
// caller's search records, then call exports: no call may crash, hang or
// write a sector outside the utility partition (judged by the sector trace
// and by the disk's bytes outside the partition).
//
// The random form is seeded and reproducible; KALU_HOSTILE_ROUNDS sets its
// rounds per volume (a long run by hand), KALU_HOSTILE_SEED its seed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>

#include <unistd.h>

#include "kalu_core.h"
#include "testkit.h"

namespace {

// The disk's bytes outside the partition, reduced to a hash.
size_t outsideHash(const std::string &img, uint32_t start, uint32_t size) {
  std::string all = readFile(img);
  return std::hash<std::string>()(all.substr(0, (size_t)start * 512)) ^
         (std::hash<std::string>()(all.substr((size_t)(start + size) * 512)) * 31);
}

// Sectors written outside [start, start + size) as the trace shows them.
std::vector<std::string> writesOutside(const std::string &trace, uint32_t start, uint32_t size) {
  std::vector<std::string> out;
  for (const std::string &w : traceWrites(trace)) {
    uint64_t s = strtoull(w.c_str(), nullptr, 10);
    if (s < start || s >= (uint64_t)start + size) out.push_back(w);
  }
  return out;
}

// A file of `n` pattern bytes written through the library; true on success.
bool writeFileThrough(const char *path, size_t n, int seed) {
  std::string bytes = patternBytes(n, seed);
  KALU_HANDLE h = KaLu_fopen(path, "w");
  if (!h) return false;
  bool ok = KaLu_fwrite(bytes.data(), 1, (int)n, h) == (int)n;
  return KaLu_fclose(h) == 0 && ok;
}

// The fields the mount sets from the disk, to put back after an edit.
struct Geometry {
  uint8_t boot[512], mbr[512];
  int32_t fat12, partIndex, mounted;
  uint32_t firstDataSector, fat1Sector, fat2Sector, clusterLimit;
};

Geometry saveGeometry() {
  Geometry s;
  memcpy(s.boot, g->bootSector, 512);
  memcpy(s.mbr, g->mbr, 512);
  s.fat12 = g->fat12, s.partIndex = g->partIndex, s.mounted = g->mounted;
  s.firstDataSector = g->firstDataSector, s.fat1Sector = g->fat1Sector, s.fat2Sector = g->fat2Sector;
  s.clusterLimit = g->clusterLimit;
  return s;
}

void restoreGeometry(const Geometry &s) {
  memcpy(g->bootSector, s.boot, 512);
  memcpy(g->mbr, s.mbr, 512);
  g->fat12 = s.fat12, g->partIndex = s.partIndex, g->mounted = s.mounted;
  g->firstDataSector = s.firstDataSector, g->fat1Sector = s.fat1Sector, g->fat2Sector = s.fat2Sector;
  g->clusterLimit = s.clusterLimit;
}

void setLe32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}

}  // namespace

// Edits of the block that once moved the writes of an ordinary open, write
// and close onto sector 0 and the other partition. Each is refused, or
// (where only the block's MBR copy moved) lands inside the partition.
TEST(HostileBlock, WritesNeverLeaveThePartition) {
  struct Case {
    const char *what;
    std::function<void()> edit;
    bool refused;
  } cases[] = {
      {"MBR copy: the entry starts at sector 0 and spans the disk",
       [] { setLe32(g->mbr + 446 + 16 * g->partIndex + 8, 0), setLe32(g->mbr + 446 + 16 * g->partIndex + 12, ~0u); },
       false},
      {"MBR copy moved, FAT and data at sector 0",
       [] {
         setLe32(g->mbr + 446 + 16 * g->partIndex + 8, 0), setLe32(g->mbr + 446 + 16 * g->partIndex + 12, ~0u);
         g->fat1Sector = 0, g->fat2Sector = 1, g->firstDataSector = 0;
       },
       true},
      {"partition index on the ordinary partition", [] { g->partIndex = 0; }, true},
      {"data area before the partition", [] { g->firstDataSector = 100; }, true},
      {"FAT2 in the other partition", [] { g->fat2Sector = 2048; }, true},
      {"reserved sectors moved back over the MBR", [] { g->bootSector[14] = 0, g->bootSector[15] = 0xA8; }, true},
      {"cluster limit past the partition", [] { g->clusterLimit = 0xFF0; }, true},
      {"FAT16 claimed on a FAT12 volume", [] { g->fat12 = 0; }, true},
  };
  TempDir dir;
  std::string img = standardDisk(dir), trace = dir / "trace";
  InProcess p(img, {{"KALU_IO_TRACE", trace}});
  ASSERT_TRUE(p.attach());
  ASSERT_EQ(KaLu_mkdir("\\SUB"), 0);
  size_t outside = outsideHash(img, UTIL_START, UTIL_SIZE);
  Geometry good = saveGeometry();
  std::string bytes = patternBytes(3000, 1);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    c.edit();
    KALU_HANDLE h = KaLu_fopen("\\SUB\\X.TXT", "w");
    int written = h ? KaLu_fwrite(bytes.data(), 1, 3000, h) : -2;
    int closed = h ? KaLu_fclose(h) : -2;
    int made = KaLu_mkdir("\\NEWDIR");
    if (c.refused) {
      EXPECT_EQ(h, nullptr);
      EXPECT_EQ(made, -2);
      EXPECT_EQ(KaLu_getLastError(), ERR_FAILED);
    } else {
      EXPECT_EQ(written, 3000);
      EXPECT_EQ(closed, 0);
      EXPECT_EQ(made, 0);
      EXPECT_EQ(KaLu_rmdir("\\NEWDIR"), 0);
    }
    EXPECT_EQ(writesOutside(trace, UTIL_START, UTIL_SIZE), std::vector<std::string>{});
    EXPECT_EQ(outsideHash(img, UTIL_START, UTIL_SIZE), outside);
    // The check holds for the call, not for good: the block as the mount
    // left it serves again.
    restoreGeometry(good);
    ASSERT_TRUE(writeFileThrough("\\SUB\\X.TXT", 3000, 1));
  }
  EXPECT_TRUE(mtoolsRead(img, UTIL_START, "::SUB/X.TXT") == bytes);
  expectClean(img);
}

// The write guard of a process that attaches to a block another process
// mounted: its bounds are its own reading of the disk, not the block's MBR
// copy. After the block's copy was moved to start at sector 0, a probe
// rewrites "the partition's first sector" twice: both writes land on the
// partition, none on the MBR.
TEST(HostileBlock, ALaterProcessGuardsWithItsOwnReadingOfTheDisk) {
  TempDir dir;
  std::string img = standardDisk(dir);
  InProcess p(img);
  ASSERT_TRUE(p.attach());
  ASSERT_TRUE(libraryLockWait());
  setLe32(g->mbr + 446 + 16 * g->partIndex + 8, 0);
  setLe32(g->mbr + 446 + 16 * g->partIndex + 12, ~0u);
  libraryLockRelease();
  std::string out;
  EnvList env = {{"KALU_NAMESPACE", p.ns}, {"KALU_PHYSICALDRIVE0", img}, {"KALU_PLATFORM_ID", ""},
                 {"KALU_IO_TRACE", ""}, {"LD_LIBRARY_PATH", ""}};
  std::string trace = dir / "trace";
  env.push_back({"KALU_IO_TRACE", trace});
  ASSERT_EQ(runChild({testBinDir() + "/probe_core", "rewrite-boot"}, env, &out), 0);
  EXPECT_EQ(out, "write 1: 1\nwrite 2: 1\n");
  std::string w = std::to_string(UTIL_START);
  EXPECT_EQ(traceWrites(trace), (std::vector<std::string>{w, w}));
  // And this process: the sector before the partition and the MBR refused.
  auto mbr = readBytes(img, 0, 512);
  uint8_t sector[512] = {};
  EXPECT_EQ(writeSector(UTIL_START - 1, sector), 0);
  EXPECT_EQ(writeSector(0, sector), 0);
  EXPECT_EQ(readBytes(img, 0, 512), mbr);
}

// A sectors-per-cluster or another boot-sector field of the block that the
// position arithmetic divides by, or that sizes a cluster write, fails the
// call with last error 1; the process lives, and the block put back serves.
TEST(HostileBlock, AnUnusableBootSectorFieldFailsTheCallNotTheProcess) {
  struct Case {
    int offset;
    uint8_t value;
  } cases[] = {{13, 0}, {13, 3}, {13, 129}, {13, 255}, {13, 16}, {11, 1}, {12, 0}, {16, 0}, {22, 0}, {17, 0xFF}};
  TempDir dir;
  std::string img = standardDisk(dir);
  InProcess p(img);
  ASSERT_TRUE(p.attach());
  ASSERT_EQ(KaLu_mkdir("\\SUB"), 0);
  ASSERT_TRUE(writeFileThrough("\\SUB\\R.DAT", 5000, 2));
  Geometry good = saveGeometry();
  std::string bytes = patternBytes(5000, 2);
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "=" + std::to_string(c.value));
    KALU_HANDLE r = KaLu_fopen("\\SUB\\R.DAT", "r");
    KALU_HANDLE w = KaLu_fopen("\\SUB\\W.DAT", "w");
    ASSERT_TRUE(r && w);
    char buf[6000];
    ASSERT_EQ(KaLu_fread(buf, 1, 700, r), 700);
    ASSERT_EQ(KaLu_fwrite(bytes.data(), 1, 700, w), 700);
    g->bootSector[c.offset] = c.value;
    FindRecord fr{};
    SearchRecord sr{};
    char name[11];
    EXPECT_EQ(KaLu_fread(buf, 1, 5000, r), -2);
    EXPECT_EQ(KaLu_fwrite(bytes.data(), 1, 5000, w), -2);
    EXPECT_EQ(KaLu_fopen("\\SUB\\R.DAT", "a"), nullptr);
    EXPECT_EQ(KaLu_fclose(w), -2);
    EXPECT_EQ(KaLu_mkdir("\\SUB\\NEW"), -2);
    EXPECT_EQ(KaLu_findfirstEx("\\SUB\\*.*", 0, &fr), -1);
    EXPECT_EQ(KaLu_findfirst("*.*", name, &sr), 0);
    EXPECT_EQ(KaLu_delete("\\SUB\\R.DAT"), -2);
    EXPECT_EQ(KaLu_resetContents(), -2);
    EXPECT_EQ(KaLu_is_present(), 0);
    EXPECT_EQ(KaLu_getLastError(), ERR_FAILED);
    restoreGeometry(good);
    EXPECT_EQ(KaLu_fread(buf, 1, 6000, r), 4300);
    EXPECT_EQ(KaLu_fwrite(bytes.data(), 1, 5000, w), 5000);
    EXPECT_EQ(KaLu_fclose(r), 0);
    EXPECT_EQ(KaLu_fclose(w), 0);
  }
  EXPECT_TRUE(mtoolsRead(img, UTIL_START, "::SUB/R.DAT") == bytes);
  EXPECT_TRUE(mtoolsRead(img, UTIL_START, "::SUB/W.DAT") == bytes.substr(0, 700) + bytes);
  expectClean(img);
}

namespace {

// One run of random edits and calls on a volume; see the file's comment.
class HostileRounds {
 public:
  explicit HostileRounds(uint32_t seed) : rng(seed) {}

  uint32_t extreme32() {
    static const uint32_t values[] = {0,          1,          2,          3,          0x7F,       0x80,
                                      0xFF,       0x1FF,      0x200,      0xFF6,      0xFF7,      0xFFF,
                                      0xFFF6,     0xFFF7,     0xFFFF,     0x10000,    0x7FFFFFFF, 0x80000000,
                                      0xFFFFFFFE, 0xFFFFFFFF, UTIL_START, UTIL_START - 1};
    return pick(4) == 0 ? (uint32_t)rng() : values[pick(sizeof values / sizeof values[0])];
  }
  uint16_t extreme16() { return pick(3) == 0 ? (uint16_t)(2 + pick(700)) : (uint16_t)extreme32(); }
  uint8_t extreme8() { return (uint8_t)extreme32(); }
  uint32_t pick(uint32_t n) { return (uint32_t)(rng() % n); }

  // Overwrites one field of the block with a random or extreme value.
  void editBlock() {
    switch (pick(17)) {
      case 0: g->bootSector[11 + pick(25)] = extreme8(); break;
      case 1: g->clusterLimit = pick(2) ? extreme32() : pick((g->clusterLimit & 0xFFFF) + 2); break;
      case 2: g->firstDataSector = extreme32(); break;
      case 3: g->fat1Sector = extreme32(); break;
      case 4: g->fat2Sector = extreme32(); break;
      case 5: g->fat12 = (int32_t)extreme32(); break;
      case 6: g->partIndex = (int32_t)pick(7) - 1; break;
      case 7: g->mounted = (int32_t)pick(3); break;
      case 8: setLe32(g->mbr + 446 + 16 * pick(4) + 4 * pick(4), extreme32()); break;
      case 9: {  // a FAT entry of the volume, or any byte of the image
        if (pick(2)) {
          uint16_t c = (uint16_t)(2 + pick(clusterEnd() > 2 ? clusterEnd() - 2 : 1));
          uint16_t v = pick(3) ? extreme16() : (uint16_t)(c + pick(3) - 1);
          setFatEntry(c, v);
        } else {
          (&g->fatImage[0][0])[pick(sizeof g->fatImage)] = (uint8_t)rng();
        }
        break;
      }
      case 10: g->fatDirty[pick(FAT_IMAGE_SECTORS)] = (int32_t)extreme32(); break;
      case 11: editEntry(&g->rootDir[pick(16)]); break;
      case 12: {
        DirWindow &w = g->dirWindow;
        switch (pick(5)) {
          case 0: w.cluster = extreme16(); break;
          case 1: w.lba = extreme32(); break;
          case 2: w.sectorInCluster = extreme32(); break;
          case 3: w.firstCluster = extreme16(); break;
          default: editEntry(reinterpret_cast<DirEntry *>(w.sector) + pick(16)); break;
        }
        break;
      }
      case 13: editSlot(g->fileSlots[pick(FILE_SLOTS)]); break;
      case 14: g->slotBuffers[pick(FILE_SLOTS)][pick(512)] = (uint8_t)rng(); break;
      case 15: g->allocHint = extreme32(); break;
      default: g->typeA0or84 = (int32_t)extreme32(), g->rawDisk = (int32_t)extreme32(); break;
    }
  }

  void editEntry(DirEntry *e) {
    switch (pick(5)) {
      case 0: {
        static const uint8_t first[] = {0, 0xE5, 'A', '.', 0x05, ' ', '?'};
        e->name[0] = first[pick(sizeof first)];
        break;
      }
      case 1: e->attr = extreme8(); break;
      case 2: e->firstCluster = extreme16(); break;
      case 3: e->size = extreme32(); break;
      default: memcpy(e->name, pick(2) ? "SUB        " : "..         ", 11); break;
    }
  }

  void editSlot(FileSlot &s) {
    switch (pick(13)) {
      case 0: s.entry.name[0] = pick(2) ? 'Q' : 0; break;
      case 1: s.entry.firstCluster = extreme16(); break;
      case 2: s.entry.size = extreme32(); break;
      case 3: s.position = extreme32(); break;
      case 4: s.buffer = ((uint64_t)rng() << 32) | rng(); break;
      case 5: s.cluster = extreme16(); break;
      case 6: s.mode[0] = "rwaRx\0"[pick(6)]; break;
      case 7: s.entryIndex = extreme16(); break;
      case 8: s.windowCluster = extreme16(); break;
      case 9: s.windowSector = extreme32(); break;
      case 10: s.windowSectorInCluster = extreme32(); break;
      case 11: s.windowFirstCluster = extreme16(); break;
      default: s.inRoot = (int32_t)extreme32(); break;
    }
  }

  // One export call with random arguments; handles are the ten slots.
  void call() {
    static const char *const paths[] = {"\\A.TXT", "\\SUB\\B.DAT", "\\SUB\\C", "\\SUB\\DEEP\\D.BIN", "\\IO.SYS",
                                        "\\SUB\\..\\E.TXT"};
    static const char *const dirs[] = {"\\NEW", "\\SUB\\DEEP", "\\SUB\\DEEP\\MORE"};
    static const int sizes[] = {1, 100, 511, 512, 513, 1500, 4096, 9216};
    static const char *const modes[] = {"r", "w", "a"};
    const char *path = paths[pick(sizeof paths / sizeof paths[0])];
    const char *dirPath = dirs[pick(sizeof dirs / sizeof dirs[0])];
    KALU_HANDLE h = &g->fileSlots[pick(FILE_SLOTS)];
    int n = sizes[pick(sizeof sizes / sizeof sizes[0])];
    switch (pick(16)) {
      case 0: case 1: KaLu_fopen(path, modes[pick(3)]); break;
      case 2: case 3: KaLu_fwrite(data, 1, n, h); break;
      case 4: case 5: KaLu_fread(data, 1, n, h); break;
      case 6: KaLu_fputc((int)pick(256), h), KaLu_fgetc(h); break;
      case 7: KaLu_fclose(h); break;
      case 8: KaLu_delete(pick(2) ? path : "\\SUB\\*.*"); break;
      case 9: KaLu_rename(pick(2) ? "\\SUB\\*.DAT" : path, pick(2) ? "*.OLD" : "F.TXT"); break;
      case 10: KaLu_mkdir(dirPath); break;
      case 11: KaLu_rmdir(dirPath); break;
      case 12: {
        char name[11];
        SearchRecord sr;
        memset(&sr, 0, sizeof sr);
        if (KaLu_findfirst("*.*", name, &sr) == 1 || pick(2)) {
          if (pick(2)) sr.lastMatch = extreme32();
          for (int k = 0; k < 4 && KaLu_findnext(name, &sr) == 1; k++) {}
        }
        break;
      }
      case 13: {
        FindRecord fr;
        memset(&fr, 0, sizeof fr);
        static const int attrs[] = {0, 0x10, 0x08, 0x20, 0xFF};
        KaLu_findfirstEx(pick(2) ? "\\SUB\\*.*" : "\\*.*", attrs[pick(5)], &fr);
        for (int k = 0; k < 20; k++) {
          if (pick(3) == 0) editRecord(fr);
          if (KaLu_findnextEx(&fr) != 0) break;
        }
        break;
      }
      case 14: KaLu_is_present(); break;
      default:
        if (pick(8) == 0) KaLu_resetContents();
        break;
    }
  }

  void editRecord(FindRecord &r) {
    switch (pick(7)) {
      case 0: r.entryIndex = extreme16(); break;
      case 1: r.windowCluster = extreme16(); break;
      case 2: r.windowFirstCluster = extreme16(); break;
      case 3: r.windowSector = extreme32(); break;
      case 4: r.windowSectorInCluster = extreme32(); break;
      case 5: r.inRoot = (int32_t)extreme32(); break;
      default: r.wantAttr = extreme8(); break;
    }
  }

  std::mt19937 rng;
  uint8_t data[9216] = {};
};

uint32_t envNumber(const char *name, uint32_t fallback) {
  const char *v = getenv(name);
  return v && *v ? (uint32_t)strtoul(v, nullptr, 10) : fallback;
}

}  // namespace

TEST(HostileBlock, RandomFieldsBetweenCallsNeverCrashHangOrWriteOutside) {
  struct Volume {
    const char *what;
    std::string layout;
    uint32_t start, size;
  } volumes[] = {
      {"FAT12, 8 sectors per cluster", "", UTIL_START, UTIL_SIZE},
      {"FAT16, 4 sectors per cluster", "-s 65536 -p 6,2048,20480,16,4,512 -p a0,22528,40960,16,4,512", 22528, 40960},
  };
  uint32_t rounds = envNumber("KALU_HOSTILE_ROUNDS", 300), seed = envNumber("KALU_HOSTILE_SEED", 1);
  for (const Volume &v : volumes) {
    SCOPED_TRACE(v.what);
    TempDir dir;
    std::string img = dir / "disk.img", trace = dir / "trace";
    if (v.layout.empty())
      makeStandardImage(img);
    else
      makeImage(img, v.layout);
    InProcess p(img, {{"KALU_IO_TRACE", trace}});
    ASSERT_TRUE(p.attach());
    ASSERT_EQ(KaLu_mkdir("\\SUB"), 0);
    ASSERT_EQ(KaLu_mkdir("\\SUB\\DEEP"), 0);
    for (const char *f : {"\\A.TXT", "\\SUB\\B.DAT", "\\SUB\\C", "\\SUB\\DEEP\\D.BIN"})
      ASSERT_TRUE(writeFileThrough(f, 7000, 3));
    size_t outside = outsideHash(img, v.start, v.size);
    Geometry good = saveGeometry();
    auto healthy = std::make_unique<GlobalData>(*g);
    HostileRounds h(seed);
    uint32_t calls = 0, succeeded = 0;
    testing::internal::CaptureStdout();  // failing reads print their messages
    for (uint32_t round = 0; round < rounds; round++) {
      // Some rounds start from the block as it was after the set-up, so
      // that edits also meet a block whose files and directories are there;
      // the others build on what earlier rounds left.
      if (h.pick(3) == 0) *g = *healthy;
      for (uint32_t k = 1 + h.pick(3); k > 0; k--) h.editBlock();
      // Most rounds put the geometry back, so that the hostile FAT,
      // directory, window and slot values reach the operations behind the
      // check.
      if (h.pick(5) < 3) restoreGeometry(good);
      for (int k = 0; k < 4; k++, calls++) {
        h.call();
        succeeded += KaLu_getLastError() == ERR_NONE;
      }
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(writesOutside(trace, v.start, v.size), std::vector<std::string>{});
    EXPECT_EQ(outsideHash(img, v.start, v.size), outside);
    EXPECT_GT(traceWrites(trace).size(), 0u);  // the rounds did reach the disk
    std::cout << v.what << ": " << rounds << " rounds, seed " << seed << ", " << calls << " calls, " << succeeded
              << " succeeded, " << traceWrites(trace).size() << " sector writes\n";
  }
}

// The block may change after an export's check and before its writes (any
// user who can map it may write it at any moment). The operations an export
// is made of, run on a block whose layout fields were changed after the
// check, write only where the disk's own boot sector puts the area they
// name: FAT copies, root sectors, the sector of a cluster, never the
// partition's boot sector.
TEST(HostileBlock, LayoutFieldsChangedAfterTheCheckNeverMoveAWrite) {
  TempDir dir;
  std::string img = standardDisk(dir), trace = dir / "trace";
  InProcess p(img, {{"KALU_IO_TRACE", trace}});
  ASSERT_TRUE(p.attach());
  ASSERT_EQ(KaLu_mkdir("\\SUB"), 0);
  std::vector<uint8_t> boot = readBytes(img, (uint64_t)UTIL_START * 512, 512);
  uint32_t fat1 = UTIL_START + le16(&boot[14]), root = fat1 + boot[16] * le16(&boot[22]);
  uint32_t rootSectors = le16(&boot[17]) / 16, data = root + rootSectors, spc = boot[13];
  ASSERT_TRUE(libraryLockWait());
  uint16_t sub = lookupPath("\\SUB", ATTR_DIRECTORY)->firstCluster;
  libraryLockRelease();
  uint32_t subSector = data + (sub - 2u) * spc;
  struct Edit {
    const char *what;
    std::function<void()> edit;
    bool windowRefused;  // the window's write is refused, not made
  } edits[] = {
      {"FAT copies, root and data on the boot sector",
       [] { g->fat1Sector = g->fat2Sector = g->firstDataSector = UTIL_START; }, false},
      {"no reserved sectors", [] { g->bootSector[14] = g->bootSector[15] = 0; }, false},
      {"FATs of 128 sectors", [] { g->bootSector[22] = 128, g->bootSector[23] = 0; }, false},
      {"three FAT copies", [] { g->bootSector[16] = 3; }, false},
      {"512 root entries", [] { g->bootSector[17] = 0, g->bootSector[18] = 2; }, false},
      {"clusters of 64 sectors", [] { g->bootSector[13] = 64; }, false},
      {"cluster limit and FAT type widened", [] { g->clusterLimit = 0xFFF0, g->fat12 = 0; }, false},
      {"window's sector moved to the next cluster", [&] { g->dirWindow.lba = subSector + spc; }, true},
  };
  const Edit *current = nullptr;
  struct Op {
    const char *what;
    std::function<int()> run;  // 0 when it did what it should
    uint32_t from, to;         // where its writes may go
  } ops[] = {
      {"FAT flush",
       [] {
         for (int32_t &d : g->fatDirty) d = 1;
         return flushFat();
       },
       fat1, root},
      {"last root sector", [&] { return writeRootSector(rootSectors * 16 - 1); }, root + rootSectors - 1,
       root + rootSectors},
      {"entry past the root refused", [&] { return writeRootSector(rootSectors * 16) == -2 ? 0 : 1; }, 0, 0},
      {"directory window",
       [&] {
         if (openDirWindow(sub) != 1) return 1;
         current->edit();  // between the window's move and its write
         int r = writeDirWindow();
         return r == (current->windowRefused ? -2 : 0) ? 0 : 1;
       },
       subSector, subSector + 1},
      {"a cluster's sector",
       [&] {
         uint8_t s[512];
         uint32_t at = fileSector(sub, 0);
         return readSector(at, s) && writeSector(at, s) == 1 ? 0 : 1;
       },
       subSector, subSector + 1},
      {"a cluster past the volume has no sector", [] { return fileSector(0xFF0, 0) == 0 ? 0 : 1; }, 0, 0},
  };
  Geometry good = saveGeometry();
  for (const Edit &e : edits) {
    current = &e;
    for (const Op &op : ops) {
      SCOPED_TRACE(std::string(e.what) + ": " + op.what);
      ASSERT_EQ(truncate(trace.c_str(), 0), 0);
      e.edit();
      EXPECT_EQ(op.run(), 0);
      restoreGeometry(good);
      for (const std::string &w : traceWrites(trace)) {
        uint32_t s = (uint32_t)strtoul(w.c_str(), nullptr, 10);
        EXPECT_TRUE(s >= op.from && s < op.to) << "write to sector " << s;
      }
    }
  }
  EXPECT_EQ(readBytes(img, (uint64_t)UTIL_START * 512, 512), boot);
  expectClean(img);
}
