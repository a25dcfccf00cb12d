// Disks whose utility partition the library refuses or cannot serve, through
// the real shared library as users run it: kalu (which loads it at run time),
// the updater (which the loader binds to it at start) and a whole package.
// Each case ends every program with its code and its message, on standard
// output also when that is a pipe or a file, leaves the image byte for byte
// as it was and leaves no shared object of its namespace behind. The disks
// come from tests/refused-volumes.sh, which the Win32 suite uses too.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <vector>

#include "testkit.h"

namespace {

const char TOKEN[] = "-MkfwLhfsj_Prawv";  // the updater's silent-run token, as the runner passes it

bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Every "@" of text replaced by the image's path.
std::string withImage(std::string text, const std::string &img) {
  for (size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, img);
  return text;
}

const char READ_FAILED[] = "Error reading from physical disk: Input/output error\n";

struct Refusal {
  const char *disk;  // an image of refused-volumes.sh ("absent" names no file), or a path
  int kaluCode;
  std::string kaluOut;  // "@" stands for the image's path
  int code;             // the updater's and the package's
  std::string out;
};

// kalu names what it found instead of a partition it can use.
std::string noPartition(const std::string &why) {
  return "Disk:               @ (drive 0)\nkalu: @: no utility partition: " + why + "\n";
}
std::string unusable(int entry, const std::string &why) {
  return noPartition("MBR entry " + std::to_string(entry) + " (type 0x12) has a boot sector the library cannot use: " +
                     why);
}
const std::string MBR_UNREADABLE = std::string(READ_FAILED) + "Error reading MBR on physical disk.\n";
// The library's refusal stays as it is; kalu says the limit and the remedy first.
const std::string FAT_TOO_BIG =
    "kalu: @: a FAT of 159 sectors; the library takes 128 at most: format the partition with a larger cluster "
    "size (fewer clusters, a smaller FAT)\n"
    "Error reading File Allocation Table on physical disk: Partition too big.\n";
const std::string ROOT_TOO_BIG =
    "kalu: @: a root directory of 528 entries; the library takes 512 at most: format the partition with 512 root "
    "entries or fewer\n"
    "Error reading Root Directory on physical disk: Too many entries on root directory.\n";
const std::string LIB_FAT_TOO_BIG = "Error reading File Allocation Table on physical disk: Partition too big.\n";
const std::string LIB_ROOT_TOO_BIG =
    "Error reading Root Directory on physical disk: Too many entries on root directory.\n";
const std::string SPC = "sectors per cluster not 1, 2, 4, ... 128";
const std::string ROOT_PART = "a root directory that does not fill whole sectors";

const Refusal refusals[] = {
    {"absent", 10, "kalu: @: not usable as drive 0 (no disk image or disk): No such file or directory\n", 66,
     "Error opening physical disk: No such file or directory\n"},
    {"/dev/null", 10, "kalu: @: not usable as drive 0 (no disk image or disk): No such device\n", 66,
     "Error opening physical disk: No such file or directory\n"},
    {"empty", 10, "kalu: @: MBR not readable: Input/output error\n", 66, MBR_UNREADABLE},
    {"mbr-cut", 10, "kalu: @: MBR not readable: Input/output error\n", 66, MBR_UNREADABLE},
    {"boot-cut", 66, std::string(READ_FAILED) + "Error reading Boot Sector on physical disk.\n", 66,
     std::string(READ_FAILED) + "Error reading Boot Sector on physical disk.\n"},
    {"fat-cut", 66, std::string(READ_FAILED) + "Error reading File Allocation Table on physical disk.\n", 66,
     std::string(READ_FAILED) + "Error reading File Allocation Table on physical disk.\n"},
    {"root-cut", 66, std::string(READ_FAILED) + "Error reading Root Directory on physical disk.\n", 66,
     std::string(READ_FAILED) + "Error reading Root Directory on physical disk.\n"},
    {"fat-159", 66, FAT_TOO_BIG, 66, LIB_FAT_TOO_BIG},
    {"root-528", 66, ROOT_TOO_BIG, 66, LIB_ROOT_TOO_BIG},
    // Boot sectors the library cannot work with: no utility partition, and
    // the updater's silent run ends with 3 without a word.
    {"bps-1024", 3, unusable(2, "sectors are not of 512 bytes"), 3, ""},
    {"bps-2048", 3, unusable(2, "sectors are not of 512 bytes"), 3, ""},
    {"fat32", 3, unusable(1, "no 16-bit sectors-per-FAT count (FAT32)"), 3, ""},
    {"spc-0", 3, unusable(2, SPC), 3, ""},
    {"spc-3", 3, unusable(2, SPC), 3, ""},
    {"spc-255", 3, unusable(2, SPC), 3, ""},
    {"reserved-0", 3, unusable(2, "no reserved sector (the FAT would lie over the boot sector)"), 3, ""},
    {"root-0", 3, unusable(2, "a root directory of 0 entries"), 3, ""},
    {"root-8", 3, unusable(2, ROOT_PART), 3, ""},
    {"root-225", 3, unusable(2, ROOT_PART), 3, ""},
    {"clusters-4085", 3, unusable(1, "4085 clusters: FAT12 to some tools, FAT16 to others"), 3, ""},
    {"clusters-65525", 3, unusable(1, "65525 clusters or more: too many for FAT16 to other tools"), 3, ""},
    {"gpt", 3, noPartition("the disk uses GPT, and the utility partition must be an entry of an MBR"), 3, ""},
    // Recognised (type 0x84 needs no marker) but of no capacity.
    {"t84-total0", 3,
     "Disk:               @ (drive 0)\nPartition:          MBR entry 1, type 0x84, sectors 22528 to 43007 (20480 "
     "sectors)\nkalu: @: MBR entry 1 is not a usable utility partition: its boot sector counts no data clusters "
     "(total sectors 0)\n",
     3, ""},
};

}  // namespace

