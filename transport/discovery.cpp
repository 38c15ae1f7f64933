#include "transport/discovery.h"

#include "platform/platform.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

const GUID CardInterfaceGuid = {
    0x77F49320, 0x16EF, 0x11D2, {0xAD, 0x51, 0x00, 0x60, 0x97, 0xB5, 0x14, 0xDD}};

char DevicePath[DevicePathSize] = {};

namespace {

// Held from a discovery to the open of the path built on it, so that each
// open acts on the path of its own discovery while the monitor thread and the
// application's threads discover at the same time.
std::mutex DevicePathLock;

constexpr DWORD OpenAccess = GENERIC_READ | GENERIC_WRITE;

HANDLE OpenPath(const char* path) {
  return platform::CreateFileA(path, OpenAccess, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

// Steps of one interface: the two-step detail query, the copy into `path`
// and the open. NoHandle when any of them fails.
HANDLE OpenInterface(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* interfaceData, char* path) {
  DWORD requiredSize = 0;
  platform::SetupDiGetDeviceInterfaceDetailA(set, interfaceData, nullptr, 0, &requiredSize,
                                             nullptr);
  if (requiredSize < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
    return NoHandle();
  }
  auto* detail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(std::malloc(requiredSize));
  if (detail == nullptr) {
    return NoHandle();
  }
  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
  const DWORD detailSize = requiredSize;
  HANDLE handle = NoHandle();
  if (platform::SetupDiGetDeviceInterfaceDetailA(set, interfaceData, detail, detailSize,
                                                 &requiredSize, nullptr)) {
    // The path is zero-terminated within the record; a path that does not fit
    // the module buffer is not tried.
    const std::size_t maxLength =
        detailSize - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
    const std::size_t length = strnlen(detail->DevicePath, maxLength);
    if (length < maxLength && length < DevicePathSize) {
      std::memcpy(path, detail->DevicePath, length + 1);
      handle = OpenPath(detail->DevicePath);
    }
  }
  std::free(detail);
  return handle;
}

} // namespace

HANDLE FindCardInterface(const GUID& interfaceClass, char* path) {
  HDEVINFO set = platform::SetupDiGetClassDevsA(&interfaceClass, nullptr, nullptr,
                                                DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE || set == nullptr) {
    return NoHandle();
  }
  SP_DEVICE_INTERFACE_DATA interfaceData{};
  interfaceData.cbSize = sizeof(SP_DEVICE_INTERFACE_DATA);
  HANDLE result = NoHandle();
  DWORD failuresInARow = 0;
  for (DWORD index = 0; failuresInARow < MaxEnumerationFailures; ++index) {
    if (!platform::SetupDiEnumDeviceInterfaces(set, nullptr, &interfaceClass, index,
                                               &interfaceData)) {
      if (platform::GetLastError() == ERROR_NO_MORE_ITEMS) {
        break;
      }
      ++failuresInARow;
      continue;
    }
    failuresInARow = 0;
    result = OpenInterface(set, &interfaceData, path);
    if (result != NoHandle()) {
      break;
    }
  }
  platform::SetupDiDestroyDeviceInfoList(set);
  return result;
}

HANDLE OpenCardDevice() {
  std::lock_guard<std::mutex> guard(DevicePathLock);
  return FindCardInterface(CardInterfaceGuid, DevicePath);
}

HANDLE OpenCardPipe(const char* pipeName) {
  std::lock_guard<std::mutex> guard(DevicePathLock);
  HANDLE probe = FindCardInterface(CardInterfaceGuid, DevicePath);
  if (probe == NoHandle()) {
    return NoHandle();
  }
  platform::CloseHandle(probe);
  const std::size_t interfaceLength = strnlen(DevicePath, DevicePathSize);
  const std::size_t nameLength = std::strlen(pipeName);
  // Separator, name and terminating zero must fit behind the interface path.
  if (interfaceLength + 1 + nameLength >= DevicePathSize) {
    return NoHandle();
  }
  DevicePath[interfaceLength] = '\\';
  std::memcpy(DevicePath + interfaceLength + 1, pipeName, nameLength + 1);
  return OpenPath(DevicePath);
}
