// The simulator's state at load, as OXAUSB_SIM_CARD sets it. Run as its own
// process (nothing may touch the simulator before): load_state CARDS IDENTITY MODEL
// checks that CARDS cards are listed and that the first answers IDENTITY to the
// identity read and MODEL to "M". Prints "load state ok" and exits 0 when so.
#include "platform/platform.h"
#include "platform/sim/sim_control.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

int Fail(const std::string& what) {
  std::fprintf(stderr, "load state: %s\n", what.c_str());
  return 1;
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    return Fail("usage: load_state CARDS IDENTITY MODEL");
  }
  const int cards = std::atoi(argv[1]);
  const int identity = std::atoi(argv[2]);
  const std::string model = argv[3];

  // Enumerate as the library does: the first platform call reads the variable.
  const GUID guid = {
      0x77F49320u, 0x16EFu, 0x11D2u, {0xADu, 0x51u, 0x00u, 0x60u, 0x97u, 0xB5u, 0x14u, 0xDDu}};
  HDEVINFO set = platform::SetupDiGetClassDevsA(&guid, nullptr, nullptr,
                                                DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  int listed = 0;
  for (;; ++listed) {
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    if (!platform::SetupDiEnumDeviceInterfaces(set, nullptr, &guid, static_cast<DWORD>(listed),
                                               &data)) {
      break;
    }
  }
  platform::SetupDiDestroyDeviceInfoList(set);
  if (listed != cards) {
    return Fail("listed " + std::to_string(listed) + " cards, expected " + argv[1]);
  }
  if (cards == 0) {
    std::puts("load state ok");
    return 0;
  }

  const std::string path = oxasim::CardPath(0);
  HANDLE channel = platform::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                         OPEN_EXISTING, 0, nullptr);
  std::uint8_t byte = 0;
  unsigned char request[24] = {};
  request[4] = 1;
  const auto address = reinterpret_cast<std::uintptr_t>(&byte);
  for (std::size_t i = 0; i < sizeof(void*); ++i) {
    request[8 + i] =
        static_cast<unsigned char>((static_cast<std::uint64_t>(address) >> (8 * i)) & 0xFFu);
  }
  const std::size_t size = sizeof(void*) == 4 ? 16 : 24;
  request[size == 16 ? 12 : 16] = 0x72;
  request[size == 16 ? 13 : 17] = 0x04;
  DWORD returned = 0;
  const BOOL ok = platform::DeviceIoControl(channel, 0x8000200Cu, request, static_cast<DWORD>(size),
                                            &byte, 1, &returned, nullptr);
  platform::CloseHandle(channel);
  if (!ok || byte != identity) {
    return Fail("identity " + std::to_string(byte) + ", expected " + argv[2]);
  }

  const std::string commandPath = path + "\\PIPE01";
  const std::string replyPath = path + "\\PIPE00";
  HANDLE commands = platform::CreateFileA(commandPath.c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                          nullptr, OPEN_EXISTING, 0, nullptr);
  const unsigned char frame[2] = {'M', 0};
  DWORD written = 0;
  platform::WriteFile(commands, frame, 2, &written, nullptr);
  platform::CloseHandle(commands);
  HANDLE replies = platform::CreateFileA(replyPath.c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                         nullptr, OPEN_EXISTING, 0, nullptr);
  char reply[3] = {};
  DWORD read = 0;
  platform::ReadFile(replies, reply, 2, &read, nullptr);
  platform::CloseHandle(replies);
  if (model != reply) {
    return Fail(std::string("model reply '") + reply + "', expected " + model);
  }
  std::puts("load state ok");
  return 0;
}
