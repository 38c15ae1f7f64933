// OXAUSB: interface library of the USB analogue-to-digital acquisition card.
//
// The eight functions below are the whole interface. They are C++ functions
// (not extern "C"): their decorated names are part of the ABI, and on 32-bit
// Windows every one uses __cdecl. Results are small integer codes, 0 meaning
// success; see README.md for every code.
//
// The header also compiles as C (C99 and later). A C program calls the same
// functions under their plain names: on Windows the import libraries
// (OXAUSB.lib, libOXAUSB.dll.a) bind each plain name to the decorated export,
// and liboxausb.so exports the plain names beside the C++ ones. See
// docs/languages.md.
//
// Order of use: Check_Card; Get_CARDTYPEINFO and Get_CARD_PARA as needed;
// Set_Card; then GetDataOnce as often as needed, or StartAD, any number of
// GetData, and StopAD. During a continuous session call only GetData and,
// at the end, StopAD.
#ifndef OXAUSB_H
#define OXAUSB_H

#if defined(_WIN32)
#define OXAUSB_CDECL __cdecl
#if defined(OXAUSB_BUILDING_LIBRARY)
#define OXAUSB_API
#else
#define OXAUSB_API __declspec(dllimport)
#endif
#else
#define OXAUSB_CDECL
#define OXAUSB_API __attribute__((visibility("default")))
#endif

// The first double of CardStruct sits at offset 56 on every 32-bit compiler,
// also where doubles in records align to 4 (the System V i386 ABI).
#if defined(__cplusplus)
#define OXAUSB_ALIGN8 alignas(8)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define OXAUSB_ALIGN8 _Alignas(8)
#elif defined(_MSC_VER)
#define OXAUSB_ALIGN8 __declspec(align(8))
#else
#define OXAUSB_ALIGN8 __attribute__((aligned(8)))
#endif

// Compile-time layout checks; before C11, an array of negative size is the error.
#if defined(__cplusplus)
#define OXAUSB_LAYOUT_CHECK(condition, text) static_assert(condition, text)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define OXAUSB_LAYOUT_CHECK(condition, text) _Static_assert(condition, text)
#else
#define OXAUSB_LAYOUT_CHECK_NAME2(line) oxausb_layout_check_##line
#define OXAUSB_LAYOUT_CHECK_NAME(line) OXAUSB_LAYOUT_CHECK_NAME2(line)
#define OXAUSB_LAYOUT_CHECK(condition, text)                                                       \
  extern char OXAUSB_LAYOUT_CHECK_NAME(__LINE__)[(condition) ? 1 : -1]
#endif

// The record that Get_CARDTYPEINFO fills. Its layout is shared with the
// library: 888 bytes on 32-bit targets (4-byte pointers, 8-byte aligned
// doubles); on 64-bit targets the pointers are 8 bytes wide (896 bytes).
// Set GainList and RateList to arrays of at least 10 doubles before the call.
// The layout holds whatever packing the including code has set.
#pragma pack(push, 8)
struct CardStruct {
  int ChannelCount; // 16 or 32; -1 when no descriptor is available
  int GainCount;    // doubles written through GainList: 5 or 10
  int RateCount;    // doubles written through RateList: 10
  int ParamA;
  int ParamB;
  int ParamC[7];
  int ParamD;
  OXAUSB_ALIGN8 double MaxSampleRate; // samples per second; 4 bytes of padding before it
  double MinSampleRate;
  int ParamE;
  int ParamF;
  int BaseClock; // Hz; every listed rate divides it
  int ParamG;
  int ParamH;
  unsigned char ReservedArea[784]; // never read or written by the library
  int ParamI;
  double* GainList; // caller's array: gain factors, ascending
  double* RateList; // caller's array: sampling rates, descending
};
#pragma pack(pop)
#if !defined(__cplusplus)
typedef struct CardStruct CardStruct;
#endif

#if defined(_M_IX86) || defined(__i386__)
#include <stddef.h>
OXAUSB_LAYOUT_CHECK(sizeof(struct CardStruct) == 888,
                    "CardStruct must be 888 bytes on 32-bit targets");
OXAUSB_LAYOUT_CHECK(offsetof(struct CardStruct, ParamD) == 48, "CardStruct layout");
OXAUSB_LAYOUT_CHECK(offsetof(struct CardStruct, MaxSampleRate) == 56, "CardStruct layout");
OXAUSB_LAYOUT_CHECK(offsetof(struct CardStruct, MinSampleRate) == 64, "CardStruct layout");
OXAUSB_LAYOUT_CHECK(offsetof(struct CardStruct, ParamE) == 72, "CardStruct layout");
OXAUSB_LAYOUT_CHECK(offsetof(struct CardStruct, BaseClock) == 80, "CardStruct layout");
OXAUSB_LAYOUT_CHECK(offsetof(struct CardStruct, ParamH) == 88, "CardStruct layout");
OXAUSB_LAYOUT_CHECK(offsetof(struct CardStruct, ReservedArea) == 92, "CardStruct layout");
OXAUSB_LAYOUT_CHECK(offsetof(struct CardStruct, ParamI) == 876, "CardStruct layout");
OXAUSB_LAYOUT_CHECK(offsetof(struct CardStruct, GainList) == 880, "CardStruct layout");
OXAUSB_LAYOUT_CHECK(offsetof(struct CardStruct, RateList) == 884, "CardStruct layout");
#endif

// 0: a supported card answers. 256: the identity is not supported; 257: the
// reply pipe did not open (no card); 258: the control channel did not open;
// 259: the identity read failed.
OXAUSB_API int OXAUSB_CDECL Check_Card(void);

// Sends the acquisition settings. 0 ok; 2/3 pipe/channel not opened; 5 write
// failed; 6 acknowledgement not read; 7 channel above 31; 8 gain refused.
OXAUSB_API char OXAUSB_CDECL Set_Card(unsigned short int firstWord, unsigned int channel,
                                      unsigned int secondWord, unsigned int gain);

// The card's calibration value; 1.0 when the card holds none or cannot be asked.
OXAUSB_API void OXAUSB_CDECL Get_CARD_PARA(double* value);

// Fills *card for the attached model; only ChannelCount = -1 when unknown.
OXAUSB_API void OXAUSB_CDECL Get_CARDTYPEINFO(struct CardStruct* card);

// One whole acquisition of `count` samples (at most 32767); *status as GetData.
OXAUSB_API void OXAUSB_CDECL GetDataOnce(unsigned short int* samples, unsigned short int count,
                                         unsigned char* status);

// Continuous acquisition. StartAD: 0 ok; 2/3/5 the start frame failed (the
// session exists all the same); 3 no session could be made; 6 a session exists.
OXAUSB_API char OXAUSB_CDECL StartAD(void);
// One block of `count` samples (at most 32767). *status: 0 ok; 4 read request
// failed or no session; 6 block read failed; 7 count too large; 102 block read,
// and the card's FIFO overflowed since the last 102.
OXAUSB_API void OXAUSB_CDECL GetData(unsigned short int* samples, unsigned short int count,
                                     unsigned char* status);
// Ends the session: 0, or 2/3/5 when the stop frame failed; see README for the
// bounded wait.
OXAUSB_API char OXAUSB_CDECL StopAD(void);

#endif
