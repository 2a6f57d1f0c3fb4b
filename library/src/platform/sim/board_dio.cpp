// The digital lines of a board: output latch, driven inputs, direction and tristate blocks in
// both layouts of the configuration request, the masked configuration, the combined digital and
// analog write, and the SPI registers.
#include "platform/sim/board_dio.h"

#include <algorithm>

#include "core/discovery.h"
#include "platform/sim/sim.h"

namespace vortaq::sim {

DigitalFeatures DigitalFeaturesOf(uint16_t pid) {
  const ProductCapabilities caps = CapabilitiesOf(pid);
  DigitalFeatures f;
  f.bytes = caps.DIOBytes;
  f.configBits = caps.DIOConfigBits;
  f.tristateBits = caps.Tristates;
  f.dacs = caps.ImmDACs;
  f.spi = caps.bDIOSPI;
  f.stream = caps.bDIOStream;
  f.dacOverStream = caps.bDACDIOStream;
  f.fifoControl = caps.bClearFIFO;
  return f;
}

namespace {

bool BitOf(const std::vector<uint8_t>& block, uint32_t bit) {
  return bit / 8 < block.size() && ((block[bit / 8] >> (bit % 8)) & 1u) != 0;
}

// The bit of a `bits`-bit block that governs `line` of `lines`.
uint32_t GroupBit(uint32_t line, uint32_t lines, uint32_t bits) {
  return static_cast<uint32_t>(uint64_t{line} * bits / lines);
}

}  // namespace

std::vector<uint8_t> DigitalLines::Lines() const {
  std::vector<uint8_t> lines(features.bytes, 0);
  const uint32_t count = features.bytes * 8;
  for (uint32_t line = 0; line < count; ++line) {
    const bool driven = BitOf(direction, GroupBit(line, count, features.configBits)) &&
                        !BitOf(tristate, GroupBit(line, count, features.tristateBits));
    if (BitOf(driven ? latch : inputs, line)) lines[line / 8] |= static_cast<uint8_t>(1u << (line % 8));
  }
  return lines;
}

namespace {

using Span = std::span<const uint8_t>;

constexpr uint8_t kWriteAll = 0x10;
constexpr uint8_t kReadAll = 0x11;
constexpr uint8_t kConfigure = 0x12;
constexpr uint8_t kConfigurationQuery = 0x13;
constexpr uint8_t kConfigureMasked = 0x1F;
constexpr uint8_t kDACDIOWriteAll = 0x8C;
constexpr uint8_t kSPIWrite = 0xC0;
constexpr uint8_t kSPIRead = 0xC1;

// Takes the next block.size() bytes of `data` into `block`.
void Take(std::vector<uint8_t>& block, Span& data) {
  std::copy_n(data.begin(), block.size(), block.begin());
  data = data.subspan(block.size());
}

// Applies the next (change mask, values) pair of `data` to `block`.
void TakeMasked(std::vector<uint8_t>& block, Span& data) {
  const std::size_t n = block.size();
  for (std::size_t i = 0; i < n; ++i)
    block[i] = static_cast<uint8_t>((block[i] & ~data[i]) | (data[n + i] & data[i]));
  data = data.subspan(2 * n);
}

Reply WriteAll(Board& board, const Setup& setup, Span out) {
  DigitalLines& d = board.State<DigitalLines>();
  if (!setup.OutWith(0, 0) || out.size() != d.latch.size()) return Reply::Stall();
  Take(d.latch, out);
  return Reply::Ok();
}

Reply ReadAll(Board& board, const Setup& setup, Span) {
  if (!setup.InWith(0, 0)) return Reply::Stall();
  return Reply::Data(board.State<DigitalLines>().Lines());
}

// Two layouts: wIndex 0 with the tristate flag in wValue, sign-extended from a byte (outputs,
// directions, as many zero bytes), or wValue 0 and wIndex = the byte count with a tristate
// block (outputs, directions, tristates).
Reply Configure(Board& board, const Setup& setup, Span out) {
  DigitalLines& d = board.State<DigitalLines>();
  if (setup.In()) return Reply::Stall();
  const std::size_t n = d.latch.size(), dn = d.direction.size(), tn = d.tristate.size();
  if (setup.index == 0) {
    const bool byteFlag = setup.value <= 0x7F || setup.value >= 0xFF80;
    if (!byteFlag || out.size() != n + 2 * dn) return Reply::Stall();
    Take(d.latch, out);
    Take(d.direction, out);
    std::fill(d.tristate.begin(), d.tristate.end(), (setup.value & 0xFF) != 0 ? 0xFF : 0x00);
  } else if (setup.index == n) {
    if (setup.value != 0 || out.size() != n + dn + tn) return Reply::Stall();
    Take(d.latch, out);
    Take(d.direction, out);
    Take(d.tristate, out);
  } else {
    return Reply::Stall();
  }
  return Reply::Ok();
}

// wIndex carries the byte count, as in the newer configuration layout.
Reply ConfigurationQuery(Board& board, const Setup& setup, Span) {
  const DigitalLines& d = board.State<DigitalLines>();
  if (!setup.InWith(0, static_cast<uint16_t>(d.latch.size()))) return Reply::Stall();
  std::vector<uint8_t> reply = d.direction;
  reply.insert(reply.end(), d.tristate.begin(), d.tristate.end());
  return Reply::Data(reply);
}

// Pairs of (change mask, values) for the directions, the outputs and the tristates.
Reply ConfigureMasked(Board& board, const Setup& setup, Span out) {
  DigitalLines& d = board.State<DigitalLines>();
  if (!setup.OutWith(0, 0) || out.size() != 2 * (d.direction.size() + d.latch.size() + d.tristate.size()))
    return Reply::Stall();
  TakeMasked(d.direction, out);
  TakeMasked(d.latch, out);
  TakeMasked(d.tristate, out);
  return Reply::Ok();
}

// n, n output bytes, 2m, m analog values little-endian.
Reply DACDIOWriteAll(Board& board, const Setup& setup, Span out) {
  DigitalLines& d = board.State<DigitalLines>();
  const std::size_t n = d.latch.size(), m = d.features.dacs;
  if (!setup.OutWith(0, 0) || out.size() != n + 2 * m + 2 || out[0] != n || out[1 + n] != 2 * m)
    return Reply::Stall();
  out = out.subspan(1);
  Take(d.latch, out);
  out = out.subspan(1);
  d.dacValues.resize(m);
  for (std::size_t i = 0; i < m; ++i) d.dacValues[i] = static_cast<uint16_t>(out[2 * i] | (out[2 * i + 1] << 8));
  return Reply::Ok();
}

// wValue the byte to write, wIndex the address and register.
Reply SPIWrite(Board& board, const Setup& setup, Span out) {
  if (setup.In() || setup.value > 0xFF || !out.empty()) return Reply::Stall();
  board.State<DigitalLines>().spi[setup.index] = static_cast<uint8_t>(setup.value);
  return Reply::Ok();
}

Reply SPIRead(Board& board, const Setup& setup, Span) {
  if (!setup.In() || setup.value != 0) return Reply::Stall();
  const auto& spi = board.State<DigitalLines>().spi;
  const auto reg = spi.find(setup.index);
  return Reply::Data({reg == spi.end() ? uint8_t{0} : reg->second});
}

}  // namespace

void InstallDigital(Board& board) {
  const DigitalFeatures f = DigitalFeaturesOf(board.Config().pid);
  DigitalLines& d = board.State<DigitalLines>();
  d.features = f;
  d.latch.assign(f.bytes, 0);
  d.inputs.assign(f.bytes, 0);
  d.direction.assign((f.configBits + 7) / 8, 0);
  d.tristate.assign((f.tristateBits + 7) / 8, 0);
  if (f.bytes != 0) {
    board.OnRequest(kWriteAll, WriteAll);
    board.OnRequest(kReadAll, ReadAll);
    board.OnRequest(kConfigure, Configure);
    board.OnRequest(kConfigurationQuery, ConfigurationQuery);
    board.OnRequest(kConfigureMasked, ConfigureMasked);
    if (f.dacs != 0 && !f.dacOverStream) board.OnRequest(kDACDIOWriteAll, DACDIOWriteAll);
  }
  if (f.spi) {
    board.OnRequest(kSPIWrite, SPIWrite);
    board.OnRequest(kSPIRead, SPIRead);
  }
}

}  // namespace vortaq::sim
