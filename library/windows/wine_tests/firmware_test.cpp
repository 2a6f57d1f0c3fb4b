// Firmware download through VORTAQ.dll to an FX2 controller waiting on the CyUSB driver's own
// class: the HEX file named in the ANSI code page, also from a folder whose name the code page
// spells with a byte above 127; the controller held, loaded and run byte for byte.
#include <windows.h>

#include <vector>

#include "boards_fixture.h"
#include "platform/sim/board_fx2.h"

namespace vortaq::wine {
namespace {

using Step = sim::Fx2Controller::Step;

const char kImage[] = ":03000000020006F5\r\n:04010000DEADBEEFC3\r\n:00000001FF\r\n";

class FirmwareTest : public BoardsTest {
 protected:
  void SetUp() override {
    BoardsTest::SetUp();
    loader_ = BoardOf(0x0001);
  }
  std::vector<Step> Steps() { return With<sim::Fx2Controller>(*loader_, [](sim::Fx2Controller& f) { return f.steps; }); }

  std::shared_ptr<sim::Board> loader_;
};

TEST_F(FirmwareTest, TheControllerIsHeldLoadedAndRun) {
  AnsiFolder folder(L"-fw");
  folder.Write(L"image.hex", kImage);
  ASSERT_FALSE(folder.AnsiPath(L"image.hex").empty());
  ::SetLastError(31);
  EXPECT_EQ(VORTAQ_UploadD15LoFirmwaresByPID(("1=" + folder.AnsiPath(L"image.hex") + "\r\n").c_str()), 1u);
  EXPECT_EQ(::GetLastError(), 0u);
  EXPECT_EQ(Steps(), (std::vector<Step>{{Step::Hold, 0xE600, 1}, {Step::Load, 0x0000, 3}, {Step::Load, 0x0100, 4},
                                        {Step::Run, 0xE600, 1}}));
  With<sim::Fx2Controller>(*loader_, [](sim::Fx2Controller& f) {
    EXPECT_FALSE(f.cpuHeld);
    EXPECT_EQ(std::vector<uint8_t>(f.ram.begin() + 0x100, f.ram.begin() + 0x104),
              (std::vector<uint8_t>{0xDE, 0xAD, 0xBE, 0xEF}));
  });
  for (const sim::LogEntry& e : loader_->ControlLog()) {
    EXPECT_TRUE(e.cyusb);
    EXPECT_EQ(e.setup.requestType, 0x40);
    EXPECT_EQ(e.setup.request, 0xA0);
  }
}

// "€" is byte 0x80 in code page 1252: the list names the file in the ANSI code page, and the
// library must open it by that name.
TEST_F(FirmwareTest, AHexFileInAFolderWithAnAnsiNameAbove127Loads) {
  AnsiFolder folder(L"-fw-\u20AC");
  folder.Write(L"image.hex", kImage);
  const std::string path = folder.AnsiPath(L"image.hex");
  if (path.empty()) GTEST_SKIP() << "the ANSI code page " << ::GetACP() << " has no euro sign";
  ASSERT_NE(path.find('\x80'), std::string::npos) << "code page " << ::GetACP();
  EXPECT_EQ(VORTAQ_UploadD15LoFirmwaresByPID(("1=" + path).c_str()), 1u);
  EXPECT_EQ(Steps().size(), 4u);
}

}  // namespace
}  // namespace vortaq::wine
