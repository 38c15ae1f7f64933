// Get_CARDTYPEINFO as an application sees it, for every card setting of a
// table: what the call leaves in the caller's record and lists, byte for
// byte. Built for 32 bits (the simulated DLL in-process) and for x64 (the x64
// DLL through the bridge); cardtype_compare.cmake runs both and wants the same
// lines from each.
//
//   cardtype_probe <OXAUSB.dll>
//
// For each setting the DLL is loaded with OXAUSB_SIM_CARD set to it (the x64
// DLL's bridge inherits it) and freed after. Three calls each:
//   full   record and both lists of 10 pre-filled with byte patterns (the
//          lists with signalling NaNs)
//   tight  with no descriptor: null and never-mapped list pointers, both ways
//          round (the DLL does not follow them); with one: lists of exactly
//          GainCount and RateCount elements, each ending where an
//          inaccessible page begins
// Every line is "<setting> <call> record <hex> gains <hex> rates <hex>"; a
// changed list pointer is a line of its own. A page fault ends the program.
#include "oxausb.h"

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using CardTypeInfoFn = void(OXAUSB_CDECL*)(CardStruct*);

// The bytes of CardStruct before the two pointers (the same on both targets).
constexpr std::size_t kRecordBytes = offsetof(CardStruct, GainList);
constexpr std::size_t kListBytes = 10 * sizeof(double);

const char* const kSettings[] = {
    "model=0",  "model=1",  "model=2",  "model=3",  "model=4",  "model=5",  "model=6",
    "model=7",  "model=8",  "model=9",  "model=10", "model=11", "model=12", "model=13",
    "model=14", "model=15", "model=16", "model=17", "model=18", "model=19", "model=20",
    "model=21", "model=22", "model=23", "model=24", "model=25", "model=26", "model=27",
    "model=28", "model=29", "card=absent", "identity=24", "identity=25,model=7", "identity=26,model=7",
    "fail=identity", "fail=channel",
};

std::string Hex(const void* data, std::size_t bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  const auto* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < bytes; ++i) {
    text += kDigits[p[i] >> 4];
    text += kDigits[p[i] & 15];
  }
  return text;
}

// A region of two pages: the first read-write, the second inaccessible.
class FencedPage {
public:
  FencedPage()
      : base_(static_cast<unsigned char*>(
            VirtualAlloc(nullptr, 2 * kPage, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE))) {
    DWORD old = 0;
    if (base_ == nullptr || !VirtualProtect(base_ + kPage, kPage, PAGE_NOACCESS, &old)) {
      std::fprintf(stderr, "no fenced page\n");
      std::exit(1);
    }
  }
  ~FencedPage() { VirtualFree(base_, 0, MEM_RELEASE); }
  FencedPage(const FencedPage&) = delete;
  FencedPage& operator=(const FencedPage&) = delete;
  // `count` doubles that end where the inaccessible page begins.
  double* Tail(std::size_t count) const {
    return reinterpret_cast<double*>(base_ + kPage - count * sizeof(double));
  }

private:
  static constexpr std::size_t kPage = 4096;
  unsigned char* base_;
};

// An address that is reserved and never mapped.
double* Unmapped() {
  static void* reserved = VirtualAlloc(nullptr, 65536, MEM_RESERVE, PAGE_NOACCESS);
  return static_cast<double*>(reserved);
}

void FillRecord(CardStruct& card) {
  auto* bytes = reinterpret_cast<unsigned char*>(&card);
  for (std::size_t i = 0; i < kRecordBytes; ++i) {
    bytes[i] = static_cast<unsigned char>(i * 37 + 11);
  }
}

