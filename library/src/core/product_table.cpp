// The product table: the capability fields of a slot by the board's product identifier. Its own
// file because the simulated boards take their features from it too, also where they are built
// without the rest of the library (the stand-in WinUSB.dll of the Windows tests).
#include "core/discovery.h"

namespace vortaq {

void ApplyProductTable(TDeviceData& dev, uint32_t pid) {
  dev.DIOBytes = dev.DIOConfigBits = dev.Counters = dev.Tristates = 0;
  dev.ConfigBytes = dev.ImmDACs = dev.ImmADCs = dev.ADCChannels = dev.ADCMUXChannels = 0;
  dev.FlashSectors = 0;
  dev.WDGBytes = 0;
  dev.RootClock = 0.0;
  dev.RangeShift = 0;
  dev.bGetName = dev.bGateSelectable = dev.bDACBoardRange = dev.bDACChannelCal = false;
  dev.bDACStream = dev.bDACDIOStream = dev.bADCBulk = dev.bDIOStream = false;
  dev.bDIODebounce = dev.bDIOSPI = dev.bClearFIFO = dev.bSetCustomClocks = false;
  // Workers of an earlier binding are dropped, not freed: their owners may still be ending them.
  dev.ADCWorker = nullptr;
  dev.ADCContAcqWorker = nullptr;
  dev.ADCContBufWorker = nullptr;
  dev.pRingAcqData = nullptr;
  dev.StreamingBlockSize = 0x7C00;

  auto digital = [&](uint32_t bytes, uint32_t tristates, uint32_t configBits = 0) {
    dev.DIOBytes = bytes;
    dev.Tristates = tristates;
    dev.DIOConfigBits = configBits;
  };
  auto counters = [&](uint32_t chips, double rootClockHz) {
    dev.Counters = chips;
    dev.RootClock = rootClockHz;
  };
  auto streaming = [&] { dev.bDIOStream = dev.bDIOSPI = dev.bClearFIFO = true; };
  auto in = [pid](uint32_t first, uint32_t last) { return pid >= first && pid <= last; };
  const uint32_t analogBase = pid & ~0x100u;  // 0x81xx analog boards mirror 0x80xx

  bool listed = true;
  if (pid == 0x4001 || pid == 0x4002) {
    dev.bDACStream = true;
    dev.ImmDACs = 8;
    dev.DACsUsed = 5;
  } else if (pid == 0x4003) {
    dev.ImmDACs = 8;
  } else if (pid == 0x8001) {
    digital(4, 1);
    counters(3, 3000000.0);
    dev.bSetCustomClocks = dev.bDIODebounce = true;
  } else if (pid == 0x8002) {
    digital(6, 1);
  } else if (pid == 0x8003) {
    digital(12, 1);
  } else if (pid == 0x8004) {
    digital(4, 1, 32);
    dev.bSetCustomClocks = true;
  } else if (pid == 0x8005) {
    digital(3, 1, 4);
    dev.bDIODebounce = true;
  } else if (pid == 0x8006) {
    digital(3, 1, 4);
    counters(2, 10000000.0);
    dev.bSetCustomClocks = dev.bDIODebounce = true;
  } else if (in(0x8008, 0x800A)) {
    digital(1, 0);
    streaming();
  } else if (in(0x800C, 0x800F)) {
    digital(4, 2);
    streaming();
  } else if (in(0x8010, 0x801F) && pid != 0x8013 && pid != 0x8017 && pid != 0x801B) {
    digital(4, 1);
    dev.WDGBytes = 2;
  } else if (pid == 0x8020) {
    counters(5, 10000000.0);
    dev.bGateSelectable = true;
  } else if (in(0x8030, 0x8031)) {
    digital(2, 1);
  } else if (in(0x8032, 0x8033)) {
    digital(3, 1);
  } else if (in(0x8036, 0x8037)) {
    digital(2, 1);
    dev.ImmADCs = 2;
  } else if (in(0x803C, 0x803E)) {
    digital(9, 1);
  } else if (analogBase >= 0x8040 && analogBase <= 0x805F) {
    digital(2, 1);
    counters(1, 10000000.0);
    dev.bADCBulk = true;
    dev.ADCChannels = 16;
    dev.bClearFIFO = true;
    if (analogBase <= 0x8044) {
      dev.ADCMUXChannels = 16;
      dev.ConfigBytes = 20;
      dev.RangeShift = 0;
    } else if (analogBase <= 0x8049) {
      dev.ADCMUXChannels = 64;
      dev.ConfigBytes = 21;
      dev.RangeShift = 2;
    } else {
      dev.ADCMUXChannels = ((((pid - 0x804Au) & ~0x100u) / 5u) + 1u) * 32u;
      dev.ConfigBytes = 21;
      dev.RangeShift = 3;
    }
    if (pid & 0x100u) {
      dev.bDACBoardRange = true;
      dev.ImmDACs = 2;
    }
  } else if (pid == 0x8060 || in(0x8070, 0x807F)) {
    digital(2, 1);
    dev.FlashSectors = 32;
    dev.bDACBoardRange = dev.bDACChannelCal = true;
    static constexpr uint32_t kDACsByBits[4] = {16, 12, 8, 4};
    dev.ImmDACs = kDACsByBits[(pid & 6u) >> 1];
    if ((pid & 1u) == 0) dev.ImmADCs = 2;
  } else if (pid == 0x8068) {
    digital(2, 1);
    dev.bDIOStream = dev.bClearFIFO = dev.bDACDIOStream = true;
    dev.ImmDACs = 1;
  } else {
    listed = false;
  }
  dev.bGetName = listed;
}

}  // namespace vortaq
