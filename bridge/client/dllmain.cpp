// Nothing starts here: the bridge starts on the first call. At unload
// (FreeLibrary, not process exit) the connections close so that the bridge
// ends with the DLL; at process exit it sees the process end by itself.
#include "bridge/client/bridge_link.h"

#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
    oxabridge::ShutDown();
  }
  return TRUE;
}
