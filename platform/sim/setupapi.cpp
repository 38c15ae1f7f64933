// SetupAPI: the device interface sets of the attached cards.
#include "platform/sim/firmware.h"
#include "platform/sim/replay.h"
#include "platform/sim/sim_internal.h"

#include <cstddef>
#include <cstring>

namespace platform::backend {

using namespace oxasim::detail;
using oxasim::Call;
using oxasim::Op;

namespace {

constexpr DWORD kInterfaceActive = 0x00000001u; // SPINT_ACTIVE
// The path text starts here, so the required size is counted from this offset and not from the
// structure's size, which may include padding after DevicePath.
constexpr std::size_t kPathOffset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);

// Gives null for an unknown handle and also for a live handle of another kind, such as an event or
// a file; callers turn both into ERROR_INVALID_HANDLE. The kind check is what makes the static
// cast below valid.
std::shared_ptr<DevInfoSetObject> FindSet(State& s, HDEVINFO set) {
  std::shared_ptr<Object> object = FindHandle(s, set);
  if (!object || object->kind != Kind::DevInfoSet) {
    return nullptr;
  }
  return std::static_pointer_cast<DevInfoSetObject>(object);
}

// The interface record's Reserved field names its entry: index + 1.
std::optional<std::size_t> EntryOf(const DevInfoSetObject& set,
                                   const SP_DEVICE_INTERFACE_DATA* data) {
  // Zero is refused before the subtraction below, which would otherwise wrap. With two entries,
  // Reserved 1 and 2 are accepted and give entries 0 and 1; 3 is refused.
  if (data == nullptr || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) || data->Reserved == 0 ||
      data->Reserved > set.entries->size()) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(data->Reserved - 1u);
}

// The attached cards (only the present ones, or all), in card-number order;
// made again only after the cards have changed.
std::shared_ptr<const DevInfoSetObject::Entries> Listing(State& s, bool presentOnly) {
  // A reference, so that the listing built below is stored in the shared state and later calls
  // reuse it. The two filters are cached apart.
  std::shared_ptr<const DevInfoSetObject::Entries>& listing =
      presentOnly ? s.listedPresent : s.listedAll;
  if (!listing) {
    auto entries = std::make_shared<DevInfoSetObject::Entries>();
    for (const std::shared_ptr<Card>& card : s.cards) {
      if (card->attached && (card->config.present || !presentOnly)) {
        entries->push_back({card->config.path, card->number});
      }
    }
    // A new vector replaces the old one instead of changing it. Sets share the listing they were
    // opened with, so their indexes and Reserved values keep their meaning when cards come or go.
    // An empty listing is a non-null pointer too and counts as cached.
    listing = std::move(entries);
  }
  return listing;
}

} // namespace

