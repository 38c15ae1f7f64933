// Fuzz target for the bridge's messages: any bytes, as a request to the
// bridge and as a reply to the x64 DLL. A request that parses is served over
// a library that writes as much as each call's arguments allow, into a shared
// area of exactly its size; a reply that parses is taken into a caller's
// record with lists of exactly ten elements. AddressSanitizer reports any
// write past them.
#include "bridge/protocol.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

void OXAUSB_CDECL Read(unsigned short int* samples, unsigned short int count,
                       unsigned char* status) {
  std::memset(samples, 0x5A, 2u * count);
  *status = 0;
}
void OXAUSB_CDECL Describe(CardStruct* card) {
  card->ChannelCount = 16;
  card->GainCount = 10;
  for (int i = 0; i < 10; ++i) {
    card->GainList[i] = i;
    card->RateList[i] = i;
  }
}
int OXAUSB_CDECL Check() {
  return 0;
}
void OXAUSB_CDECL Para(double* value) {
  *value = 1.0;
}
char OXAUSB_CDECL Set(unsigned short int, unsigned int, unsigned int, unsigned int) {
  return 0;
}
char OXAUSB_CDECL Start() {
  return 0;
}
const oxabridge::Library kLibrary = {Check, Read, Read, Describe, Para, Set, Start, Start};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  oxabridge::Request request;
  if (oxabridge::ParseRequest(data, size, request) && request.call != oxabridge::Call::Hello) {
    std::vector<std::uint8_t> area(oxabridge::kSharedAreaBytes);
    oxabridge::Serve(request, area.data(), kLibrary);
  }
  oxabridge::Reply reply;
  if (oxabridge::ParseReply(data, size, reply)) {
    std::vector<std::uint8_t> area(oxabridge::kSharedAreaBytes);
    std::vector<double> gains(oxabridge::kListRoom), rates(oxabridge::kListRoom);
    CardStruct card = {};
    card.GainList = gains.data();
    card.RateList = rates.data();
    oxabridge::TakeRecord(area.data(), reply, card);
  }
  return 0;
}
