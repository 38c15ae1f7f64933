// An application linked against OXAUSB the ordinary way: through an import
// library (Windows) or the shared library (Linux), with only oxausb.h. It runs
// against the simulated card and exits 0 when every check passed.
//
// Built three ways:
// - MSVC-style (clang --target=i686-pc-windows-msvc, lld-link, OXAUSB.lib),
//   with no C runtime: the entry point is ClientEntry and the only other
//   imports are three kernel32 functions;
// - MinGW-w64 against libOXAUSB.dll.a, in the build tree and from the
//   installed package (find_package(OXAUSB));
// - Linux against liboxausb.so from the installed package.
#include "client_checks.h"

namespace {

int Run() {
  // Built here, not as a global: the addresses of imported functions are not
  // constants, and without a C runtime no global initialiser would run.
  const oxatest::Api linked = {
      &Check_Card,    &GetData,  &GetDataOnce, &Get_CARDTYPEINFO,
      &Get_CARD_PARA, &Set_Card, &StartAD,     &StopAD,
  };
  oxatest::CheckSimulatedCard(linked);
  return oxatest::Summary();
}

} // namespace

#if defined(_MSC_VER) && !defined(__MINGW32__)

// No C runtime: the few pieces of it that the compiler may call on its own.
extern "C" {
int _fltused = 0;

void* __cdecl memset(void* target, int byte, size_t size) {
  volatile unsigned char* p = static_cast<unsigned char*>(target);
  for (size_t i = 0; i < size; ++i) {
    p[i] = static_cast<unsigned char>(byte);
  }
  return target;
}

void* __cdecl memcpy(void* target, const void* source, size_t size) {
  volatile unsigned char* out = static_cast<unsigned char*>(target);
  const unsigned char* in = static_cast<const unsigned char*>(source);
  for (size_t i = 0; i < size; ++i) {
    out[i] = in[i];
  }
  return target;
}

__declspec(dllimport) void* __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* data, unsigned long size,
                                              unsigned long* written, void* overlapped);
__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(unsigned int code);
}

void oxatest::WriteLine(const char* text) {
  void* out = GetStdHandle(static_cast<unsigned long>(-11)); // STD_OUTPUT_HANDLE
  unsigned long size = 0;
  while (text[size] != '\0') {
    ++size;
  }
  unsigned long written = 0;
  WriteFile(out, text, size, &written, nullptr);
  WriteFile(out, "\r\n", 2, &written, nullptr);
}

extern "C" void __cdecl ClientEntry() {
  ExitProcess(static_cast<unsigned int>(Run()));
}

#else

#include <cstdio>

void oxatest::WriteLine(const char* text) {
  std::puts(text);
  std::fflush(stdout);
}

int main() {
  return Run();
}

#endif
