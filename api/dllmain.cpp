// The library needs no initialisation: its entry point does nothing and
// reports success for every reason.
#include "platform/win32_types.h"

#if defined(_WIN32)
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) {
  return TRUE;
}
#endif
