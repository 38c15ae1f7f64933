// SetupAPI as the card's discovery meets it: sets, enumeration, the two-step
// detail query and its record-size checks.
#include "sim_test_util.h"

#include <cstddef>
#include <cstring>
#include <vector>

namespace {

const GUID kCardGuid = {
    0x77F49320u, 0x16EFu, 0x11D2u, {0xADu, 0x51u, 0x00u, 0x60u, 0x97u, 0xB5u, 0x14u, 0xDDu}};
// Matches kCardGuid except in the last digit of its first field (0x77F49321 against 0x77F49320),
// so a lookup that compared only part of the GUID would list cards under the wrong class.
const GUID kOtherGuid = {
    0x77F49321u, 0x16EFu, 0x11D2u, {0xADu, 0x51u, 0x00u, 0x60u, 0x97u, 0xB5u, 0x14u, 0xDDu}};
constexpr DWORD kFlags = DIGCF_PRESENT | DIGCF_DEVICEINTERFACE;
// The path follows the DWORD cbSize directly, so this is 4. It is not the size of the record,
// which also counts one character of the path and any padding (5 or 8 bytes by target).
constexpr std::size_t kPathOffset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);

class SetupApiTest : public SimUnitTest {};

// Enumeration refuses a record whose cbSize is not exactly its size, so each use starts from a
// zeroed record with the size filled in.
SP_DEVICE_INTERFACE_DATA InterfaceRecord() {
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof(SP_DEVICE_INTERFACE_DATA);
  return data;
}

// The paths that enumeration of `guid` lists, in index order, up to ERROR_NO_MORE_ITEMS.
std::vector<std::string> Enumerate(const GUID& guid) {
  std::vector<std::string> paths;
  HDEVINFO set = platform::SetupDiGetClassDevsA(&guid, nullptr, nullptr, kFlags);
  EXPECT_NE(set, INVALID_HANDLE_VALUE);
  // The index has no upper bound: the first refused index ends the loop, and the check below makes
  // sure that it was the end of the list and not some other error.
  for (DWORD index = 0;; ++index) {
    SP_DEVICE_INTERFACE_DATA data = InterfaceRecord();
    if (!platform::SetupDiEnumDeviceInterfaces(set, nullptr, &guid, index, &data)) {
      EXPECT_EQ(platform::GetLastError(), ERROR_NO_MORE_ITEMS);
      break;
    }
    // First step: a query without a buffer has to fail, but it reports the bytes needed for the
    // record, the path and its terminator.
    DWORD required = 0;
    EXPECT_FALSE(
        platform::SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &required, nullptr));
    std::vector<char> buffer(required);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
    // cbSize takes the fixed size of the structure, while the size of the buffer goes in as an
    // argument of its own. Mixing them up gets the call refused.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    EXPECT_TRUE(
        platform::SetupDiGetDeviceInterfaceDetailA(set, &data, detail, required, nullptr, nullptr));
    paths.emplace_back(buffer.data() + kPathOffset);
  }
  EXPECT_TRUE(platform::SetupDiDestroyDeviceInfoList(set));
  return paths;
}

TEST_F(SetupApiTest, RecordSizesAreThoseOfTheTarget) {
  // cbSize, a 16-byte GUID, Flags and a pointer-sized Reserved: 4 + 16 + 4 + 4 = 28 with 4-byte
  // pointers, 4 + 16 + 4 + 8 = 32 with 8-byte ones.
  EXPECT_EQ(sizeof(SP_DEVICE_INTERFACE_DATA), sizeof(void*) == 4 ? 28u : 32u);
  EXPECT_EQ(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A), sizeof(void*) == 4 ? 5u : 8u);
}

// Length 0 keeps the path that the configuration comes with. 255 and 256 lie on either side of
// what one byte can count, and 700 is well beyond MAX_PATH (260), so a fixed buffer on the way
// would show.
TEST_F(SetupApiTest, TwoStepDetailQueryReturnsPathsOfAnyLength) {
  for (const std::size_t length :
       {std::size_t{0}, std::size_t{40}, std::size_t{255}, std::size_t{256}, std::size_t{700}}) {
    SCOPED_TRACE(length);
    // SetUp ran only once for the whole test. Without this reset the card of the previous length
    // would still be attached and could be the one found at index 0.
    oxasim::Reset();
    oxasim::CardConfig config;
    if (length > 0) {
      // The prefix is 8 characters once its escapes are resolved, so length 40 gets 32 letters
      // after it. A length from 1 to 7 would wrap the unsigned subtraction.
      config.path = "\\\\?\\sim#" + std::string(length - 8, 'p');
      ASSERT_EQ(config.path.size(), length);
    }
    const int card = oxasim::AttachCard(config);
    const std::string path = oxasim::CardPath(card);
    ASSERT_FALSE(path.empty());

    HDEVINFO set = platform::SetupDiGetClassDevsA(&kCardGuid, nullptr, nullptr, kFlags);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVICE_INTERFACE_DATA data = InterfaceRecord();
    ASSERT_TRUE(platform::SetupDiEnumDeviceInterfaces(set, nullptr, &kCardGuid, 0, &data));

    DWORD required = 0;
    EXPECT_FALSE(
        platform::SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &required, nullptr));
    EXPECT_EQ(platform::GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // Offset, path and terminator: a path of 40 characters needs 4 + 40 + 1 = 45 bytes.
    ASSERT_EQ(required, kPathOffset + path.size() + 1);

    // One byte short, then exact: nothing is written past the size given.
    for (const DWORD size : {required - 1, required}) {
      // The 16 spare bytes are a guard zone filled with a pattern. The check starts at `size`, so
      // in the short round it also covers the last byte that the record would have needed.
      std::vector<char> buffer(required + 16, '\x5A');
      auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
      detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
      const BOOL ok =
          platform::SetupDiGetDeviceInterfaceDetailA(set, &data, detail, size, nullptr, nullptr);
      for (std::size_t i = size; i < buffer.size(); ++i) {
        ASSERT_EQ(buffer[i], '\x5A') << "written at " << i;
      }
      if (size < required) {
        EXPECT_FALSE(ok);
        EXPECT_EQ(platform::GetLastError(), ERROR_INSUFFICIENT_BUFFER);
      } else {
        ASSERT_TRUE(ok);
        EXPECT_EQ(std::string(buffer.data() + kPathOffset), path);
      }
    }
    EXPECT_TRUE(platform::SetupDiDestroyDeviceInfoList(set));
  }
}

