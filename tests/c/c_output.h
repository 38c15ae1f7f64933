/* Output and entry point of the C client. With a C runtime (MinGW, Linux):
 * puts and main. In MSVC mode there is no C runtime to link: the client
 * writes through kernel32 and starts at ClientEntry. */
#ifndef OXAUSB_C_OUTPUT_H
#define OXAUSB_C_OUTPUT_H

int RunChecks(void);

#if defined(_MSC_VER) && !defined(__MINGW32__)

/* The pieces of a C runtime that the compiler may call on its own. */
int _fltused = 0;

void* __cdecl memset(void* target, int byte, size_t size);
void* __cdecl memset(void* target, int byte, size_t size) {
  volatile unsigned char* p = (unsigned char*)target;
  size_t i;
  for (i = 0; i < size; ++i) {
    p[i] = (unsigned char)byte;
  }
  return target;
}

void* __cdecl memcpy(void* target, const void* source, size_t size);
void* __cdecl memcpy(void* target, const void* source, size_t size) {
  volatile unsigned char* out = (unsigned char*)target;
  const unsigned char* in = (const unsigned char*)source;
  size_t i;
  for (i = 0; i < size; ++i) {
    out[i] = in[i];
  }
  return target;
}

__declspec(dllimport) void* __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* data, unsigned long size,
                                              unsigned long* written, void* overlapped);
__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(unsigned int code);

static void WriteLine(const char* text) {
  void* out = GetStdHandle((unsigned long)-11); /* STD_OUTPUT_HANDLE */
  unsigned long size = 0;
  unsigned long written = 0;
  while (text[size] != '\0') {
    ++size;
  }
  WriteFile(out, text, size, &written, NULL);
  WriteFile(out, "\r\n", 2, &written, NULL);
}

void __cdecl ClientEntry(void);
void __cdecl ClientEntry(void) {
  ExitProcess((unsigned int)RunChecks());
}

#else

#include <stdio.h>

static void WriteLine(const char* text) {
  puts(text);
  fflush(stdout);
}

int main(void) {
  return RunChecks();
}

#endif
#endif