TEST(Refusals, EveryProgramEndsWithItsCodeAndMessageAndTheDiskUnchanged) {
  TempDir dir;
  std::string disks = dir / "disks", out;
  ASSERT_EQ(runShell("'" + toolsDir() + "/../tests/refused-volumes.sh' '" + disks + "' 2>&1", &out),
            0)
      << out;
  // A package as shipped, and the updater in a folder of its own beside the library.
  std::string rel = dir / "rel", pkg = dir / "REFR0203.exe", upd = dir / "upd", temp = dir / "temp";
  ASSERT_EQ(runShell("mkdir -p '" + rel + "/DIAG' '" + upd + "' '" + temp + "' && printf '[FenoCraft]\\r\\nVersion=B.02.03\\r\\n' > '" +
                     rel + "/kaluconf.ini' && head -c 3000 /dev/urandom > '" + rel + "/DIAG/TEST.EXE' && cd '" + rel +
                     "' && zip -qr ../vFC_KaLu.zip . && cp \"$(command -v unzip)\" ../unzip.exe && cp '" + binDir() +
                     "/KaLuRefr.exe' '" + binDir() + "/QvKalu.dll' '" + upd + "' && '" + binDir() +
                     "/mkpackage' build -o '" + pkg + "' --runner '" + binDir() + "/REFRxxxx.exe' ../unzip.exe '" +
                     binDir() + "/KaLuRefr.exe' '" + binDir() + "/QvKalu.dll' '" + binDir() + "/SKTRAW32.DLL' ../vFC_KaLu.zip",
                     &out),
            0)
      << out;
  for (const Refusal &r : refusals) {
    SCOPED_TRACE(r.disk);
    std::string img = r.disk[0] == '/' ? r.disk : disks + "/" + r.disk + ".img", ns = uniqueNamespace();
    std::string before = exists(img) ? readFile(img) : "<absent>";
    EnvList env = {{"KALU_NAMESPACE", ns}, {"KALU_PHYSICALDRIVE0", img}, {"TEMP", temp}, {"KALU_PLATFORM_ID", ""},
                   {"KALU_IO_TRACE", ""}, {"KALU_IO_CUT_WRITE_AT", ""}, {"KALU_IO_FAIL_WRITE_AT", ""}};
    // Standard output a pipe: kalu and the package.
    EXPECT_EQ(runChild({binDir() + "/kalu", "info"}, env, &out, dir.path, "/dev/null"), r.kaluCode) << out;
    EXPECT_EQ(out, withImage(r.kaluOut, img));
    EXPECT_EQ(runChild({pkg, "/S"}, env, &out, dir.path, "/dev/null"), r.code) << out;
    EXPECT_EQ(out, r.out);
    // Standard output a file: the updater, started as the runner starts it.
    std::string log = dir / "updater.log", vars;
    for (const auto &v : env) vars += v.first + "='" + v.second + "' ";
    EXPECT_EQ(runShell("cd '" + upd + "' && env " + vars + "./KaLuRefr.exe /S '" + upd + "' " + TOKEN + " >'" + log +
                       "' 2>&1 </dev/null"),
              r.code);
    EXPECT_EQ(readFile(log), r.out);
    EXPECT_TRUE((exists(img) ? readFile(img) : "<absent>") == before) << "the image changed";
    EXPECT_FALSE(objectExists(ns, "KaLuMutex"));
    EXPECT_FALSE(objectExists(ns, "__SHM_KaLu_GlobalData@@@"));
  }
}