TEST_F(SetupApiTest, WrongRecordSizesAreRefused) {
  oxasim::AttachCard();
  HDEVINFO set = platform::SetupDiGetClassDevsA(&kCardGuid, nullptr, nullptr, kFlags);
  ASSERT_NE(set, INVALID_HANDLE_VALUE);

  // A size that is too large is refused like one that is too small: the rule is equality, not a
  // minimum. On a 64-bit target the middle value is 28, the record's size on a 32-bit one.
  for (const DWORD cbSize : {DWORD{0}, DWORD{sizeof(SP_DEVICE_INTERFACE_DATA) - 4},
                             DWORD{sizeof(SP_DEVICE_INTERFACE_DATA) + 4}}) {
    SCOPED_TRACE(cbSize);
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = cbSize;
    EXPECT_FALSE(platform::SetupDiEnumDeviceInterfaces(set, nullptr, &kCardGuid, 0, &data));
    EXPECT_EQ(platform::GetLastError(), ERROR_INVALID_USER_BUFFER);
  }

  // With a valid interface record and a buffer of the full size, the refusals below can only come
  // from the detail record's cbSize.
  SP_DEVICE_INTERFACE_DATA data = InterfaceRecord();
  ASSERT_TRUE(platform::SetupDiEnumDeviceInterfaces(set, nullptr, &kCardGuid, 0, &data));
  DWORD required = 0;
  platform::SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &required, nullptr);
  std::vector<char> buffer(required);
  auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
  // The allocated size, or the size of the DWORD alone, is not the record's size.
  for (const DWORD cbSize : {required, DWORD{0}, DWORD{4}, DWORD{6}}) {
    SCOPED_TRACE(cbSize);
    detail->cbSize = cbSize;
    EXPECT_FALSE(
        platform::SetupDiGetDeviceInterfaceDetailA(set, &data, detail, required, nullptr, nullptr));
    EXPECT_EQ(platform::GetLastError(), ERROR_INVALID_USER_BUFFER);
  }
  EXPECT_TRUE(platform::SetupDiDestroyDeviceInfoList(set));
}

TEST_F(SetupApiTest, EnumerationListsPresentCardsInOrderThenEnds) {
  EXPECT_TRUE(Enumerate(kCardGuid).empty()); // no card: ERROR_NO_MORE_ITEMS at index 0

  // The hidden and the removed card sit between the two that stay, so the list has to close the
  // gap: `last` must turn up at index 1, since Enumerate stops at the first index refused.
  const int first = oxasim::AttachCard();
  const int hidden = oxasim::AttachCard();
  const int removed = oxasim::AttachCard();
  const int last = oxasim::AttachCard();
  oxasim::SetPresent(hidden, false);
  oxasim::RemoveCard(removed);
  const std::vector<std::string> expected = {oxasim::CardPath(first), oxasim::CardPath(last)};
  EXPECT_EQ(Enumerate(kCardGuid), expected);
  EXPECT_TRUE(Enumerate(kOtherGuid).empty());
}

TEST_F(SetupApiTest, SetIsASnapshotAndIsReleasedOnce) {
  HDEVINFO set = platform::SetupDiGetClassDevsA(&kCardGuid, nullptr, nullptr, kFlags);
  ASSERT_NE(set, INVALID_HANDLE_VALUE);
  EXPECT_EQ(oxasim::OpenHandles().setupSets, 1);
  oxasim::AttachCard(); // after the snapshot: not in this set
  SP_DEVICE_INTERFACE_DATA data = InterfaceRecord();
  EXPECT_FALSE(platform::SetupDiEnumDeviceInterfaces(set, nullptr, &kCardGuid, 0, &data));
  EXPECT_EQ(platform::GetLastError(), ERROR_NO_MORE_ITEMS);

  EXPECT_TRUE(platform::SetupDiDestroyDeviceInfoList(set));
  EXPECT_EQ(oxasim::OpenHandles().setupSets, 0);
  // The second release must fail and be counted as one use of a dead handle. SimUnitTest's
  // TearDown does not check that count, so this deliberate misuse does not fail the test
  // afterwards.
  EXPECT_FALSE(platform::SetupDiDestroyDeviceInfoList(set));
  EXPECT_EQ(platform::GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(oxasim::InvalidHandleUses(), 1);
}

} // namespace