HDEVINFO SetupDiGetClassDevsA(const GUID* ClassGuid, PCSTR Enumerator, HWND hwndParent,
                              DWORD Flags) {
  State& s = S();
  Lock lock(s.mutex);
  Call call = NewCall(Op::SetupDiGetClassDevsA);
  call.flags = Flags;
  call.cardGuid = IsCardGuid(ClassGuid);
  call.parameter = reinterpret_cast<std::uintptr_t>(hwndParent);
  if (Enumerator != nullptr) {
    call.name = Enumerator;
  }
  // Comes before the replay, so a call that fails by injection here asks for no record of the
  // trace.
  if (const std::optional<DWORD> fault = TakeFault(s, Op::SetupDiGetClassDevsA, Target{})) {
    FailCall(s, call, *fault);
    return INVALID_HANDLE_VALUE;
  }
  if (ClassGuid == nullptr) {
    FailCall(s, call, ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  if (s.replay) {
    // A recorded failure fails again; a recorded set is the replayed card's listing.
    const ReplayAnswer answer = ReplayCall(
        s, lock, {oxatrace::Kind::GetClassDevs, oxatrace::Target::None,
                  {reinterpret_cast<const std::uint8_t*>(ClassGuid), sizeof(GUID)}, {}, Flags});
    // The record is read only for a Recorded answer, as it is null by default. Other answers and
    // recorded successes go on to the listing below, which is taken after the wait in ReplayCall,
    // during which the lock may have been released.
    if (answer.what == ReplayAnswer::What::Recorded && !answer.record->ok()) {
      FailCall(s, call, answer.record->error);
      return INVALID_HANDLE_VALUE;
    }
  }
  auto set = std::make_shared<DevInfoSetObject>();
  // Only the card's interface class has members; a device setup class of that
  // GUID does not exist, so without DIGCF_DEVICEINTERFACE the set is empty.
  if (call.cardGuid && (Flags & DIGCF_DEVICEINTERFACE) != 0) {
    set->entries = Listing(s, (Flags & DIGCF_PRESENT) != 0);
  } else {
    // An empty list and not a null pointer, since the other calls read entries->size() unchecked.
    set->entries = std::make_shared<const DevInfoSetObject::Entries>();
  }
  HANDLE h = AddHandle(s, set);
  call.handle = HandleBits(h);
  SucceedCall(s, call);
  return h;
}

// Callers count MemberIndex up from 0 until ERROR_NO_MORE_ITEMS. With two cards, indexes 0 and 1
// succeed and 2 ends the loop.
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                 const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                 PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData) {
  (void)DeviceInfoData; // no device filter: every interface of the set is a candidate
  State& s = S();
  Lock lock(s.mutex);
  Call call = NewCall(Op::SetupDiEnumDeviceInterfaces);
  call.handle = HandleBits(DeviceInfoSet);
  call.index = MemberIndex;
  call.cardGuid = IsCardGuid(InterfaceClassGuid);
  // This reference keeps the set alive while ReplayCall has the lock released, even if another
  // thread destroys the handle then.
  std::shared_ptr<DevInfoSetObject> set = FindSet(s, DeviceInfoSet);
  if (!set) {
    return FailCall(s, call, ERROR_INVALID_HANDLE);
  }
  if (s.replay) {
    const ReplayAnswer answer =
        ReplayCall(s, lock, {oxatrace::Kind::EnumInterfaces, oxatrace::Target::None, {}, {},
                             MemberIndex});
    if (answer.what == ReplayAnswer::What::Recorded && !answer.record->ok()) {
      return FailCall(s, call, answer.record->error);
    }
  }
  Target target;
  // An index past the end leaves the target empty instead of failing here, so a fault set for that
  // index can still be taken first.
  if (MemberIndex < set->entries->size()) {
    target = PathTarget((*set->entries)[MemberIndex].path);
    target.category = "channel";
    call.target = target.path;
  }
  if (const std::optional<DWORD> fault =
          TakeFault(s, Op::SetupDiEnumDeviceInterfaces, target, std::nullopt, MemberIndex)) {
    return FailCall(s, call, *fault);
  }
  if (InterfaceClassGuid == nullptr || DeviceInterfaceData == nullptr) {
    return FailCall(s, call, ERROR_INVALID_PARAMETER);
  }
  if (DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
    return FailCall(s, call, ERROR_INVALID_USER_BUFFER);
  }
  // Another interface class gets the same answer as the end of the list, not a parameter error.
  if (!call.cardGuid || MemberIndex >= set->entries->size()) {
    return FailCall(s, call, ERROR_NO_MORE_ITEMS);
  }
  DeviceInterfaceData->InterfaceClassGuid = kCardInterfaceGuid;
  DeviceInterfaceData->Flags = kInterfaceActive;
  // EntryOf undoes the + 1; index 0 is stored as 1, which leaves 0 to mean a record that was never
  // filled in.
  DeviceInterfaceData->Reserved = static_cast<ULONG_PTR>(MemberIndex) + 1u;
  return SucceedCall(s, call);
}

// Meant to be called twice: with a null buffer and size 0 to learn the size, then with a buffer of
// that size.
BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO DeviceInfoSet,
                                      PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_A DeviceInterfaceDetailData,
                                      DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                      PSP_DEVINFO_DATA DeviceInfoData) {
  State& s = S();
  Lock lock(s.mutex);
  Call call = NewCall(Op::SetupDiGetDeviceInterfaceDetailA);
  call.handle = HandleBits(DeviceInfoSet);
  call.length = DeviceInterfaceDetailDataSize;
  std::shared_ptr<DevInfoSetObject> set = FindSet(s, DeviceInfoSet);
  if (!set) {
    return FailCall(s, call, ERROR_INVALID_HANDLE);
  }
  if (s.replay) {
    const ReplayAnswer answer =
        ReplayCall(s, lock, {oxatrace::Kind::GetInterfaceDetail, oxatrace::Target::None, {}, {},
                             DeviceInterfaceDetailDataSize});
    if (answer.what == ReplayAnswer::What::Recorded && !answer.record->ok()) {
      // A recorded size is passed on even though the call fails; a recorded 0 leaves the caller's
      // variable untouched.
      if (RequiredSize != nullptr && answer.record->arg1 != 0) {
        *RequiredSize = answer.record->arg1;
      }
      return FailCall(s, call, answer.record->error);
    }
  }
  // A bad interface record is reported only after the fault check, so an injected error takes
  // precedence over ERROR_INVALID_PARAMETER.
  const std::optional<std::size_t> entry = EntryOf(*set, DeviceInterfaceData);
  Target target;
  if (entry) {
    target = PathTarget((*set->entries)[*entry].path);
    target.category = "channel";
    call.target = target.path;
    call.index = static_cast<DWORD>(*entry);
  }
  if (const std::optional<DWORD> fault =
          TakeFault(s, Op::SetupDiGetDeviceInterfaceDetailA, target)) {
    return FailCall(s, call, *fault);
  }
  if (!entry) {
    return FailCall(s, call, ERROR_INVALID_PARAMETER);
  }
  const std::string& path = (*set->entries)[*entry].path;
  // The 1 is for the terminating null: at offset 4, a path of 20 characters needs 25 bytes.
  const std::size_t required = kPathOffset + path.size() + 1u;
  // Set before the buffer checks, so the caller learns the size from the failures below as well.
  if (RequiredSize != nullptr) {
    *RequiredSize = static_cast<DWORD>(required);
  }
  if (DeviceInterfaceDetailData == nullptr) {
    return FailCall(s, call,
                    DeviceInterfaceDetailDataSize == 0 ? ERROR_INSUFFICIENT_BUFFER
                                                       : ERROR_INVALID_USER_BUFFER);
  }
  // Too small to hold even the fixed part: cbSize itself is not read.
  if (DeviceInterfaceDetailDataSize < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) ||
      DeviceInterfaceDetailData->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
    return FailCall(s, call, ERROR_INVALID_USER_BUFFER);
  }
  if (DeviceInterfaceDetailDataSize < required) {
    return FailCall(s, call, ERROR_INSUFFICIENT_BUFFER);
  }
  // Checked before the path is copied, so a wrong cbSize here leaves the detail buffer unchanged.
  if (DeviceInfoData != nullptr) {
    if (DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)) {
      return FailCall(s, call, ERROR_INVALID_USER_BUFFER);
    }
    std::memset(&DeviceInfoData->ClassGuid, 0, sizeof(GUID));
    // Card numbers start at 0, so card 0 gets instance 1.
    DeviceInfoData->DevInst = static_cast<DWORD>((*set->entries)[*entry].card + 1);
    DeviceInfoData->Reserved = 0;
  }
  std::memcpy(reinterpret_cast<char*>(DeviceInterfaceDetailData) + kPathOffset, path.c_str(),
              path.size() + 1u);
  return SucceedCall(s, call);
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet) {
  State& s = S();
  Lock lock(s.mutex);
  Call call = NewCall(Op::SetupDiDestroyDeviceInfoList);
  call.handle = HandleBits(DeviceInfoSet);
  // Done before the handle is checked, so a close that fails also counts as the thread having
  // moved on.
  ReplayTouch(s);
  std::shared_ptr<DevInfoSetObject> set = FindSet(s, DeviceInfoSet);
  if (!set) {
    return FailCall(s, call, ERROR_INVALID_HANDLE);
  }
  // An injected failure leaves the set open and its handle usable.
  if (const std::optional<DWORD> fault = TakeFault(s, Op::SetupDiDestroyDeviceInfoList, Target{})) {
    return FailCall(s, call, *fault);
  }
  RemoveHandle(s, DeviceInfoSet);
  return SucceedCall(s, call);
}

} // namespace platform::backend
