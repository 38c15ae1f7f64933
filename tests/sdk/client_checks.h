// Checks shared by the programs that drive OXAUSB from the outside: the
// LoadLibrary client (tests/wine), and the clients linked against an import
// library or the installed package (tests/sdk). Each program reaches the eight
// functions its own way and hands them over in an `Api`.
//
// Freestanding on purpose: no C or C++ library, so that the MSVC-style client
// can be linked with no C runtime at all. Each program defines WriteLine.
#pragma once

#include "oxausb.h"

#include <stddef.h>

namespace oxatest {

// Provided by each program: writes one line of text to standard output.
void WriteLine(const char* text);

struct Api {
  int(OXAUSB_CDECL* Check_Card)(void);
  void(OXAUSB_CDECL* GetData)(unsigned short int*, unsigned short int, unsigned char*);
  void(OXAUSB_CDECL* GetDataOnce)(unsigned short int*, unsigned short int, unsigned char*);
  void(OXAUSB_CDECL* Get_CARDTYPEINFO)(CardStruct*);
  void(OXAUSB_CDECL* Get_CARD_PARA)(double*);
  char(OXAUSB_CDECL* Set_Card)(unsigned short int, unsigned int, unsigned int, unsigned int);
  char(OXAUSB_CDECL* StartAD)(void);
  char(OXAUSB_CDECL* StopAD)(void);
};

// Fills `api` from the eight functions' addresses in the order of their
// ordinals (1 Check_Card to 8 StopAD), as GetProcAddress gives them. Each goes
// through the generic function pointer type that the conversion warnings accept.
template <typename F, typename Proc> void BindProc(F& target, Proc proc) {
  target = reinterpret_cast<F>(reinterpret_cast<void (*)()>(proc));
}
template <typename Proc> void BindInOrdinalOrder(Api& api, const Proc (&procs)[8]) {
  BindProc(api.Check_Card, procs[0]);
  BindProc(api.GetData, procs[1]);
  BindProc(api.GetDataOnce, procs[2]);
  BindProc(api.Get_CARDTYPEINFO, procs[3]);
  BindProc(api.Get_CARD_PARA, procs[4]);
  BindProc(api.Set_Card, procs[5]);
  BindProc(api.StartAD, procs[6]);
  BindProc(api.StopAD, procs[7]);
}

// ---- reporting -------------------------------------------------------------

inline int& Failures() {
  static int failures = 0;
  return failures;
}

class Line {
public:
  Line& operator<<(const char* text) {
    while (*text != '\0' && used_ + 1 < sizeof(buffer_)) {
      buffer_[used_++] = *text++;
    }
    buffer_[used_] = '\0';
    return *this;
  }
  // Integers and doubles are formatted here, in 32-bit arithmetic: a 32-bit
  // client without a C runtime has no helpers for 64-bit division.
  Line& operator<<(long value) {
    char digits[12];
    unsigned int n = 0;
    unsigned long magnitude =
        value < 0 ? 0ul - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    do {
      digits[n++] = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) {
      *this << "-";
    }
    char text[2] = {0, 0};
    while (n > 0) {
      text[0] = digits[--n];
      *this << text;
    }
    return *this;
  }
  Line& operator<<(int value) { return *this << static_cast<long>(value); }
  Line& operator<<(unsigned int value) { return *this << static_cast<long>(value); }
  // Fixed point with six decimals: enough to tell the values here apart.
  Line& operator<<(double value) {
    if (!(value == value)) {
      return *this << "nan";
    }
    if (value < 0) {
      *this << "-";
      value = -value;
    }
    if (value >= 2.0e9) {
      return *this << "huge";
    }
    long whole = static_cast<long>(value);
    long micros = static_cast<long>((value - static_cast<double>(whole)) * 1e6 + 0.5);
    if (micros >= 1000000) {
      ++whole;
      micros -= 1000000;
    }
    *this << whole << ".";
    for (long scale = 100000; scale > 0; scale /= 10) {
      *this << (micros / scale) % 10;
    }
    return *this;
  }
  const char* text() const { return buffer_; }

private:
  char buffer_[256] = {};
  unsigned int used_ = 0;
};

inline void Fail(const Line& line) {
  ++Failures();
  Line out;
  out << "FAIL: " << line.text();
  WriteLine(out.text());
}

inline void Expect(bool ok, const Line& line) {
  if (!ok) {
    Fail(line);
  }
}

template <typename T, typename U> void ExpectEq(const char* what, T actual, U expected) {
  Line line;
  line << what << ": got " << actual << ", expected " << expected;
  Expect(actual == static_cast<T>(expected), line);
}

// Prints the outcome; the exit code of the program.
inline int Summary() {
  if (Failures() != 0) {
    Line line;
    line << Failures() << " check(s) failed";
    WriteLine(line.text());
    return 1;
  }
  WriteLine("all checks passed");
  return 0;
}

inline double Abs(double x) {
  return x < 0 ? -x : x;
}

// ---- raw memory ------------------------------------------------------------

inline void Fill(void* target, unsigned char byte, unsigned int size) {
  volatile unsigned char* p = static_cast<unsigned char*>(target);
  for (unsigned int i = 0; i < size; ++i) {
    p[i] = byte;
  }
}

// The value of type T stored at `offset` of `raw`, read byte by byte.
template <typename T> T Load(const unsigned char* raw, unsigned int offset) {
  T value;
  volatile unsigned char* out = reinterpret_cast<unsigned char*>(&value);
  for (unsigned int i = 0; i < sizeof(T); ++i) {
    out[i] = raw[offset + i];
  }
  return value;
}

template <typename T> void Store(unsigned char* raw, unsigned int offset, T value) {
  const volatile unsigned char* in = reinterpret_cast<const unsigned char*>(&value);
  for (unsigned int i = 0; i < sizeof(T); ++i) {
    raw[offset + i] = in[i];
  }
}

// ---- the CardStruct layout, as the application sees it ---------------------

// Byte offsets of the 32-bit layout. Up to ParamI they hold on every target;
// the two pointers follow ParamI at the pointer alignment.
constexpr unsigned int kParamIOffset = 876;
constexpr unsigned int kGainListOffset = 880;
constexpr unsigned int kRateListOffset = kGainListOffset + sizeof(void*);
constexpr unsigned int kCardStructSize = kRateListOffset + sizeof(void*);
static_assert(sizeof(CardStruct) == kCardStructSize, "CardStruct size as the caller compiles it");
static_assert(sizeof(void*) != 4 || sizeof(CardStruct) == 888, "888 bytes on 32-bit targets");

// Byte ranges that the library never writes: the padding before the first
// double and ReservedArea.
struct Range {
  unsigned int begin, end;
};
constexpr Range kNeverWritten[] = {{52, 56}, {92, kParamIOffset}};

struct IntField {
  const char* name;
  unsigned int offset;
  int value; // written for the default simulated card (model 27)
};
struct DoubleField {
  const char* name;
  unsigned int offset;
  double value;
};

// The descriptor of model 27, the simulator's default card.
constexpr IntField kModel27Ints[] = {
    {"ChannelCount", 0, 16},
    {"GainCount", 4, 10},
    {"RateCount", 8, 10},
    {"ParamA", 12, 1},
    {"ParamB", 16, 1},
    {"ParamC[0]", 20, 0},
    {"ParamC[1]", 24, 0},
    {"ParamC[2]", 28, 0},
    {"ParamC[3]", 32, 0},
    {"ParamC[4]", 36, 0},
    {"ParamC[5]", 40, 0},
    {"ParamC[6]", 44, 0},
    {"ParamD", 48, 2},
    {"ParamE", 72, 10000},
    {"ParamF", 76, 0},
    {"BaseClock", 80, 8192000},
    {"ParamG", 84, 8},
    {"ParamH", 88, 1},
    {"ParamI", kParamIOffset, 0},
};
constexpr DoubleField kModel27Doubles[] = {
    {"MaxSampleRate", 56, 102400.0},
    {"MinSampleRate", 64, 125.0},
};
constexpr double kTenGainList[10] = {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000};
constexpr double k102400RateList[10] = {102400, 51200, 25600, 20480, 12800,
                                        10240,  5120,  2560,  2048,  1280};

constexpr unsigned char kRecordCanary = 0xA5;
constexpr double kListCanary = -777.25;

// A canary-filled record whose GainList and RateList point to canary-filled
// arrays of `kListRoom` doubles.
struct CanaryRecord {
  static constexpr unsigned int kListRoom = 12;
  alignas(8) unsigned char raw[kCardStructSize];
  double gains[kListRoom];
  double rates[kListRoom];

