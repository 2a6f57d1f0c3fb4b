// The hostile caller: calls the library's exports with generated arguments, the way a careless or
// malicious application might, and watches that every call answers in time.
//
// Each export of the export table gets its arguments from generators chosen by the parameter's
// type and name: device indices in and out of range and the special ones, integers at their
// edges, non-finite doubles, null, unreadable, read-only and too-short buffers (each ends at an
// inaccessible page, so that a read or write beyond it faults instead of going unnoticed),
// file names and firmware lists over a folder of prepared files, and a callback that checks what
// it is handed.
//
// One Fuzzer belongs to one thread. Its Scope says which slots and exports that thread may use,
// so that several fuzzers at once keep the library's rules for concurrent callers: the calls that
// scan, reload or close, and a slot's stream and acquisition calls, are never made from two
// threads at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "vortaq.h"

namespace vortaq::fuzz {

// Random choices of one fuzzer.
class Draw {
 public:
  explicit Draw(uint64_t seed) : rng_(seed) {}
  uint64_t Bits() { return rng_(); }
  uint32_t Below(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(rng_() % n); }
  bool Chance(uint32_t percent) { return Below(100) < percent; }
  template <class T>
  T Pick(std::initializer_list<T> values) {
    return values.begin()[Below(static_cast<uint32_t>(values.size()))];
  }
  template <class T>
  const T& Pick(const std::vector<T>& values) {
    return values[Below(static_cast<uint32_t>(values.size()))];
  }

 private:
  std::mt19937_64 rng_;
};

// Writable memory whose last byte lies just before an inaccessible page.
class GuardedArena {
 public:
  explicit GuardedArena(std::size_t size);
  ~GuardedArena();
  GuardedArena(const GuardedArena&) = delete;
  GuardedArena& operator=(const GuardedArena&) = delete;
  std::size_t Size() const { return size_; }
  // The last `n` bytes (n <= Size()): touching byte n faults.
  uint8_t* Tail(std::size_t n) const { return end_ - n; }

 private:
  void* mapping_ = nullptr;
  std::size_t mapped_ = 0;
  std::size_t size_ = 0;
  uint8_t* end_ = nullptr;
};

// A page that cannot be touched, and one that can only be read (random bytes, no zero byte).
struct ProtectedPages {
  ProtectedPages();
  ~ProtectedPages();
  ProtectedPages(const ProtectedPages&) = delete;
  ProtectedPages& operator=(const ProtectedPages&) = delete;
  void* noAccess = nullptr;
  void* readOnly = nullptr;
};

// Files the name parameters point at: calibration tables and texts, firmware images and lists.
class FileShelf {
 public:
  explicit FileShelf(const std::filesystem::path& folder);
  ~FileShelf();
  // A file or folder name to read (the calibration sources, a firmware list's paths).
  std::string ReadName(Draw& draw) const;
  // A name the library may write (a calibration save file): only within the folder.
  std::string WriteName(Draw& draw) const;
  // A firmware list: lines PID=path, comments, blank and broken lines.
  std::string FirmwareList(Draw& draw) const;

 private:
  std::filesystem::path folder_;
  std::vector<std::string> readable_;
};

// What one fuzzer may do.
struct Scope {
  // Bound slots this fuzzer uses with every export of its own.
  std::vector<uint32_t> slots;
  // Slots other fuzzers use as well: only the exports that any number of threads may call on
  // one slot at once (no stream, acquisition, scan, close or reload).
  std::vector<uint32_t> sharedSlots;
  // Slots that hold no board in this run (calls there answer 2 without scanning).
  std::vector<uint32_t> emptySlots;
  // The only fuzzer: every export with every index, the special ones included; also the calls
  // that scan, reload and close, before which it ends the streams and acquisitions it may have
  // left running (an application must).
  bool alone = false;
};

// What the fuzzers saw.
struct Tally {
  std::atomic<uint64_t> calls{0};
  std::atomic<uint64_t> callbacks{0};
  std::atomic<uint64_t> badCallbacks{0};  // a callback handed something its contract excludes
  std::atomic<uint64_t> callbackEnds{0};   // ends of their own acquisition tried by callbacks

  // Where the time goes: calls and time per export.
  void Time(const char* name, std::chrono::steady_clock::duration took, uint32_t status);
  std::string Profile();

 private:
  std::mutex mutex_;  // guards time_; taken alone
  struct Entry {
    uint64_t calls = 0;
    uint64_t successes = 0;
    std::chrono::steady_clock::duration time{};
  };
  std::map<std::string, Entry> time_;
};

struct Export;

class Fuzzer {
 public:
  Fuzzer(uint64_t seed, Scope scope, const FileShelf& files, Tally& tally);
  ~Fuzzer();
  Fuzzer(const Fuzzer&) = delete;
  Fuzzer& operator=(const Fuzzer&) = delete;

  // Makes `count` calls of exports picked at random. `before` runs before each call (topology
  // changes, housekeeping); it may change the scope.
  void Run(uint64_t count, const std::function<void(Fuzzer&)>& before = nullptr);

  Scope& GetScope() { return scope_; }
  Draw& GetDraw() { return draw_; }
  // Ends whatever stream, acquisition or monitor may run on `slot`, or on every slot of the table.
  static void EndOn(uint32_t slot);
  static void EndEverything();

  // ---- used by the generated callers (fuzzer.cpp): an argument, then the call itself under
  // the watchdog's eye.
  template <class T>
  T Make(const Export& e, std::size_t position);
  uint32_t Launch(const Export& e, const std::function<uint32_t()>& call);

 private:
  uint32_t Call(const Export& e);
  uint32_t DeviceIndexFor(const Export& e);
  void Note(std::size_t position, std::string_view text);

  Draw draw_;
  Scope scope_;
  const FileShelf& files_;
  Tally& tally_;
  std::vector<std::unique_ptr<GuardedArena>> arenas_;  // one per parameter position
  GuardedArena strings_;
  ProtectedPages pages_;
  uint32_t currentIndex_ = 0;  // the device index of the call being made
  uint32_t lastIndex_ = 32;    // the one of the call before
  bool forwarder_ = false;     // the call goes through the VB forwarder
  bool longWait_ = false;      // the call may wait without limit by its contract
  std::string description_;    // the call being made, for the watchdog
};

// Fails the run (with the calls under way) when a call has run longer than `limit`; a call that
// may wait without limit by its contract (ADC_ReadData with an infinite time-out) is ended
// instead, the way an application ends it: by ending the acquisition from another thread.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::milliseconds limit);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  static uint32_t Enter(const std::string& description, std::function<void()> rescue);
  static void Leave(uint32_t id);
  // The calls under way, one line each (also written to stderr when the process dies).
  static std::string Current();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vortaq::fuzz
