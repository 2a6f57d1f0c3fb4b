// The FX2 controller's built-in load request and its CPUCS register.
#include "platform/sim/board_fx2.h"

#include <algorithm>

#include "platform/sim/sim.h"

namespace vortaq::sim {

namespace {

constexpr uint8_t kFirmwareLoad = 0xA0;

// wValue the RAM address, wIndex 0.
Reply FirmwareLoad(Board& board, const Setup& setup, std::span<const uint8_t> out) {
  Fx2Controller& fx2 = board.State<Fx2Controller>();
  if (setup.index != 0) return Reply::Stall();
  const std::size_t at = setup.value;
  if (setup.In()) {
    const std::size_t n = std::min<std::size_t>(setup.length, fx2.ram.size() - at);
    return Reply::Data({fx2.ram.begin() + at, fx2.ram.begin() + at + n});
  }
  if (out.size() > fx2.ram.size() - at) return Reply::Stall();
  if (setup.value == Fx2Controller::kCpucs && out.size() == 1) {
    fx2.cpuHeld = (out[0] & 0x01) != 0;
    if (board.Recording())
      fx2.steps.push_back({fx2.cpuHeld ? Fx2Controller::Step::Hold : Fx2Controller::Step::Run, setup.value, 1});
  } else {
    if (!fx2.cpuHeld) fx2.ramWrittenWhileRunning = true;
    if (board.Recording())
      fx2.steps.push_back({Fx2Controller::Step::Load, setup.value, static_cast<uint32_t>(out.size())});
  }
  std::copy(out.begin(), out.end(), fx2.ram.begin() + static_cast<std::ptrdiff_t>(at));
  return Reply::Ok();
}

}  // namespace

void InstallFx2Loader(Board& board) {
  // A controller without firmware keeps its processor held until the host loads and starts it.
  board.State<Fx2Controller>().cpuHeld = board.Config().driver == Driver::Loader;
  board.OnRequest(kFirmwareLoad, FirmwareLoad);
}

}  // namespace vortaq::sim
