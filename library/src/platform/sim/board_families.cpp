// The behaviour of each family of boards, installed on every board as it is plugged (after the
// base firmware). Each family lives in its own board_<family>.cpp with one entry point,
// Install<Family>(Board&), that registers its request handlers, pipe sources and sinks and
// state.
#include "platform/sim/sim.h"

namespace vortaq::sim {

void InstallMemories(Board& board);       // board_memory.cpp: flash, board-memory words
void InstallFx2Loader(Board& board);      // board_fx2.cpp: RAM load and CPU hold/run
void InstallDigital(Board& board);        // board_dio.cpp: lines, configuration, SPI
void InstallDigitalStream(Board& board);  // board_dio_stream.cpp: stream requests and pipes
void InstallCounters(Board& board);       // board_counters.cpp: 8254 counters and gate waits
void InstallFirmware2(Board& board);      // board_fw2.cpp: request 0x3C, latches, debounced inputs
void InstallExtension(Board& board);      // board_extension.cpp: sync and extension debounce
void InstallAnalogOutputs(Board& board);  // board_dac.cpp: immediate outputs, range, output stream
void InstallAnalogInput(Board& board);    // board_adc.cpp: the analog-input converter (after the
                                          // counters, whose counter 2 can start it)
void InstallAnalogInputCalibration(Board& board);  // board_adc_cal.cpp: table RAM, reference count

void InstallFamilies(Board& board) {
  InstallMemories(board);
  InstallFx2Loader(board);
  InstallDigital(board);
  InstallDigitalStream(board);
  InstallCounters(board);
  InstallFirmware2(board);
  InstallExtension(board);
  InstallAnalogOutputs(board);
  InstallAnalogInput(board);
  InstallAnalogInputCalibration(board);
}

}  // namespace vortaq::sim
