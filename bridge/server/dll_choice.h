// Which 32-bit OXAUSB.dll the bridge loads. The bridge sits in bin\x64 beside
// the x64 OXAUSB.dll; the 32-bit DLLs are those of the SDK's bin folder:
//
//   OXAUSB_BRIDGE_DLL unset, "" or "real"   <bridge folder>\..\OXAUSB.dll
//   OXAUSB_BRIDGE_DLL=sim                   <bridge folder>\..\sim\OXAUSB.dll
//   OXAUSB_BRIDGE_DLL=<absolute path>       that file (it must exist)
//
// The variable comes from the client process's environment, which its user
// controls already; a relative path is refused, so the search path and the
// working folder never pick the DLL.
#pragma once

#include <string>

namespace oxabridge {

// The full path to load, or false and why not.
bool ChooseLibrary(std::wstring& path, std::string& why);

} // namespace oxabridge
