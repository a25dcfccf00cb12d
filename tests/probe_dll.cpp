// probe_dll: a program linked with QvKalu.dll at load time, binding by
// ordinal as the updater does (on Win32 through the loader's ordinal
// imports and GetProcAddress of an ordinal, elsewhere through the ordinal
// table). It shows whether main was reached and what the exports answer.
#include <cstdio>

#include "kalu_api.h"

#ifdef _WIN32
#include <windows.h>
static KaLuProc ordinal(int n) {
  return reinterpret_cast<KaLuProc>(GetProcAddress(GetModuleHandleA("QvKalu.dll"), MAKEINTRESOURCEA(n)));
}
#else
static KaLuProc ordinal(int n) { return KaLu_ordinals[n]; }
#endif

int main(void) {
  printf("main reached\n");
  auto isPresent = reinterpret_cast<int (*)(void)>(ordinal(KALU_ORD_IS_PRESENT));
#ifdef _WIN32
  isPresent = KaLu_is_present;  // the load-time import itself, by ordinal
#endif
  auto isPresentTwin = reinterpret_cast<int(KALU_STDCALL *)(void)>(ordinal(KALU_ORD_IS_PRESENT + 17));
  auto lastError = reinterpret_cast<int (*)(void)>(ordinal(KALU_ORD_GETLASTERROR));
  int p = isPresent();
  int e1 = lastError(), e2 = lastError();
  int t = isPresentTwin();
  printf("present=%d err=%d/%d twin=%d\n", p, e1, e2, t);
  return 0;
}
