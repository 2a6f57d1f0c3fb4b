// The stand-ins of the Windows tests: the simulated boards of the Linux builds served to the real
// VORTAQ.dll under wine, behind the eight WinUSB entry points the library loads (this DLL, in
// the prefix's system folder as WinUSB.dll) and behind a stand-in CyUSB driver.
//
// The boards are those of VORTAQ_SIM_BOARDS, plugged on the simulated bus (sim.h) when the bus
// is first used. The wine prefix (prepare-prefix.sh) registers each board's device interface;
// a WinUSB board's device path is linked to a FIFO named after the path, and WinUsb_Initialize
// finds the board by the name of the file the library opened; a CyUSB board's path names a
// device of the stand-in CyUSB driver. The test programs link this DLL and drive the same bus
// through sim.h: plug and unplug boards, set their state, read their request logs.
//
// WinUSB transfers are carried as WinUSB does: each runs as I/O of the board's file handle. A
// transfer keeps a one-byte read of that FIFO pending for as long as it runs, so that CancelIoEx
// on the file (or closing it) ends it with 995 as on Windows; the board model's work runs on a
// thread of its own. With an OVERLAPPED the call answers 997 at once and completes the record and
// its event later; without one it waits. Control data stages above 4096 bytes are refused with 87.
#pragma once

#include <cstddef>

#include "platform/sim/sim.h"

namespace vortaq::sim::standin {

// CyUSB boards and controllers waiting for firmware are served through the stand-in CyUSB driver
// (cyusb_standin.c), which winedevice runs: it passes this process's opens and I/O controls on
// their device paths to the simulated bus, from ServeCyUsbBoards on until StopServingCyUsbBoards
// (or the process's end). False when the driver is not there. The driver lets the process open
// the boards that were plugged at the last ServeCyUsbBoards: call it again after plugging or
// unplugging CyUSB boards. A process that does not serve opens no CyUSB board.
bool ServeCyUsbBoards();
void StopServingCyUsbBoards();

// The next WinUsb_Initialize of a board throws std::bad_alloc instead of answering, once the
// board's file is open and holds the board: a start-up of the library that fails half-way.
void ThrowFromNextInitialize();

// Stand-in WinUSB interfaces still held (not freed) and WinUSB transfers still running, for
// leak checks.
std::size_t LiveInterfaces();
std::size_t RunningTransfers();

// This process's files on CyUSB boards that the driver has seen opened and not yet closed, for
// leak checks. A close reaches the driver, and then this count, a moment after CloseHandle.
std::size_t OpenCyUsbFiles();

}  // namespace vortaq::sim::standin
