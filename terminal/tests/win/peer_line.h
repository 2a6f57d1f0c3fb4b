#pragma once
// Helpers for the tests that run under Wine with a COM port whose other end
// is the pty peer (trevlo_pty_peer): the port's number and bounded waits
// that keep the thread's messages flowing.

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "serial_port.h"

namespace trevlo::testing {

// The COM port the peer answers on, 0 when the test runs without the peer.
inline std::int16_t PeerComPort() {
  const char* number = std::getenv("TREVLO_PEER_COM");
  return number ? static_cast<std::int16_t>(std::atoi(number)) : 0;
}

// Gives the peer's pseudo-terminal the settings the control asks for, as far
// as it can carry them, and records what was asked and what the port then
// reports. A pseudo-terminal carries the rate but refuses 7 data bits and
// parity: those settings are kept in the record and the line runs with
// 8 data bits and no parity in their place.
class PtyCommState {
 public:
  struct Applied {
    DCB asked;           // what the control asked the port to carry
    DWORD rateReadBack;  // the rate GetCommState reports afterwards
  };

  CommStateSetter Setter() {
    return [record = record_](HANDLE port, DCB& dcb) {
      DCB carried = dcb;
      bool ok = SetCommState(port, &carried) != FALSE;
      if (!ok && GetLastError() == ERROR_INVALID_PARAMETER && dcb.ByteSize < 8) {
        carried.ByteSize = 8;
        carried.Parity = NOPARITY;
        carried.fParity = FALSE;
        ok = SetCommState(port, &carried) != FALSE;
      }
      if (!ok) return false;
      DCB readBack{};
      readBack.DCBlength = sizeof readBack;
      if (!GetCommState(port, &readBack)) return false;
      std::lock_guard<std::mutex> lock(record->lock);
      record->applied.push_back({dcb, readBack.BaudRate});
      return true;
    };
  }

  std::vector<Applied> Record() const {
    std::lock_guard<std::mutex> lock(record_->lock);
    return record_->applied;
  }

 private:
  struct Shared {
    mutable std::mutex lock;
    std::vector<Applied> applied;
  };
  std::shared_ptr<Shared> record_ = std::make_shared<Shared>();
};

// Dispatches this thread's messages until `done` holds or `limit` passes;
// returns whether `done` held.
inline bool PumpUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageA(&message);
    }
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
  }
}

// Dispatches this thread's messages for `period`.
inline void PumpFor(std::chrono::milliseconds period) {
  PumpUntil([] { return false; }, period);
}

}  // namespace trevlo::testing
