// VORTAQ.dll's names of one function on a board, under wine64: GetDeviceByEEPROMByte takes an
// 8-bit argument in a register whose upper bits the caller need not clear, and X, _X and VBX
// alike compare only its low byte with the boards' user EEPROM byte 0.
#include <windows.h>

#include "boards_fixture.h"

namespace vortaq::wine {
namespace {

using ExportsTest = BoardsTest;

TEST_F(ExportsTest, EepromByteLookupUsesOnlyTheLowByteUnderEachName) {
  const uint32_t slot = SlotOf(*BoardOf(0x8001));
  uint8_t tag = 0x5A;
  ASSERT_EQ(CustomEEPROMWrite(slot, 0, 1, &tag), 0u);

  HMODULE dll = ::GetModuleHandleA("VORTAQ.dll");
  ASSERT_NE(dll, nullptr);
  using Wide = uint32_t (*)(uint32_t);
  struct Case {
    uint32_t argument, slot;
  };
  const Case cases[] = {{0x5A, slot}, {0xFFFFFF5A, slot}, {0x1100005A, slot}, {0x5A00, 0xFFFFFFFF}};
  for (const char* name : {"GetDeviceByEEPROMByte", "_GetDeviceByEEPROMByte", "VBGetDeviceByEEPROMByte"}) {
    auto call = reinterpret_cast<Wide>(reinterpret_cast<void (*)()>(::GetProcAddress(dll, name)));
    ASSERT_NE(call, nullptr) << name;
    for (const Case& c : cases) EXPECT_EQ(call(c.argument), c.slot) << name << " 0x" << std::hex << c.argument;
  }
}

}  // namespace
}  // namespace vortaq::wine
