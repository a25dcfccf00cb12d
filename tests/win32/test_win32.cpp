// Win32 behaviour under Wine: the named lock and block shared by real
// processes and open to SYSTEM and Administrators alone, an abandoned lock,
// the block's lifetime, \\.\PhysicalDrive0 with no test variable (the
// geometry fallback), the 95/98 path through SKTRAW32.DLL, a failed attach
// refusing the load, the command line a child receives, the write seams and
// the layer's local services.
#include <gtest/gtest.h>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "plat.h"
#include "winkit.h"

static std::string probe() { return winTestBinDir() + "\\probe_core.exe"; }
static const char LOADER_FAILED[] = "exit 0xC0000142";

static std::string hexCode(DWORD code) {
  char b[32];
  snprintf(b, sizeof b, "exit 0x%08lX", (unsigned long)code);
  return b;
}

static WinEnv diskEnv(const std::string &image, const std::string &ns) {
  return {{"KALU_PHYSICALDRIVE0", image}, {"KALU_NAMESPACE", ns}};
}

static std::string runProbe(const std::string &args, const WinEnv &env, DWORD *code = nullptr) {
  std::string out;
  DWORD c = runWinChild(probe(), "probe_core " + args, env, &out);
  if (code) *code = c;
  return out;
}

TEST(Win32Objects, BlockIsSharedAndGoesWithItsLastHandle) {
  WinTempDir dir;
  WinEnv env = diskEnv(standardDiskCopy(dir), "wblock");
  WinChild keeper = startWinChild(probe(), "probe_core poke-sleep KEPT-BY-A", env);
  ASSERT_TRUE(waitForWinOutput(keeper, "attached")) << keeper.output;
  EXPECT_NE(runProbe("peek", env).find("tail=[KEPT-BY-A]"), std::string::npos);
  killWinChild(keeper);
  // The last handle went with the keeper: the next user starts from zero.
  EXPECT_NE(runProbe("peek", env).find("tail=[]"), std::string::npos);
}

TEST(Win32Objects, LockHeldElsewhereTimesOutAndAnAbandonedOneIsObtained) {
  WinTempDir dir;
  WinEnv env = diskEnv(standardDiskCopy(dir), "wlock");
  WinChild keeper = startWinChild(probe(), "probe_core poke-sleep STILL-HERE", env);
  ASSERT_TRUE(waitForWinOutput(keeper, "attached")) << keeper.output;
  WinChild holder = startWinChild(probe(), "probe_core hold-lock", env);
  ASSERT_TRUE(waitForWinOutput(holder, "locked")) << holder.output;
  WinEnv shortWait = env;
  shortWait.push_back({"KALU_TEST_LOCK_WAIT_MS", "300"});
  // The lock could not be had: said as such (3), not as a missing partition.
  std::string waited = runProbe("present", shortWait);
  EXPECT_NE(waited.find("present=0 err=3"), std::string::npos) << waited;
  killWinChild(holder);  // ends holding the mutex: abandoned
  std::string out = runProbe("present", shortWait);
  EXPECT_NE(out.find("partIndex=1"), std::string::npos) << out;
  EXPECT_EQ(out.find("present=0"), std::string::npos) << out;
  EXPECT_NE(runProbe("peek", env).find("tail=[STILL-HERE]"), std::string::npos);
  killWinChild(keeper);
}

// The SIDs an object's DACL grants, as strings; "null DACL" when it has none.
static std::vector<std::string> daclSids(HANDLE h) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = GetSecurityInfo(h, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return {"GetSecurityInfo failed: " + std::to_string(rc)};
  std::vector<std::string> sids;
  if (!dacl) sids.push_back("null DACL");
  for (DWORD i = 0; dacl && i < dacl->AceCount; i++) {
    void *ace = nullptr;
    char *text = nullptr;
    if (GetAce(dacl, i, &ace) && static_cast<ACE_HEADER *>(ace)->AceType == ACCESS_ALLOWED_ACE_TYPE &&
        ConvertSidToStringSidA(&static_cast<ACCESS_ALLOWED_ACE *>(ace)->SidStart, &text)) {
      sids.push_back(text);
      LocalFree(text);
    } else {
      sids.push_back("another kind of ACE");
    }
  }
  LocalFree(sd);
  std::sort(sids.begin(), sids.end());
  return sids;
}

