/*
 * Finds the library file that the running tool is bound to by looking up the address of
 * Check_Card, then reads its version and variant. Windows takes both from the file's version
 * resource; elsewhere the version comes from the file name and the variant is fixed. A step that
 * fails returns what was found so far, leaving the other fields empty.
 */
#include "card/library_file.h"

#include <oxausb.h>

#include <array>
#include <cstdlib>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <climits>
#include <dlfcn.h>
#endif

namespace oxatool {

#if defined(_WIN32)

namespace {

std::string utf8(const wchar_t* text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  // With length -1 the size counts the closing null, so 1 means empty text and 0 a failure. "ab"
  // gives 3, and pop_back below drops the null again.
  if (size <= 1) {
    return {};
  }
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  out.pop_back();
  return out;
}

// A string of the version resource's first language block.
std::wstring version_string(const std::vector<unsigned char>& block, const wchar_t* name) {
  struct Translation {
    WORD language, code_page;
  };
  Translation* translations = nullptr;
  UINT size = 0;
  void* data = const_cast<unsigned char*>(block.data());
  if (!VerQueryValueW(data, L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translations),
                      &size) ||
      size < sizeof(Translation)) {
    return {};
  }
  wchar_t query[96];
  // The block's name is eight hex digits, hence the zero padding: language 0x0409 and code page
  // 0x04b0 give \StringFileInfo\040904b0\FileVersion.
  swprintf(query, sizeof query / sizeof query[0], L"\\StringFileInfo\\%04x%04x\\%ls",
           translations->language, translations->code_page, name);
  wchar_t* value = nullptr;
  if (!VerQueryValueW(data, query, reinterpret_cast<void**>(&value), &size) || size == 0) {
    return {};
  }
  // `value` points into `block`; the returned wstring is a copy and may outlive it.
  return value;
}

} // namespace

LoadedLibrary loaded_library() {
  LoadedLibrary library;
  HMODULE module = nullptr;
  // The module that holds Check_Card: the DLL the loader bound the tool to.
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                              GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(&Check_Card), &module)) {
    module = GetModuleHandleW(L"OXAUSB.dll");
  }
  if (module == nullptr) {
    return library;
  }
  std::array<wchar_t, 32768> path{};
  const DWORD length = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
  // GetModuleFileNameW returns the buffer's size when it had to cut the path, so such a length is
  // refused as well as 0.
  if (length == 0 || length >= path.size()) {
    return library;
  }
  library.path = utf8(path.data());
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.data(), &ignored);
  std::vector<unsigned char> block(size);
  if (size == 0 || !GetFileVersionInfoW(path.data(), 0, size, block.data())) {
    library.variant_source = "the file has no version resource";
    return library;
  }
  library.version = utf8(version_string(block, L"FileVersion").c_str());
  const std::wstring description = version_string(block, L"FileDescription");
  // The two variants differ in their FileDescription; the simulated one is
  // also marked a special build.
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT fixed_size = 0;
  const bool special =
      VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixed_size) &&
      fixed != nullptr && (fixed->dwFileFlags & VS_FF_SPECIALBUILD) != 0;
  // "simulated" is tested first, so a description that holds both words counts as simulated. With
  // neither word and no special build flag, the variant stays unknown.
  if (description.find(L"simulated") != std::wstring::npos || special) {
    library.simulated = true;
  } else if (description.find(L"OXAUSB") != std::wstring::npos) {
    library.simulated = false;
  }
  library.variant_source = "the version resource's FileDescription: " + utf8(description.c_str());
  return library;
}

#else

LoadedLibrary loaded_library() {
  LoadedLibrary library;
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&Check_Card), &info) != 0 && info.dli_fname != nullptr) {
    library.path = info.dli_fname;
    // Resolving links turns a plain liboxausb.so into the versioned file it leads to, which the
    // version below depends on. The loader's name stays if this fails; realpath allocates the
    // result, so it is freed here.
    if (char* real = realpath(info.dli_fname, nullptr); real != nullptr) {
      library.path = real;
      std::free(real);
    }
  }
  // liboxausb.so.<major>.<minor>.<patch>: the version is in the file's name.
  const std::string marker = ".so.";
  // A path ending in liboxausb.so.1.2.3 gives "1.2.3"; one ending in .so has no marker and leaves
  // the version empty.
  if (const auto at = library.path.rfind(marker); at != std::string::npos) {
    library.version = library.path.substr(at + marker.size());
  }
  // The Linux library is built over the simulated card only: there is no
  // Linux driver for the real one.
  library.simulated = true;
  library.variant_source = "Linux builds of liboxausb drive the simulated card only";
  return library;
}

#endif

} // namespace oxatool
