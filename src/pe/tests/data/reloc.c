/* A language DLL in miniature that carries code as well as resources: the
   table of pointers below is fixed up by base relocations, so the linker
   writes a .reloc section, and it comes after .rsrc as in real DLLs. A probe
   that loads the DLL on Windows calls the exports to see that the code and
   its relocations survived a rewrite of the resources. */
#include <windows.h>

static HMODULE module;

static const wchar_t *const greetings[] = {L"Привіт", L"Hello", L"Servus"};

__declspec(dllexport) int olva_pe_probe_length(void) {
  int total = 0;
  for (unsigned i = 0; i < sizeof greetings / sizeof greetings[0]; ++i) {
    total += lstrlenW(greetings[i]);
  }
  return total; /* 17 */
}

/* The string `id` of this DLL's own string table, as a program would load it. */
__declspec(dllexport) int olva_pe_probe_string(UINT id, wchar_t *buffer, int size) {
  return LoadStringW(module, id, buffer, size);
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)reserved;
  if (reason == DLL_PROCESS_ATTACH) module = instance;
  return TRUE;
}