// The lock and the block a run makes grant SYSTEM (S-1-5-18) and the
// Administrators group (S-1-5-32-544) alone. A lock planted beforehand that
// anyone may open is refused: the attach fails and says why.
TEST(Win32Objects, OnlySystemAndAdministratorsAndNoPlantedObject) {
  WinTempDir dir;
  std::string image = standardDiskCopy(dir);
  WinChild keeper = startWinChild(probe(), "probe_core poke-sleep SECURED", diskEnv(image, "wsec"));
  ASSERT_TRUE(waitForWinOutput(keeper, "attached")) << keeper.output;
  const std::vector<std::string> admins = {"S-1-5-18", "S-1-5-32-544"};
  HANDLE mutex = OpenMutexA(READ_CONTROL, FALSE, "wsec.KaLuMutex");
  HANDLE mapping = OpenFileMappingA(READ_CONTROL, FALSE, "wsec.__SHM_KaLu_GlobalData@@@");
  ASSERT_TRUE(mutex && mapping) << GetLastError();
  EXPECT_EQ(daclSids(mutex), admins);
  EXPECT_EQ(daclSids(mapping), admins);
  CloseHandle(mutex);
  CloseHandle(mapping);
  killWinChild(keeper);

  SECURITY_DESCRIPTOR open;
  InitializeSecurityDescriptor(&open, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorDacl(&open, TRUE, nullptr, FALSE);
  SECURITY_ATTRIBUTES sa = {sizeof sa, &open, FALSE};
  HANDLE planted = CreateMutexA(&sa, FALSE, "wplant.KaLuMutex");
  ASSERT_TRUE(planted);
  DWORD code;
  std::string out = runProbe("present", diskEnv(image, "wplant"), &code);
  EXPECT_EQ(code, 66u) << out;
  EXPECT_EQ(out.rfind("Error creating Mutex: ", 0), 0u) << out;
  EXPECT_NE(out.find("another user made the object or it is open to more users than the disk"), std::string::npos)
      << out;
  CloseHandle(planted);
  out = runProbe("present", diskEnv(image, "wplant"), &code);
  EXPECT_EQ(code, 0u) << out;
}

TEST(Win32Disk, PhysicalDrive0WithoutTestVariables) {
  // The set-up points $WINEPREFIX/dosdevices/physicaldrive0 at pd0.img. Wine
  // answers the geometry query of an image with "not supported", so only
  // the fallback lets the search take it as the fixed disk.
  WinEnv env = {{"KALU_NAMESPACE", "wpd0"}};
  DWORD code;
  std::string out = runProbe("write \\PD0.BIN 30000 5", env, &code);
  ASSERT_EQ(code, 0u) << out;
  EXPECT_NE(out.find("close=0"), std::string::npos) << out;
  out = runProbe("sum \\PD0.BIN", env, &code);
  EXPECT_NE(out.find(probeSum(30000, 5) + " rawDisk=1"), std::string::npos) << out;
  EXPECT_TRUE(runProbe("delete \\PD0.BIN", env).find("delete=0") != std::string::npos);
}

TEST(Win32Disk, NoDiskGivesTheSystemsText) {
  WinTempDir dir;
  DWORD code;
  std::string out = runProbe("present", diskEnv(dir / "missing.img", "wnodisk"), &code);
  EXPECT_EQ(code, 66u);
  EXPECT_EQ(out.rfind("Error opening physical disk: ", 0), 0u) << out;
  EXPECT_GT(out.size(), strlen("Error opening physical disk: ") + 2) << out;  // the system's text follows
}

// Wine reports Windows 98 (platform 1) to a program named in the prefix's
// AppDefaults with Version win98; a copy of the probe under that name takes
// the 95/98 path.
static void markWin98(const std::string &exeName) {
  HKEY key;
  std::string sub = "Software\\Wine\\AppDefaults\\" + exeName;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, sub.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const char v[] = "win98";
  RegSetValueExA(key, "Version", 0, REG_SZ, (const BYTE *)v, sizeof v);
  RegCloseKey(key);
}

TEST(Win32Disk, Windows98PathThroughTheRawSectorDll) {
  WinTempDir dir;
  markWin98("probe98.exe");
  std::string exe = dir / "probe98.exe";
  copyInto(probe(), exe);
  WinEnv env = diskEnv(standardDiskCopy(dir), "w98");
  std::string out;
  // Without SKTRAW32.DLL beside it (nor on the search path) the load fails.
  EXPECT_EQ(runWinChild(exe, "probe98 present", env, &out), 66u);
  EXPECT_EQ(out.rfind("Error loading SKTRAW32.DLL: ", 0), 0u) << out;
  copyInto(winBinDir() + "\\SKTRAW32.DLL", dir / "SKTRAW32.DLL");
  EXPECT_EQ(runWinChild(exe, "probe98 write \\W98.BIN 20000 9", env, &out), 0u) << out;
  EXPECT_NE(out.find("close=0"), std::string::npos) << out;
  // Read back on both paths: the raw-sector DLL and the NT disk handle.
  runWinChild(exe, "probe98 sum \\W98.BIN", env, &out);
  EXPECT_NE(out.find(probeSum(20000, 9) + " rawDisk=0"), std::string::npos) << out;
  EXPECT_NE(runProbe("sum \\W98.BIN", env).find(probeSum(20000, 9) + " rawDisk=1"), std::string::npos);
}

TEST(Win32Load, FailedAttachRefusesTheLoadingProgram) {
  WinTempDir dir;
  for (const char *f : {"probe_dll.exe"}) copyInto(winTestBinDir() + "\\" + f, dir / f);
  copyInto(winBinDir() + "\\QvKalu.dll", dir / "QvKalu.dll");
  std::string out;
  DWORD code = runWinChild(dir / "probe_dll.exe", "probe_dll", diskEnv(dir / "missing.img", "wload"), &out);
  EXPECT_EQ(hexCode(code), LOADER_FAILED) << out;
  EXPECT_EQ(out.find("main reached"), std::string::npos) << out;
  EXPECT_NE(out.find("Error opening physical disk: "), std::string::npos) << out;
  // With a disk the same program starts and binds every ordinal.
  code = runWinChild(dir / "probe_dll.exe", "probe_dll", diskEnv(standardDiskCopy(dir), "wload"), &out);
  EXPECT_EQ(code, 0u) << out;
  EXPECT_EQ(out.rfind("main reached\r\npresent=", 0), 0u) << out;
  EXPECT_EQ(out.find("present=0"), std::string::npos) << out;
}

TEST(Win32Process, TheChildReceivesEachArgumentWhole) {
  // Quoted where needed and joined, split again by the child's run-time.
  int code = -1;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(platRunProgram(probe().c_str(),
                             {"probe_core", "args", "7", "a b", "\"c d\"", "e\\\"f", "C:\\my temp\\", "", "t\tab"},
                             &code));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(code, 7);
  EXPECT_NE(out.find("[probe_core][args][7][a b][\"c d\"][e\\\"f][C:\\my temp\\][][t\tab]"), std::string::npos)
      << out;
  EXPECT_FALSE(platRunProgram((winTestBinDir() + "\\missing.exe").c_str(), {"missing"}, &code));
}

TEST(Win32Seams, CutEndsTheProcessAtOnceAndTheTraceShowsTheWrites) {
  WinTempDir dir;
  WinEnv env = diskEnv(standardDiskCopy(dir), "wcut");
  env.push_back({"KALU_IO_TRACE", dir / "trace.txt"});
  env.push_back({"KALU_IO_CUT_WRITE_AT", "3"});
  DWORD code;
  std::string out = runProbe("write \\CUT.BIN 30000 1", env, &code);
  EXPECT_EQ(code, 137u) << out;
  std::string trace = readWinFile(dir / "trace.txt");
  size_t writes = 0;
  for (size_t at = 0; (at = trace.find("W ", at)) != std::string::npos; at++) writes++;
  EXPECT_EQ(writes, 2u) << trace;
  EXPECT_EQ(trace.find('\r'), std::string::npos);  // the trace is written as bytes
  EXPECT_EQ(trace.rfind("R 0\n", 0), 0u) << trace;
}

// A trace file name that is a second (hard) link to another file: the trace
// is not written through it, and the disk work goes on.
TEST(Win32Seams, TheTraceIsNeverWrittenThroughALink) {
  WinTempDir dir;
  std::string victim = dir / "victim.txt", trace = dir / "trace.txt";
  FILE *f = fopen(victim.c_str(), "wb");
  ASSERT_TRUE(f);
  fputs("keep\n", f);
  fclose(f);
  ASSERT_TRUE(CreateHardLinkA(trace.c_str(), victim.c_str(), nullptr)) << GetLastError();
  WinEnv env = diskEnv(standardDiskCopy(dir), "wtracelink");
  env.push_back({"KALU_IO_TRACE", trace});
  DWORD code;
  std::string out = runProbe("write \\LINK.BIN 3000 2", env, &code);
  EXPECT_EQ(code, 0u) << out;
  EXPECT_EQ(readWinFile(victim), "keep\n");
}

TEST(Win32Platform, LocalServicesThroughTheSystemsCalls) {
  WinTempDir dir;
  std::string ini = dir / "KaluConf.ini";
  FILE *o = fopen(ini.c_str(), "wb");
  fputs("[ FenoCraft ]\r\n  Version =  B.02.03 \r\n[Kaluconf]\r\ntimeout=10\r\n", o);
  fclose(o);
  char v[20];
  platIniRead((dir / "kaluconf.INI").c_str(), "fenocraft", "VERSION", "", v, sizeof v);
  EXPECT_STREQ(v, "B.02.03");
  platIniRead((dir / "none.ini").c_str(), "a", "b", "dflt", v, sizeof v);
  EXPECT_STREQ(v, "dflt");
  EXPECT_TRUE(platIniWrite(ini.c_str(), "FenoCraft", "Version", "empty"));
  EXPECT_TRUE(platIniWrite(ini.c_str(), "New", "key", "12345678901234567890123"));
  platIniRead(ini.c_str(), "fenocraft", "version", "", v, sizeof v);
  EXPECT_STREQ(v, "empty");
  platIniRead(ini.c_str(), "new", "KEY", "", v, sizeof v);
  EXPECT_STREQ(v, "1234567890123456789");  // 19 characters in a 20-byte buffer
  platIniRead(ini.c_str(), "Kaluconf", "timeout", "", v, sizeof v);
  EXPECT_STREQ(v, "10");

  ASSERT_TRUE(platMakeFolder((dir / "Sub").c_str()));
  for (const char *f : {"b.txt", "A.TXT", "c"}) fclose(platOpenFile((dir / f).c_str(), "wb"));
  SetFileAttributesA((dir / "c").c_str(), FILE_ATTRIBUTE_READONLY);
  std::vector<PlatListEntry> list;
  ASSERT_TRUE(platListFolder(dir.path.c_str(), &list));
  std::vector<std::string> names;
  for (const auto &e : list) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "A.TXT", "b.txt", "c", "KaluConf.ini", "Sub"}));
  EXPECT_TRUE(list[4].readOnly);
  EXPECT_TRUE(list[6].folder);
  EXPECT_FALSE(platDeleteFile((dir / "C").c_str()));  // read-only
  EXPECT_TRUE(platClearReadOnly((dir / "C").c_str()));
  EXPECT_TRUE(platDeleteFile((dir / "C").c_str()));
  EXPECT_TRUE(platRemoveFolder((dir / "sub").c_str()));

  std::string temp = platTempFolder();
  EXPECT_TRUE(platIsFolder(temp.c_str())) << temp;
  EXPECT_NE(temp.back(), '\\');
  uint64_t bytes = 0;
  EXPECT_TRUE(platFreeSpace(temp.c_str(), &bytes));
  EXPECT_GT(bytes, 0u);
  char text[256];
  platErrorText(ERROR_FILE_NOT_FOUND, text, sizeof text);
  EXPECT_GT(strlen(text), 2u);
  EXPECT_EQ(text[strlen(text) - 1], '\n');
  char exe[MAX_PATH];
  ASSERT_TRUE(platExePath(exe, sizeof exe));
  EXPECT_NE(std::string(exe).find("kalu_wintests.exe"), std::string::npos) << exe;
}

