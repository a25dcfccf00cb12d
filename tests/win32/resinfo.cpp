// resinfo FILE...: what Windows itself reads of each file's resources, one
// line each: the version resource through the version API (the numbers,
// FileVersion, ProductVersion, OriginalFilename, CompanyName) and the
// application manifest through the resource API (its execution level and
// how many Windows versions it names; "none" without one). The Win32
// stage's scripts compare these lines with what the build and the package
// builder wrote.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

static std::string versionString(const std::vector<char> &info, const char *key) {
  char path[128];
  snprintf(path, sizeof path, "\\StringFileInfo\\040904B0\\%s", key);
  char *value = nullptr;
  UINT length = 0;
  if (!VerQueryValueA(info.data(), path, reinterpret_cast<void **>(&value), &length) || !value) return "-";
  return value;
}

static std::string manifestOf(const char *file) {
  HMODULE m = LoadLibraryExA(file, nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (!m) return "unloadable";
  std::string result = "none";
  HRSRC r = FindResourceA(m, MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(24));
  if (r) {
    const char *text = static_cast<const char *>(LockResource(LoadResource(m, r)));
    std::string xml(text ? text : "", text ? SizeofResource(m, r) : 0);
    size_t at = xml.find("requestedExecutionLevel level=\"");
    std::string level = at == std::string::npos ? "?" : xml.substr(at + 31, xml.find('"', at + 31) - at - 31);
    int os = 0;
    for (size_t p = xml.find("<supportedOS "); p != std::string::npos; p = xml.find("<supportedOS ", p + 1)) os++;
    result = level + " supportedOS=" + std::to_string(os);
  }
  FreeLibrary(m);
  return result;
}

int main(int argc, char **argv) {
  int status = 0;
  for (int i = 1; i < argc; i++) {
    const char *file = argv[i], *base = strrchr(file, '\\') ? strrchr(file, '\\') + 1 : file;
    DWORD handle = 0, size = GetFileVersionInfoSizeA(file, &handle);
    std::vector<char> info(size ? size : 1);
    if (!size || !GetFileVersionInfoA(file, 0, size, info.data())) {
      printf("%s: version none manifest %s\n", base, manifestOf(file).c_str());
      status = 1;
      continue;
    }
    VS_FIXEDFILEINFO *fixed = nullptr;
    UINT length = 0;
    VerQueryValueA(info.data(), "\\", reinterpret_cast<void **>(&fixed), &length);
    printf("%s: version %u.%u.%u.%u file %s product %s original %s company %s manifest %s\n", base,
           fixed ? HIWORD(fixed->dwFileVersionMS) : 0, fixed ? LOWORD(fixed->dwFileVersionMS) : 0,
           fixed ? HIWORD(fixed->dwFileVersionLS) : 0, fixed ? LOWORD(fixed->dwFileVersionLS) : 0,
           versionString(info, "FileVersion").c_str(), versionString(info, "ProductVersion").c_str(),
           versionString(info, "OriginalFilename").c_str(), versionString(info, "CompanyName").c_str(),
           manifestOf(file).c_str());
  }
  return status;
}
