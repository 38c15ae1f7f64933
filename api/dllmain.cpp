// The library needs no initialisation: its entry point does nothing and
// reports success for every reason. The Windows loader calls it; on Linux the
// shared object has the function too, unexported and never called, so that
// this file needs no test of the target.
#include "platform/win32_types.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) {
  return TRUE;
}
