// The stand-in WinUSB.dll of the Windows tests: the simulated boards of the Linux builds served
// to the real VORTAQ.dll under wine, behind the eight WinUSB entry points the library loads.
//
// The boards are those of VORTAQ_SIM_BOARDS, plugged on the simulated bus (sim.h) when the bus
// is first used. The wine prefix (prepare-prefix.sh) registers each board's device interface and
// links its device path to a FIFO named after the path; WinUsb_Initialize finds the board by the
// name of the file the library opened. The test programs link this DLL and drive the same bus
// through sim.h: plug and unplug boards, set their state, read their request logs.
//
// Transfers are carried as WinUSB does: each runs as I/O of the board's file handle. A transfer
// keeps a one-byte read of that FIFO pending for as long as it runs, so that CancelIoEx on the
// file (or closing it) ends it with 995 as on Windows; the board model's work runs on a thread of
// its own. With an OVERLAPPED the call answers 997 at once and completes the record and its
// event later; without one it waits. Control data stages above 4096 bytes are refused with 87.
#pragma once

#include "platform/sim/sim.h"

namespace vortaq::sim::standin {

// The next WinUsb_Initialize throws std::bad_alloc instead of answering: a start-up of the
// library that fails half-way.
void ThrowFromNextInitialize();

// Stand-in interfaces still held (not freed) and transfers still running, for leak checks.
std::size_t LiveInterfaces();
std::size_t RunningTransfers();

}  // namespace vortaq::sim::standin
