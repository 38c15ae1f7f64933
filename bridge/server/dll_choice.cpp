/*
 * Works out the full path of the DLL the bridge is to load and checks that a file is there;
 * loading it is left to the caller. ChooseLibrary starts from the running program's folder, lets
 * OXAUSB_BRIDGE_DLL pick one of two fixed places or an absolute path, and has FullPath normalise
 * the result. Each refusal returns false with its reason in why.
 */
#include "bridge/server/dll_choice.h"

#include <windows.h>

#include <vector>

namespace oxabridge {
namespace {

bool IsAbsolute(const std::wstring& path) {
  const bool drive =
      path.size() >= 3 &&
      ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')) &&
      path[1] == L':' && (path[2] == L'\\' || path[2] == L'/');
  const bool unc = path.size() >= 3 && path[0] == L'\\' && path[1] == L'\\';
  return drive || unc;
}

bool FullPath(const std::wstring& path, std::wstring& out) {
  std::vector<wchar_t> buffer(32768);
  const DWORD length =
      GetFullPathNameW(path.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
  // When the buffer is too small the call returns the size it needs, so a length at or above the
  // buffer's size means no usable path.
  if (length == 0 || length >= buffer.size()) {
    return false;
  }
  out.assign(buffer.data(), length);
  return true;
}

} // namespace

bool ChooseLibrary(std::wstring& path, std::string& why) {
  std::vector<wchar_t> self(32768);
  const DWORD length = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
  if (length == 0 || length >= self.size()) {
    why = "cannot tell the bridge's own folder";
    return false;
  }
  std::wstring folder(self.data(), length);
  folder.erase(folder.find_last_of(L"\\/") + 1);

  wchar_t choice[1024] = {};
  const DWORD chars = GetEnvironmentVariableW(L"OXAUSB_BRIDGE_DLL", choice, 1024);
  // An unset variable gives 0 and so reads as empty, which means real; 1024 or more means the
  // value did not fit.
  if (chars >= 1024) {
    why = "OXAUSB_BRIDGE_DLL is too long";
    return false;
  }
  const std::wstring value(choice, chars);
  std::wstring wanted;
  if (value.empty() || value == L"real") {
    wanted = folder + L"..\\OXAUSB.dll";
  } else if (value == L"sim") {
    wanted = folder + L"..\\sim\\OXAUSB.dll";
  } else if (IsAbsolute(value)) {
    wanted = value;
  } else {
    why = "OXAUSB_BRIDGE_DLL must be real, sim or an absolute path";
    return false;
  }
  // Folds the ".." away: C:\sdk\bin\x64\..\OXAUSB.dll becomes C:\sdk\bin\OXAUSB.dll.
  if (!FullPath(wanted, path)) {
    why = "the path of the 32-bit OXAUSB.dll is not valid";
    return false;
  }
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    why = "no 32-bit OXAUSB.dll at " + std::string(path.begin(), path.end());
    // (names with characters beyond ASCII are shown approximately)
    return false;
  }
  return true;
}

} // namespace oxabridge
