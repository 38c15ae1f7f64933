// One application session over the eight functions, written down call by
// call: every result code, the descriptor's bytes, the calibration value and
// a digest of every block's samples. A run with recording on and its replay
// must give the same transcript. Used in-process on Linux and by the Win32
// client under Wine (tests/wine/trace_client.cpp).
#pragma once

#include "client_checks.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace oxatest {

struct SessionPlan {
  unsigned blocks = 6;            // GetData calls between StartAD and StopAD
  unsigned short block = 256;     // samples per GetData
  unsigned short firstWord = 799; // Set_Card's arguments
  unsigned channel = 0;
  unsigned secondWord = 1;
  unsigned gain = 1;
};

inline std::uint64_t Digest(const void* data, std::size_t size) {
  std::uint64_t h = 1469598103934665603ull; // FNV-1a
  const auto* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) {
    h = (h ^ p[i]) * 1099511628211ull;
  }
  return h;
}

inline std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline std::string Format(const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

// `afterEach` (when given) runs after each line is written.
inline std::vector<std::string> RunSession(const Api& api, const SessionPlan& plan,
                                           const std::function<void()>& afterEach = {}) {
  struct Lines : std::vector<std::string> {
    const std::function<void()>* after = nullptr;
    void push_back(std::string line) {
      std::vector<std::string>::push_back(std::move(line));
      if (after != nullptr && *after) {
        (*after)();
      }
    }
  } t;
  t.after = &afterEach;
  t.push_back(Format("Check_Card %d", api.Check_Card()));
  double calibration = -1;
  api.Get_CARD_PARA(&calibration);
  t.push_back(Format("Get_CARD_PARA %.17g", calibration));
  CardStruct card;
  std::memset(&card, 0xA5, sizeof card);
  double gains[16], rates[16];
  std::memset(gains, 0, sizeof gains);
  std::memset(rates, 0, sizeof rates);
  card.GainList = gains;
  card.RateList = rates;
  api.Get_CARDTYPEINFO(&card);
  card.GainList = nullptr; // the addresses differ from run to run
  card.RateList = nullptr;
  t.push_back(Format("Get_CARDTYPEINFO channels %d, record %016llx, gains %016llx, rates %016llx",
                     card.ChannelCount, static_cast<unsigned long long>(Digest(&card, sizeof card)),
                     static_cast<unsigned long long>(Digest(gains, sizeof gains)),
                     static_cast<unsigned long long>(Digest(rates, sizeof rates))));
  t.push_back(Format("Set_Card %d",
                     api.Set_Card(plan.firstWord, plan.channel, plan.secondWord, plan.gain)));
  std::vector<unsigned short> samples(plan.block);
  unsigned char status = 0xEE;
  api.GetDataOnce(samples.data(), plan.block, &status);
  t.push_back(Format("GetDataOnce %d, samples %016llx", status,
                     static_cast<unsigned long long>(Digest(samples.data(), samples.size() * 2))));
  t.push_back(Format("StartAD %d", api.StartAD()));
  for (unsigned i = 0; i < plan.blocks; ++i) {
    std::memset(samples.data(), 0, samples.size() * 2);
    status = 0xEE;
    api.GetData(samples.data(), plan.block, &status);
    t.push_back(
        Format("GetData %u: %d, samples %016llx", i, status,
               static_cast<unsigned long long>(Digest(samples.data(), samples.size() * 2))));
  }
  t.push_back(Format("StopAD %d", api.StopAD()));
  t.push_back(Format("Check_Card %d", api.Check_Card()));
  return std::move(static_cast<std::vector<std::string>&>(t));
}

} // namespace oxatest