// The attach runs from the library's load-time constructor, which the loader
// may call before the static objects of the library's other files are built:
// no file of the library may have one that needs building. The one object
// of the linked-in C++ run-time (its exception pool) is built before the
// attach: the attach is the last of the load-time initialisers.
TEST(Refusals, TheLibraryHasNoStaticObjectBuiltAtLoadTime) {
  std::string lib = binDir() + "/QvKalu.dll", symbols, initArray;
  ASSERT_EQ(runShell("nm '" + lib + "' 2>&1", &symbols), 0) << symbols;
  std::istringstream lines(symbols);
  std::map<std::string, uint64_t> at;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string address, kind, name;
    if (!(fields >> address >> kind >> name)) continue;
    at[name] = std::stoull(address, nullptr, 16);
    if (name.rfind("_GLOBAL__sub_I_", 0) == 0) {
      EXPECT_EQ(name, "_GLOBAL__sub_I_eh_alloc.cc") << "built at load time";
    }
  }
  ASSERT_TRUE(at.count("_ZL11libraryLoadv"));
  ASSERT_EQ(runShell("readelf -x .init_array '" + lib + "'", &initArray), 0) << initArray;
  // The section's words, little-endian, in the order the loader calls them.
  std::vector<uint8_t> bytes;
  std::istringstream dump(initArray);
  for (std::string line; std::getline(dump, line);) {
    std::istringstream fields(line);
    std::string offset, word;
    if (!(fields >> offset) || offset.rfind("0x", 0) != 0) continue;
    // Up to four words of 8 hex digits, then the bytes as text.
    for (int k = 0; k < 4 && fields >> word && word.size() == 8 &&
                    std::all_of(word.begin(), word.end(), [](char c) { return isxdigit((unsigned char)c) != 0; });
         k++)
      for (size_t b = 0; b < 8; b += 2) bytes.push_back((uint8_t)std::stoul(word.substr(b, 2), nullptr, 16));
  }
  ASSERT_GE(bytes.size(), 8u);
  ASSERT_EQ(bytes.size() % 8, 0u);
  uint64_t last = 0;
  for (int b = 7; b >= 0; b--) last = last << 8 | bytes[bytes.size() - 8 + (size_t)b];
  EXPECT_EQ(last, at["_ZL11libraryLoadv"]) << initArray;
}
