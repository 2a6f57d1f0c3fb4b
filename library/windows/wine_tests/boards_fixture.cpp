#include "boards_fixture.h"

namespace vortaq::wine {

namespace {

// How long a board's reply may be waited for before the transfer fails: a test that waits for
// a reply that never comes fails instead of hanging.
constexpr uint32_t kReadBoundMs = 20000;

// The boards as VORTAQ_SIM_BOARDS plugged them, with the names and paths they were given.
const std::vector<sim::BoardConfig>& ListedBoards() {
  static const std::vector<sim::BoardConfig> configs = [] {
    std::vector<sim::BoardConfig> listed;
    for (const auto& board : sim::Bus::Get().Boards()) listed.push_back(board->Config());
    return listed;
  }();
  return configs;
}

}  // namespace

void BoardsTest::SetUp() {
  sim::Bus& bus = sim::Bus::Get();
  const std::vector<sim::BoardConfig>& configs = ListedBoards();
  ASSERT_FALSE(configs.empty()) << "VORTAQ_SIM_BOARDS plugs no board";
  bus.Reset();
  bus.SetReadTimeoutMs(kReadBoundMs);
  for (const sim::BoardConfig& config : configs) bus.Plug(config);
  ASSERT_EQ(VORTAQ_ReloadDeviceLinks(), 0u);
}

void BoardsTest::TearDown() { EXPECT_EQ(sim::standin::RunningTransfers(), 0u) << "transfers left running"; }

std::shared_ptr<sim::Board> BoardsTest::BoardOf(uint16_t pid) {
  for (const auto& board : sim::Bus::Get().Boards())
    if (board->Config().pid == pid) return board;
  ADD_FAILURE() << "no board " << std::hex << pid << " in VORTAQ_SIM_BOARDS";
  return nullptr;
}

uint32_t BoardsTest::SlotOf(sim::Board& board) {
  for (uint32_t slot = 0; slot < VORTAQ_MAX_DEVICES; ++slot) {
    uint32_t pid = 0;
    if (QueryDeviceInfo(slot, &pid, nullptr, nullptr, nullptr, nullptr) != 0 || pid != board.Config().pid) continue;
    uint64_t serial = 0;
    const uint32_t status = GetDeviceSerialNumber(slot, &serial);
    const bool same = board.Config().serial == 0 ? status == VORTAQ_ERROR_NOT_SUPPORTED
                                                 : status == 0 && serial == board.Config().serial;
    if (!same) continue;
    board.ClearLog();
    return slot;
  }
  ADD_FAILURE() << "board " << board.Path() << " is bound to no slot";
  return VORTAQ_MAX_DEVICES;
}

std::vector<sim::LogEntry> Controls(sim::Board& board, uint8_t request) {
  std::vector<sim::LogEntry> out;
  for (const sim::LogEntry& e : board.ControlLog())
    if (e.setup.request == request) out.push_back(e);
  return out;
}

}  // namespace vortaq::wine
