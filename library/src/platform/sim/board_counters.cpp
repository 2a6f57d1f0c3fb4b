// The 8254 counter/timers of the simulated boards and their vendor requests.
#include "platform/sim/board_counters.h"

namespace vortaq::sim {

namespace {

constexpr uint8_t kRead = 0x20;
constexpr uint8_t kMode = 0x21;
constexpr uint8_t kLoad = 0x22;
constexpr uint8_t kModeLoad = 0x23;
constexpr uint8_t kSelectGate = 0x24;
constexpr uint8_t kReadAll = 0x25;
constexpr uint8_t kReadLatched = 0x26;
constexpr uint8_t kSetWaitGates = 0x27;
constexpr uint8_t kEndWaitGates = 0x29;

// The counter a request names; null (the request stalls) for a block the board lacks.
SimCounter* Find(CounterChips& chips, uint32_t block, uint32_t counter) {
  if (block >= chips.blocks.size() || counter >= 3) return nullptr;
  return &chips.blocks[block][counter];
}

// A control word (bits 7-6 counter, 5-4 access, 3-1 mode, 0 BCD) for the counter at `block`.
// Counter bits 11 are the chip's read-back command, which no request carries: refused.
SimCounter* ApplyControlWord(CounterChips& chips, uint32_t block, uint8_t cw) {
  SimCounter* c = Find(chips, block, cw >> 6);
  if (c == nullptr) return nullptr;
  c->mode = (cw >> 1) & 7;
  c->access = (cw >> 4) & 3;
  c->bcd = (cw & 1) != 0;
  c->nullCount = true;
  c->out = c->mode != 0;  // mode 0 starts with OUT low, the others high
  return c;
}

void Load(SimCounter& c, uint16_t value) {
  c.load = c.count = value;
  c.nullCount = false;
}

uint16_t NextCount(SimCounter& c) {
  if (!c.script.empty()) {
    const uint16_t scripted = c.script.front();
    c.script.pop_front();
    return scripted;
  }
  const uint16_t value = c.count;
  c.count = static_cast<uint16_t>(c.count + c.step);
  return value;
}

void PutCount(std::vector<uint8_t>& bytes, uint16_t count) {
  bytes.push_back(static_cast<uint8_t>(count));
  bytes.push_back(static_cast<uint8_t>(count >> 8));
}

std::vector<uint8_t> AllCounts(CounterChips& chips) {
  std::vector<uint8_t> bytes;
  for (auto& block : chips.blocks)
    for (SimCounter& c : block) PutCount(bytes, NextCount(c));
  ++chips.allReads;
  return bytes;
}

// Every request names the block in the low byte of wValue; what else it carries is checked
// field by field, and a request of another form stalls.
Reply Handle(Board& board, const Setup& setup, std::span<const uint8_t> out) {
  CounterChips& chips = board.State<CounterChips>();
  const uint32_t block = setup.value & 0xFF;
  const auto cw = static_cast<uint8_t>(setup.value >> 8);
  const auto gates = static_cast<uint32_t>(3 * chips.blocks.size());
  if (!out.empty()) return Reply::Stall();  // no counter request has a data stage to the board
  switch (setup.request) {
    case kMode:
      if (setup.In() || setup.index != 0 || !ApplyControlWord(chips, block, cw)) return Reply::Stall();
      return Reply::Ok();
    case kLoad: {
      // The high byte carries only the counter bits of a control word.
      const bool counterOnly = (setup.value & 0x3F00) == 0;
      SimCounter* c = setup.In() || !counterOnly ? nullptr : Find(chips, block, setup.value >> 14);
      if (c == nullptr) return Reply::Stall();
      Load(*c, setup.index);
      return Reply::Ok();
    }
    case kModeLoad: {
      SimCounter* c = ApplyControlWord(chips, block, cw);
      if (c == nullptr) return Reply::Stall();
      Load(*c, setup.index);
      if (!setup.In()) return Reply::Ok();
      std::vector<uint8_t> bytes;
      PutCount(bytes, NextCount(*c));
      return Reply::Data(std::move(bytes));
    }
    case kRead: {
      SimCounter* c = setup.In() && setup.index == 0 ? Find(chips, block, setup.value >> 8) : nullptr;
      if (c == nullptr) return Reply::Stall();
      std::vector<uint8_t> bytes;
      PutCount(bytes, NextCount(*c));
      bytes.push_back(c->Status());
      return Reply::Data(std::move(bytes));  // cut to the length asked: 2 for a plain read
    }
    case kReadAll:
      return setup.InWith(0, 0) ? Reply::Data(AllCounts(chips)) : Reply::Stall();
    case kReadLatched: {
      if (!setup.InWith(0, 0)) return Reply::Stall();
      std::vector<uint8_t> bytes = AllCounts(chips);
      bytes.push_back(chips.latchedExtra);
      return Reply::Data(std::move(bytes));
    }
    case kSelectGate:
      if (setup.In() || setup.index != 0 || setup.value >= gates) return Reply::Stall();
      chips.selectedGate = setup.value;
      return Reply::Ok();
    case kSetWaitGates: {
      const uint32_t a = setup.index & 0xFF, b = setup.index >> 8;
      if (setup.In() || setup.value != 0 || a >= gates || b >= gates) return Reply::Stall();
      chips.waitGateA = static_cast<uint8_t>(a);
      chips.waitGateB = static_cast<uint8_t>(b);
      chips.waiting = true;
      return Reply::Ok();
    }
    case kEndWaitGates:
      if (!setup.OutWith(0, 0)) return Reply::Stall();
      chips.waiting = false;
      return Reply::Ok();
    default:
      return Reply::Stall();
  }
}

}  // namespace

uint32_t CounterChipsOf(uint16_t pid) {
  const uint32_t analogBase = pid & ~0x100u;  // 0x81xx analog boards mirror 0x80xx
  if (pid == 0x8001) return 3;
  if (pid == 0x8006) return 2;
  if (pid == 0x8020) return 5;
  if (analogBase >= 0x8040 && analogBase <= 0x805F) return 1;
  return 0;
}

bool ReleaseGate(Board& board, uint8_t gate, std::array<uint8_t, 2> content) {
  if (gate > 1 || !WithCounters(board, [](CounterChips& chips) { return chips.waiting; })) return false;
  board.PushIn(gate == 0 ? 0x82 : 0x86, content);
  return true;
}

void InstallCounters(Board& board) {
  const uint32_t chips = CounterChipsOf(board.Config().pid);
  if (chips == 0) return;
  WithCounters(board, [chips](CounterChips& state) { state.blocks.resize(chips); });
  for (uint8_t request : {kRead, kMode, kLoad, kModeLoad, kSelectGate, kReadAll, kReadLatched, kSetWaitGates,
                          kEndWaitGates})
    board.OnRequest(request, Handle);
}

}  // namespace vortaq::sim
