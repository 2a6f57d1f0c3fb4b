// The product table: the capability fields a board's product identifier gives its slot. Its own
// file because the simulated boards take their features from it too, also where they are built
// without the rest of the library (the stand-in WinUSB.dll of the Windows tests).
#include "core/discovery.h"

namespace vortaq {

// Starts from all-zero fields and lets the first matching branch of the chain fill them, so an ID
// takes one row and a new range must not overlap an earlier one. The lambdas write into the local
// result, which is returned by value; no slot is touched here.
ProductCapabilities CapabilitiesOf(uint32_t pid) {
  ProductCapabilities caps;
  auto digital = [&](uint32_t bytes, uint32_t tristates, uint32_t configBits = 0) {
    caps.DIOBytes = bytes;
    caps.Tristates = tristates;
    caps.DIOConfigBits = configBits;
  };
  auto counters = [&](uint32_t chips, double rootClockHz) {
    caps.Counters = chips;
    caps.RootClock = rootClockHz;
  };
  auto streaming = [&] { caps.bDIOStream = caps.bDIOSPI = caps.bClearFIFO = true; };
  auto in = [pid](uint32_t first, uint32_t last) { return pid >= first && pid <= last; };
  // Clearing bit 8 folds 0x8140 onto 0x8040 for the analog range test alone. The other branches
  // compare the raw ID, so 0x8130 stays unlisted.
  const uint32_t analogBase = pid & ~0x100u;  // 0x81xx analog boards mirror 0x80xx

  bool listed = true;
  if (pid == 0x4001 || pid == 0x4002) {
    caps.bDACStream = true;
    caps.ImmDACs = 8;
    caps.DACsUsed = 5;
  } else if (pid == 0x4003) {
    caps.ImmDACs = 8;
  } else if (pid == 0x8001) {
    digital(4, 1);
    counters(3, 3000000.0);
    caps.bSetCustomClocks = caps.bDIODebounce = true;
  } else if (pid == 0x8002) {
    digital(6, 1);
  } else if (pid == 0x8003) {
    digital(12, 1);
  } else if (pid == 0x8004) {
    digital(4, 1, 32);
    caps.bSetCustomClocks = true;
  } else if (pid == 0x8005) {
    digital(3, 1, 4);
    caps.bDIODebounce = true;
  } else if (pid == 0x8006) {
    digital(3, 1, 4);
    counters(2, 10000000.0);
    caps.bSetCustomClocks = caps.bDIODebounce = true;
  } else if (in(0x8008, 0x800A)) {
    digital(1, 0);
    streaming();
  } else if (in(0x800C, 0x800F)) {
    digital(4, 2);
    // The three excluded IDs match no later branch either, so they end up unlisted with every
    // field 0.
    streaming();
  } else if (in(0x8010, 0x801F) && pid != 0x8013 && pid != 0x8017 && pid != 0x801B) {
    digital(4, 1);
    caps.WDGBytes = 2;
  } else if (pid == 0x8020) {
    counters(5, 10000000.0);
    caps.bGateSelectable = true;
  } else if (in(0x8030, 0x8031)) {
    digital(2, 1);
  } else if (in(0x8032, 0x8033)) {
    digital(3, 1);
  } else if (in(0x8036, 0x8037)) {
    digital(2, 1);
    caps.ImmADCs = 2;
  } else if (in(0x803C, 0x803E)) {
    digital(9, 1);
  } else if (analogBase >= 0x8040 && analogBase <= 0x805F) {
    digital(2, 1);
    counters(1, 10000000.0);
    caps.bADCBulk = true;
    caps.ADCChannels = 16;
    caps.bClearFIFO = true;
    // Only upper bounds are tested, so the tiers must stay in ascending order: 0x8045 fails here
    // and lands in the next one.
    if (analogBase <= 0x8044) {
      caps.ADCMUXChannels = 16;
      caps.ConfigBytes = 20;
      caps.RangeShift = 0;
    } else if (analogBase <= 0x8049) {
      caps.ADCMUXChannels = 64;
      caps.ConfigBytes = 21;
      caps.RangeShift = 2;
    } else {
      // Each group of five IDs adds 32 channels: 0x804A gives 32, 0x804F gives 64, 0x805F gives
      // 160. Bit 8 is masked after the subtraction, so 0x814F also gives 64.
      caps.ADCMUXChannels = ((((pid - 0x804Au) & ~0x100u) / 5u) + 1u) * 32u;
      caps.ConfigBytes = 21;
      caps.RangeShift = 3;
    }
    if (pid & 0x100u) {
      caps.bDACBoardRange = true;
      caps.ImmDACs = 2;
    }
  } else if (pid == 0x8060 || in(0x8070, 0x807F)) {
    digital(2, 1);
    caps.FlashSectors = 32;
    caps.bDACBoardRange = caps.bDACChannelCal = true;
    static constexpr uint32_t kDACsByBits[4] = {16, 12, 8, 4};
    // Bits 1 and 2 pick the output count and a clear bit 0 adds the inputs: 0x8072 gives index 1,
    // so 12 outputs and 2 inputs; 0x8077 gives 4 outputs and none.
    caps.ImmDACs = kDACsByBits[(pid & 6u) >> 1];
    if ((pid & 1u) == 0) caps.ImmADCs = 2;
  } else if (pid == 0x8068) {
    digital(2, 1);
    caps.bDIOStream = caps.bClearFIFO = caps.bDACDIOStream = true;
    caps.ImmDACs = 1;
  } else {
    listed = false;
  }
  // Runs after the chain, so the explicit 32 of 0x8004 survives while 0x8002 gets 6.
  if (caps.DIOConfigBits == 0) caps.DIOConfigBits = caps.DIOBytes;  // one direction bit per byte
  caps.bGetName = listed;
  return caps;
}

}  // namespace vortaq