  void Reset() {
    Fill(raw, kRecordCanary, sizeof(raw));
    for (unsigned int i = 0; i < kListRoom; ++i) {
      gains[i] = kListCanary;
      rates[i] = kListCanary;
    }
    Store<double*>(raw, kGainListOffset, gains);
    Store<double*>(raw, kRateListOffset, rates);
  }
  CardStruct* record() { return reinterpret_cast<CardStruct*>(raw); }

  // Bytes in [begin, end) still hold the canary.
  bool Untouched(unsigned int begin, unsigned int end) const {
    for (unsigned int i = begin; i < end; ++i) {
      if (raw[i] != kRecordCanary) {
        return false;
      }
    }
    return true;
  }
  bool PointersKept() const {
    return Load<double*>(raw, kGainListOffset) == gains &&
           Load<double*>(raw, kRateListOffset) == rates;
  }
  static bool ListKept(const double* list, unsigned int from) {
    for (unsigned int i = from; i < kListRoom; ++i) {
      if (list[i] != kListCanary) {
        return false;
      }
    }
    return true;
  }
};

// The struct as the caller compiles it puts each field where the table says.
inline void CheckCallerLayout() {
  struct Offset {
    const char* name;
    size_t actual;
    unsigned int expected;
  };
  static constexpr Offset kOffsets[] = {
      {"ChannelCount", offsetof(CardStruct, ChannelCount), 0},
      {"ParamC", offsetof(CardStruct, ParamC), 20},
      {"ParamD", offsetof(CardStruct, ParamD), 48},
      {"MaxSampleRate", offsetof(CardStruct, MaxSampleRate), 56},
      {"MinSampleRate", offsetof(CardStruct, MinSampleRate), 64},
      {"BaseClock", offsetof(CardStruct, BaseClock), 80},
      {"ParamH", offsetof(CardStruct, ParamH), 88},
      {"ReservedArea", offsetof(CardStruct, ReservedArea), 92},
      {"ParamI", offsetof(CardStruct, ParamI), kParamIOffset},
      {"GainList", offsetof(CardStruct, GainList), kGainListOffset},
      {"RateList", offsetof(CardStruct, RateList), kRateListOffset},
  };
  for (const Offset& o : kOffsets) {
    Line what;
    what << "offset of " << o.name;
    ExpectEq(what.text(), static_cast<unsigned int>(o.actual), o.expected);
  }
}

// ---- no card attached --------------------------------------------------------

inline void CheckWithoutCard(const Api& api) {
  WriteLine("no card: Check_Card, Get_CARD_PARA, Get_CARDTYPEINFO, argument checks");
  CheckCallerLayout();
  ExpectEq("Check_Card without a card", api.Check_Card(), 257);

  double value = kListCanary;
  api.Get_CARD_PARA(&value);
  ExpectEq("Get_CARD_PARA without a card", value, 1.0);

  static CanaryRecord card;
  card.Reset();
  api.Get_CARDTYPEINFO(card.record());
  ExpectEq("ChannelCount without a card", Load<int>(card.raw, 0), -1);
  Expect(card.Untouched(4, kGainListOffset), Line() << "record beyond ChannelCount was written");
  Expect(card.PointersKept(), Line() << "GainList or RateList was changed");
  Expect(CanaryRecord::ListKept(card.gains, 0) && CanaryRecord::ListKept(card.rates, 0),
         Line() << "a caller array was written without a descriptor");

  // The argument checks come before any transfer; valid arguments then fail
  // for want of a card (2: no pipe).
  struct SetCardCase {
    unsigned short firstWord;
    unsigned int channel, secondWord, gain;
    int expected;
  };
  static constexpr SetCardCase kSetCard[] = {
      {799, 0, 1, 1, 2}, {799, 31, 1, 1000, 2}, {799, 32, 1, 1, 7},
      {799, 0, 1, 3, 8}, {799, 40, 1, 3, 7},    {799, 0, 1, 0, 8},
  };
  for (const SetCardCase& c : kSetCard) {
    Line what;
    what << "Set_Card(" << c.firstWord << ", " << c.channel << ", " << c.secondWord << ", "
         << c.gain << ") without a card";
    ExpectEq(what.text(),
             static_cast<int>(api.Set_Card(c.firstWord, c.channel, c.secondWord, c.gain)),
             c.expected);
  }

  static unsigned short samples[16];
  struct BlockCase {
    const char* what;
    void(OXAUSB_CDECL* read)(unsigned short int*, unsigned short int, unsigned char*);
    unsigned short count;
    int expected;
  };
  const BlockCase kBlocks[] = {
      {"GetDataOnce(16) without a card", api.GetDataOnce, 16, 2},
      {"GetDataOnce(32768)", api.GetDataOnce, 32768, 7},
      {"GetData(16) without a session", api.GetData, 16, 4},
      {"GetData(32768)", api.GetData, 32768, 7},
  };
  for (const BlockCase& c : kBlocks) {
    Fill(samples, 0x5A, sizeof(samples));
    unsigned char status = 0xEE;
    c.read(samples, c.count, &status);
    ExpectEq(c.what, static_cast<int>(status), c.expected);
    bool kept = true;
    for (unsigned short s : samples) {
      kept = kept && s == 0x5A5A;
    }
    Expect(kept, Line() << c.what << ": samples written although no block was read");
  }
}

// ---- the default simulated card ------------------------------------------------

inline bool NotAllEqual(const unsigned short* samples, unsigned int count) {
  for (unsigned int i = 1; i < count; ++i) {
    if (samples[i] != samples[0]) {
      return true;
    }
  }
  return false;
}

inline void CheckDescriptor(const Api& api) {
  WriteLine("simulated card: Get_CARDTYPEINFO");
  static CanaryRecord card;
  for (int call = 0; call < 2; ++call) { // the record is never cleared first
    card.Reset();
    api.Get_CARDTYPEINFO(card.record());
    for (const IntField& f : kModel27Ints) {
      ExpectEq(f.name, Load<int>(card.raw, f.offset), f.value);
    }
    for (const DoubleField& f : kModel27Doubles) {
      ExpectEq(f.name, Load<double>(card.raw, f.offset), f.value);
    }
    for (const Range& r : kNeverWritten) {
      Expect(card.Untouched(r.begin, r.end),
             Line() << "bytes " << r.begin << " to " << r.end << " were written");
    }
    Expect(card.PointersKept(), Line() << "GainList or RateList was changed");
    const unsigned int gains = static_cast<unsigned int>(Load<int>(card.raw, 4));
    const unsigned int rates = static_cast<unsigned int>(Load<int>(card.raw, 8));
    for (unsigned int i = 0; i < 10 && i < gains; ++i) {
      Line what;
      what << "GainList[" << i << "]";
      ExpectEq(what.text(), card.gains[i], kTenGainList[i]);
    }
    for (unsigned int i = 0; i < 10 && i < rates; ++i) {
      Line what;
      what << "RateList[" << i << "]";
      ExpectEq(what.text(), card.rates[i], k102400RateList[i]);
      // Every listed rate divides the base clock.
      const int baseClock = Load<int>(card.raw, 80);
      const double quotient = baseClock / card.rates[i];
      Expect(quotient == static_cast<double>(static_cast<int>(quotient)),
             Line() << "rate " << card.rates[i] << " does not divide " << baseClock);
    }
    Expect(CanaryRecord::ListKept(card.gains, gains) && CanaryRecord::ListKept(card.rates, rates),
           Line() << "an element beyond the count was written");
  }
}

inline void CheckSimulatedCard(const Api& api) {
  WriteLine("simulated card: Check_Card, Get_CARD_PARA");
  CheckCallerLayout();
  ExpectEq("Check_Card", api.Check_Card(), 0);
  double value = kListCanary;
  api.Get_CARD_PARA(&value);
  Expect(Abs(value - 1.0235) < 1e-12, Line()
                                          << "Get_CARD_PARA: got " << value << ", expected 1.0235");

  CheckDescriptor(api);

  WriteLine("simulated card: Set_Card");
  struct SetCardCase {
    unsigned short firstWord;
    unsigned int channel, secondWord, gain;
    int expected;
  };
  static constexpr SetCardCase kSetCard[] = {
      {799, 32, 1, 1, 7}, {799, 0, 1, 3, 8}, {799, 0, 1, 1, 0}, // the last one governs
  };
  for (const SetCardCase& c : kSetCard) {
    Line what;
    what << "Set_Card(" << c.firstWord << ", " << c.channel << ", " << c.secondWord << ", "
         << c.gain << ")";
    ExpectEq(what.text(),
             static_cast<int>(api.Set_Card(c.firstWord, c.channel, c.secondWord, c.gain)),
             c.expected);
  }

  WriteLine("simulated card: GetDataOnce");
  static unsigned short samples[1024];
  unsigned char status = 0xEE;
  api.GetDataOnce(samples, 256, &status);
  ExpectEq("GetDataOnce(256) status", static_cast<int>(status), 0);
  Expect(NotAllEqual(samples, 256), Line() << "GetDataOnce(256): every sample is the same");
  status = 0xEE;
  api.GetDataOnce(samples, 32768, &status);
  ExpectEq("GetDataOnce(32768) status", static_cast<int>(status), 7);

  WriteLine("simulated card: StartAD, GetData, StopAD (two sessions)");
  for (int session = 0; session < 2; ++session) {
    ExpectEq("StartAD", static_cast<int>(api.StartAD()), 0);
    ExpectEq("StartAD while a session runs", static_cast<int>(api.StartAD()), 6);
    for (int block = 0; block < 3; ++block) {
      status = 0xEE;
      api.GetData(samples, 1024, &status);
      ExpectEq("GetData(1024) status", static_cast<int>(status), 0);
      Expect(NotAllEqual(samples, 1024), Line() << "GetData(1024): every sample is the same");
    }
    ExpectEq("StopAD", static_cast<int>(api.StopAD()), 0);
  }
  status = 0xEE;
  api.GetData(samples, 16, &status);
  ExpectEq("GetData after StopAD", static_cast<int>(status), 4);
}

} // namespace oxatest