// Signalling NaNs for the gains (a floating-point move quiets them), a plain
// pattern for the rates.
void FillLists(double* gains, std::size_t gainCount, double* rates, std::size_t rateCount) {
  for (std::size_t i = 0; i < gainCount; ++i) {
    const std::uint64_t bits = 0x7FF4A5A5A5A5A500ull | i;
    std::memcpy(gains + i, &bits, sizeof(bits));
  }
  auto* rateBytes = reinterpret_cast<unsigned char*>(rates);
  for (std::size_t i = 0; i < rateCount * sizeof(double); ++i) {
    rateBytes[i] = static_cast<unsigned char>(0xC3 ^ i);
  }
}

void Print(const char* setting, const char* call, const CardStruct& card, const double* gains,
           std::size_t gainCount, const double* rates, std::size_t rateCount) {
  std::printf("%s %s record %s gains %s rates %s\n", setting, call,
              Hex(&card, kRecordBytes).c_str(),
              gains != nullptr ? Hex(gains, gainCount * sizeof(double)).c_str() : "-",
              rates != nullptr ? Hex(rates, rateCount * sizeof(double)).c_str() : "-");
}

void ExpectPointers(const char* setting, const char* call, const CardStruct& card,
                    const double* gains, const double* rates) {
  if (card.GainList != gains || card.RateList != rates) {
    std::printf("%s %s: the list pointers changed\n", setting, call);
  }
}

void Probe(const char* setting, CardTypeInfoFn getCardTypeInfo) {
  CardStruct card;
  double gains[10];
  double rates[10];
  FillRecord(card);
  FillLists(gains, 10, rates, 10);
  card.GainList = gains;
  card.RateList = rates;
  getCardTypeInfo(&card);
  ExpectPointers(setting, "full", card, gains, rates);
  Print(setting, "full", card, gains, 10, rates, 10);

  if (card.ChannelCount == -1) {
    double* const pointers[2][2] = {{nullptr, Unmapped()}, {Unmapped(), nullptr}};
    for (const auto& pair : pointers) {
      FillRecord(card);
      card.GainList = pair[0];
      card.RateList = pair[1];
      getCardTypeInfo(&card);
      ExpectPointers(setting, "tight", card, pair[0], pair[1]);
      Print(setting, "tight", card, nullptr, 0, nullptr, 0);
    }
    return;
  }
  const std::size_t gainCount = static_cast<std::size_t>(card.GainCount);
  const std::size_t rateCount = static_cast<std::size_t>(card.RateCount);
  if (gainCount > 10 || rateCount > 10) {
    std::printf("%s: counts %d and %d are more than the lists hold\n", setting, card.GainCount,
                card.RateCount);
    return;
  }
  const FencedPage gainPage;
  const FencedPage ratePage;
  double* tightGains = gainPage.Tail(gainCount);
  double* tightRates = ratePage.Tail(rateCount);
  FillRecord(card);
  FillLists(tightGains, gainCount, tightRates, rateCount);
  card.GainList = tightGains;
  card.RateList = tightRates;
  getCardTypeInfo(&card);
  ExpectPointers(setting, "tight", card, tightGains, tightRates);
  Print(setting, "tight", card, tightGains, gainCount, tightRates, rateCount);
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: cardtype_probe <OXAUSB.dll>\n");
    return 2;
  }
  for (const char* setting : kSettings) {
    const std::string card = std::string(setting) + ",pacing=none,messages=print";
    // The C runtime's copy (the DLL in-process reads that) and the process's
    // own (a bridge started now inherits that).
    _putenv_s("OXAUSB_SIM_CARD", card.c_str());
    SetEnvironmentVariableA("OXAUSB_SIM_CARD", card.c_str());
    HMODULE dll = LoadLibraryA(argv[1]);
    const FARPROC proc = dll != nullptr ? GetProcAddress(dll, MAKEINTRESOURCEA(4)) : nullptr;
    if (proc == nullptr) {
      std::fprintf(stderr, "cannot load Get_CARDTYPEINFO from %s\n", argv[1]);
      return 1;
    }
    Probe(setting, reinterpret_cast<CardTypeInfoFn>(reinterpret_cast<void (*)()>(proc)));
    std::fflush(stdout);
    FreeLibrary(dll);
  }
  return 0;
}
