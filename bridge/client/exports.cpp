// The eight functions of the x64 OXAUSB.dll. Each forwards its call to the
// 32-bit OXAUSB.dll in oxausb-bridge.exe and gives back exactly what that
// call gave. When the bridge cannot be started or dies, each gives what the
// library gives with no card attached.
#include "oxausb.h"

#include "bridge/client/bridge_link.h"

#include <cstring>

namespace {

using oxabridge::Call;

// One call through the bridge; false when it did not reach the 32-bit DLL.
bool Forward(Call call, oxabridge::Reply& reply, std::uint32_t a0 = 0, std::uint32_t a1 = 0,
             std::uint32_t a2 = 0, std::uint32_t a3 = 0) {
  oxabridge::Lease lease;
  oxabridge::Request request;
  request.call = call;
  request.args[0] = a0;
  request.args[1] = a1;
  request.args[2] = a2;
  request.args[3] = a3;
  if (!oxabridge::CallThroughBridge(lease, request, reply, [](std::uint8_t*) {})) {
    return false;
  }
  oxabridge::Release(lease);
  return true;
}

// Set_Card's answer with no card: its argument checks, then 2 (no pipe).
char SetCardWithoutCard(unsigned int channel, unsigned int gain) {
  static constexpr unsigned int kGains[] = {1, 2, 4, 5, 8, 10, 16, 20, 50, 100, 200, 500, 1000};
  if (channel > 31) {
    return 7;
  }
  for (unsigned int accepted : kGains) {
    if (gain == accepted) {
      return 2;
    }
  }
  return 8;
}

constexpr unsigned short int kMaxSamples = 32767;

// GetData and GetDataOnce: the block arrives in the shared area (a short one
// in the reply) and is copied once into the caller's array, part by part as
// it comes; nothing is copied for a failed block.
void ReadBlock(Call call, unsigned short int* samples, unsigned short int count,
               unsigned char* status) {
  oxabridge::Lease lease;
  oxabridge::Request request;
  oxabridge::Reply reply;
  request.call = call;
  request.args[0] = count;
  const unsigned char withoutBridge = count > kMaxSamples ? 7 : call == Call::GetData ? 4 : 2;
  if (!oxabridge::CallThroughBridge(lease, request, reply, [](std::uint8_t*) {})) {
    *status = withoutBridge;
    return;
  }
  const auto result = static_cast<unsigned char>(reply.result);
  if (oxabridge::CarriesBlock(result) && !oxabridge::ReceiveBlock(lease, reply, samples, count)) {
    *status = withoutBridge; // the bridge ended while the block was on its way
    return;
  }
  oxabridge::Release(lease);
  *status = result;
}

} // namespace

int OXAUSB_CDECL Check_Card(void) {
  oxabridge::Reply reply;
  return Forward(Call::CheckCard, reply) ? reply.result : 257;
}

char OXAUSB_CDECL Set_Card(unsigned short int firstWord, unsigned int channel,
                           unsigned int secondWord, unsigned int gain) {
  oxabridge::Reply reply;
  if (!Forward(Call::SetCard, reply, firstWord, channel, secondWord, gain)) {
    return SetCardWithoutCard(channel, gain);
  }
  return static_cast<char>(reply.result);
}

void OXAUSB_CDECL Get_CARD_PARA(double* value) {
  oxabridge::Reply reply;
  *value = Forward(Call::GetCardPara, reply) ? reply.value : 1.0;
}

void OXAUSB_CDECL Get_CARDTYPEINFO(CardStruct* card) {
  oxabridge::Lease lease;
  oxabridge::Request request;
  oxabridge::Reply reply;
  request.call = Call::GetCardTypeInfo;
  if (!oxabridge::CallThroughBridge(lease, request, reply, [card](std::uint8_t* area) {
        oxabridge::PutRecord(*card, area);
      })) {
    card->ChannelCount = -1;
    return;
  }
  oxabridge::TakeRecord(lease.area, reply, *card);
  oxabridge::Release(lease);
}

void OXAUSB_CDECL GetDataOnce(unsigned short int* samples, unsigned short int count,
                              unsigned char* status) {
  ReadBlock(Call::GetDataOnce, samples, count, status);
}

char OXAUSB_CDECL StartAD(void) {
  oxabridge::Reply reply;
  return Forward(Call::StartAD, reply) ? static_cast<char>(reply.result) : 2;
}

void OXAUSB_CDECL GetData(unsigned short int* samples, unsigned short int count,
                          unsigned char* status) {
  ReadBlock(Call::GetData, samples, count, status);
}

char OXAUSB_CDECL StopAD(void) {
  oxabridge::Reply reply;
  return Forward(Call::StopAD, reply) ? static_cast<char>(reply.result) : 2;
}
