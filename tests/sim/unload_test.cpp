// Once StopAD has returned, no thread of the library may still run in its
// code, so that the application may unload it at once: a monitor left
// running (or on its way out) faults once the library is unmapped.
// liboxausb.so is loaded, run through a session and unloaded, 200 times.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

namespace {

using StartFn = char (*)();
using GetDataFn = void (*)(unsigned short*, unsigned short, unsigned char*);

// One round: load, StartAD, GetData, StopAD, unload. An empty string when
// all went well, else what failed.
std::string Round() {
  void* library = dlopen(OXAUSB_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    return std::string("dlopen: ") + dlerror();
  }
  const auto startAD = reinterpret_cast<StartFn>(dlsym(library, "_Z7StartADv"));
  const auto stopAD = reinterpret_cast<StartFn>(dlsym(library, "_Z6StopADv"));
  const auto getData = reinterpret_cast<GetDataFn>(dlsym(library, "_Z7GetDataPttPh"));
  if (startAD == nullptr || stopAD == nullptr || getData == nullptr) {
    dlclose(library);
    return "an export is missing";
  }
  const int started = startAD();
  unsigned short samples[64];
  unsigned char status = 0xEE;
  getData(samples, 64, &status);
  const int stopped = stopAD();
  dlclose(library);
  if (started != 0 || status != 0 || stopped != 0) {
    return "StartAD " + std::to_string(started) + ", GetData " + std::to_string(status) +
           ", StopAD " + std::to_string(stopped);
  }
  return {};
}

TEST(Unload, RightAfterStopADNeverFaults) {
  for (int round = 0; round < 200; ++round) {
    const std::string failure = Round();
    ASSERT_EQ(failure, "") << "round " << round;
    // Really unloaded, so that a thread still in its code would fault.
    void* still = dlopen(OXAUSB_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_EQ(still, nullptr) << "the library stays loaded: the test proves nothing";
  }
}

} // namespace