// The runner's work folder: a protected DACL for the running user, SYSTEM
// and Administrators alone (Wine keeps no DACL of a file: it turns it into
// the Unix mode and reads back one made from that, which must then grant
// nothing to Everyone); a held member can be neither written, replaced
// nor deleted by another opener; the folder's name cannot be moved while
// it is held; removal takes a tree with a read-only file and leaves the
// process in the folder it returns to.
TEST(Win32WorkFolder, PrivateHeldAndRemovedWhole) {
  WinTempDir dir;
  char start[MAX_PATH];
  ASSERT_TRUE(GetCurrentDirectoryA(sizeof start, start));
  std::string work = dir / "s1 with blank";
  PlatWorkFolder folder;
  ASSERT_TRUE(platMakeWorkFolder(work.c_str(), &folder)) << errno;
  EXPECT_TRUE(platIsWorkingFolder(work.c_str()));
  EXPECT_FALSE(platIsWorkingFolder(dir.path.c_str()));
  PlatWorkFolder again;
  EXPECT_FALSE(platMakeWorkFolder(work.c_str(), &again));
  EXPECT_EQ(errno, EEXIST);

  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoA(work.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                  nullptr, &sd),
            (DWORD)ERROR_SUCCESS);
  bool wine = GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
  SECURITY_DESCRIPTOR_CONTROL control;
  DWORD revision;
  ASSERT_TRUE(GetSecurityDescriptorControl(sd, &control, &revision));
  if (!wine) {
    EXPECT_TRUE(control & SE_DACL_PROTECTED);
  }
  ASSERT_NE(dacl, nullptr);
  std::vector<std::string> sids;
  for (DWORD i = 0; i < dacl->AceCount; i++) {
    ACCESS_ALLOWED_ACE *ace;
    ASSERT_TRUE(GetAce(dacl, i, (void **)&ace));
    EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    char *text;
    ASSERT_TRUE(ConvertSidToStringSidA(&ace->SidStart, &text));
    sids.push_back(text);
    LocalFree(text);
  }
  LocalFree(sd);
  HANDLE token;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  char buffer[256];
  DWORD size;
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size));
  CloseHandle(token);
  char *user;
  ASSERT_TRUE(ConvertSidToStringSidA(((TOKEN_USER *)buffer)->User.Sid, &user));
  std::vector<std::string> expected = {"S-1-5-18", "S-1-5-32-544", user};
  LocalFree(user);
  std::sort(sids.begin(), sids.end());
  std::sort(expected.begin(), expected.end());
  if (wine) {
    for (const std::string &sid : sids) EXPECT_TRUE(std::count(expected.begin(), expected.end(), sid)) << sid;
  } else {
    EXPECT_EQ(sids, expected);
  }

  FILE *f = platCreateNewFile("KaLuRefr.exe", 1);
  ASSERT_NE(f, nullptr);
  fputs("member", f);
  fclose(f);
  EXPECT_EQ(platCreateNewFile("KaLuRefr.exe", 1), nullptr);  // never over what stands there
  intptr_t held = platHoldFile("KaLuRefr.exe");
  ASSERT_NE(held, -1);
  HANDLE writer = CreateFileA("KaLuRefr.exe", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
  if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
  EXPECT_FALSE(DeleteFileA("KaLuRefr.exe"));
  EXPECT_FALSE(MoveFileA("KaLuRefr.exe", "other.exe"));
  EXPECT_EQ(readWinFile(work + "\\KaLuRefr.exe"), "member");  // still readable by others
  EXPECT_FALSE(MoveFileA(work.c_str(), (dir / "moved").c_str()));

  ASSERT_TRUE(CreateDirectoryA("expanded", nullptr));
  ASSERT_TRUE(CreateDirectoryA("expanded\\DIAG", nullptr));
  f = fopen("expanded\\DIAG\\RO.TXT", "wb");
  fclose(f);
  ASSERT_TRUE(SetFileAttributesA("expanded\\DIAG\\RO.TXT", FILE_ATTRIBUTE_READONLY));
  platReleaseFile(held);
  EXPECT_TRUE(platRemoveWorkFolder(&folder, work.c_str(), start));
  EXPECT_EQ(GetFileAttributesA(work.c_str()), INVALID_FILE_ATTRIBUTES);
  char now[MAX_PATH];
  ASSERT_TRUE(GetCurrentDirectoryA(sizeof now, now));
  EXPECT_STREQ(now, start);
}

// The variable TEMP decides, not TMP; only without TEMP the system's folder.
TEST(Win32WorkFolder, TempIsTheVariableTemp) {
  WinTempDir dir;
  std::string temp = dir / "my temp", tmp = dir / "tmp other";
  char savedTemp[MAX_PATH] = "", savedTmp[MAX_PATH] = "";
  const char *t = getenv("TEMP"), *m = getenv("TMP");
  snprintf(savedTemp, sizeof savedTemp, "%s", t ? t : "");
  snprintf(savedTmp, sizeof savedTmp, "%s", m ? m : "");
  _putenv_s("TEMP", temp.c_str());
  _putenv_s("TMP", tmp.c_str());
  EXPECT_EQ(platTempFolder(), temp);
  _putenv_s("TEMP", "");
  SetEnvironmentVariableA("TMP", tmp.c_str());
  EXPECT_EQ(platTempFolder(), tmp);  // the system's folder, which here follows TMP
  _putenv_s("TEMP", savedTemp);
  _putenv_s("TMP", savedTmp);
  SetEnvironmentVariableA("TMP", savedTmp[0] ? savedTmp : nullptr);
}
