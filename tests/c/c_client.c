/* A C application of OXAUSB: compiled as C, it includes oxausb.h and calls the
 * eight functions by their plain names, linked through an import library
 * (Windows: libOXAUSB.dll.a with MinGW gcc, OXAUSB.lib with clang in MSVC
 * mode and lld-link, no C runtime) or liboxausb.so (Linux). It runs against
 * the default simulated card and exits 0 when every check passed.
 *
 * Checks: Check_Card, Get_CARD_PARA, Get_CARDTYPEINFO read through the
 * struct's own fields (a layout that differs from the library's shows as wrong
 * values and written reserved bytes), Set_Card's argument checks and a set-up,
 * one GetDataOnce block, and two short continuous sessions. */
#include "oxausb.h"

#include "c_output.h"

#include <stddef.h>

static int failures;

/* ---- one line of text, formatted without a C library ---- */

static char line[256];
static unsigned int used;

static void Put(const char* text) {
  while (*text != '\0' && used + 1 < sizeof(line)) {
    line[used++] = *text++;
  }
  line[used] = '\0';
}

static void PutInt(long value) {
  char digits[12];
  unsigned int n = 0;
  unsigned long magnitude = value < 0 ? 0ul - (unsigned long)value : (unsigned long)value;
  char text[2] = {0, 0};
  do {
    digits[n++] = (char)('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) {
    Put("-");
  }
  while (n > 0) {
    text[0] = digits[--n];
    Put(text);
  }
}

/* Fixed point, three decimals: enough for the values here. */
static void PutDouble(double value) {
  long thousandths;
  if (value < 0) {
    Put("-");
    value = -value;
  }
  if (value > 2.0e6) {
    Put("huge");
    return;
  }
  thousandths = (long)(value * 1000.0 + 0.5);
  PutInt(thousandths / 1000);
  Put(".");
  PutInt(thousandths / 100 % 10);
  PutInt(thousandths / 10 % 10);
  PutInt(thousandths % 10);
}

static void EndLine(void) {
  WriteLine(line);
  used = 0;
  line[0] = '\0';
}

static void ExpectInt(const char* what, long got, long expected) {
  if (got != expected) {
    ++failures;
    Put("FAIL: ");
    Put(what);
    Put(": got ");
    PutInt(got);
    Put(", expected ");
    PutInt(expected);
    EndLine();
  }
}

static void ExpectDouble(const char* what, double got, double expected) {
  double difference = got - expected;
  if (difference < 0) {
    difference = -difference;
  }
  if (!(difference <= 1e-9)) {
    ++failures;
    Put("FAIL: ");
    Put(what);
    Put(": got ");
    PutDouble(got);
    Put(", expected ");
    PutDouble(expected);
    EndLine();
  }
}

static void ExpectTrue(const char* what, int ok) {
  if (!ok) {
    ++failures;
    Put("FAIL: ");
    Put(what);
    EndLine();
  }
}

static void Say(const char* text) {
  Put(text);
  EndLine();
}

/* ---- the checks ---- */

enum { kCanary = 0xA5 };

static void CheckDescriptor(void) {
  static const double kGains[10] = {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000};
  static const double kRates[10] = {102400, 51200, 25600, 20480, 12800,
                                    10240,  5120,  2560,  2048,  1280};
  static CardStruct card;
  static double gains[12];
  static double rates[12];
  unsigned char* raw = (unsigned char*)&card;
  unsigned int i;
  int reservedKept = 1;

  Say("Get_CARDTYPEINFO");
  for (i = 0; i < sizeof(card); ++i) {
    raw[i] = kCanary;
  }
  for (i = 0; i < 12; ++i) {
    gains[i] = -1.0;
    rates[i] = -1.0;
  }
  card.GainList = gains;
  card.RateList = rates;
  Get_CARDTYPEINFO(&card);

  ExpectInt("ChannelCount", card.ChannelCount, 16);
  ExpectInt("GainCount", card.GainCount, 10);
  ExpectInt("RateCount", card.RateCount, 10);
  ExpectInt("ParamD", card.ParamD, 2);
  ExpectDouble("MaxSampleRate", card.MaxSampleRate, 102400.0);
  ExpectDouble("MinSampleRate", card.MinSampleRate, 125.0);
  ExpectInt("ParamE", card.ParamE, 10000);
  ExpectInt("BaseClock", card.BaseClock, 8192000);
  ExpectInt("ParamG", card.ParamG, 8);
  ExpectInt("ParamH", card.ParamH, 1);
  ExpectInt("ParamI", card.ParamI, 0);
  for (i = 0; i < sizeof(card.ReservedArea); ++i) {
    reservedKept = reservedKept && card.ReservedArea[i] == kCanary;
  }
  ExpectTrue("ReservedArea untouched", reservedKept);
  ExpectTrue("GainList and RateList kept", card.GainList == gains && card.RateList == rates);
  for (i = 0; i < 10; ++i) {
    ExpectDouble("GainList[i]", gains[i], kGains[i]);
    ExpectDouble("RateList[i]", rates[i], kRates[i]);
  }
  ExpectTrue("nothing written beyond the counts", gains[10] == -1.0 && rates[10] == -1.0);
}

static int NotAllEqual(const unsigned short* samples, unsigned int count) {
  unsigned int i;
  for (i = 1; i < count; ++i) {
    if (samples[i] != samples[0]) {
      return 1;
    }
  }
  return 0;
}

static void CheckSetUp(void) {
  struct SetCardCase {
    unsigned int channel, gain;
    int expected;
  };
  /* The arguments reach the library intact: each refusal names its own
   * argument; the last case is the set-up that the acquisitions use. */
  static const struct SetCardCase kCases[] = {{32, 1, 7}, {0, 3, 8}, {31, 1000, 0}, {0, 1, 0}};
  unsigned int i;
  Say("Set_Card");
  for (i = 0; i < sizeof(kCases) / sizeof(kCases[0]); ++i) {
    ExpectInt("Set_Card(799, channel, 1, gain)",
              Set_Card(799, kCases[i].channel, 1, kCases[i].gain), kCases[i].expected);
  }
}

static void CheckAcquisitions(void) {
  static unsigned short samples[1024];
  unsigned char status = 0xEE;
  int session, block;

  Say("GetDataOnce");
  GetDataOnce(samples, 256, &status);
  ExpectInt("GetDataOnce(256) status", status, 0);
  ExpectTrue("GetDataOnce(256): the samples vary", NotAllEqual(samples, 256));
  status = 0xEE;
  GetDataOnce(samples, 32768, &status);
  ExpectInt("GetDataOnce(32768) status", status, 7);

  Say("StartAD, GetData, StopAD (two sessions)");
  for (session = 0; session < 2; ++session) {
    ExpectInt("StartAD", StartAD(), 0);
    for (block = 0; block < 3; ++block) {
      status = 0xEE;
      GetData(samples, 1024, &status);
      ExpectInt("GetData(1024) status", status, 0);
      ExpectTrue("GetData(1024): the samples vary", NotAllEqual(samples, 1024));
    }
    ExpectInt("StopAD", StopAD(), 0);
  }
  status = 0xEE;
  GetData(samples, 16, &status);
  ExpectInt("GetData after StopAD", status, 4);
}

int RunChecks(void) {
  double calibration = 0.0;
  Say("Check_Card, Get_CARD_PARA");
  ExpectInt("sizeof(CardStruct)", (long)sizeof(CardStruct),
            sizeof(void*) == 4 ? 888 : 880 + 2 * (long)sizeof(void*));
  ExpectInt("offsetof(CardStruct, MaxSampleRate)", (long)offsetof(CardStruct, MaxSampleRate), 56);
  ExpectInt("Check_Card", Check_Card(), 0);
  Get_CARD_PARA(&calibration);
  ExpectDouble("Get_CARD_PARA", calibration, 1.0235);
  CheckDescriptor();
  CheckSetUp();
  CheckAcquisitions();
  if (failures != 0) {
    Put("checks failed: ");
    PutInt(failures);
    EndLine();
    return 1;
  }
  Say("all checks passed");
  return 0;
}
