// The boards and simulated files that the stand-in's WinUSB entry points and its CyUSB server
// both use.
#include "standin/standin_internal.h"

#include <mutex>

#include "standin/standin.h"

namespace vortaq::sim::standin {

using platform::Handle;

// The table is filled on the first call, which C++ guards against concurrent callers, and later
// calls return a reference to that same table.
const platform::WinUsbApi& WinUsbModel() {
  static const platform::WinUsbApi api = [] {
    platform::WinUsbApi model{};
    platform::LoadWinUsbApi(model);
    return model;
  }();
  return api;
}

// Error 32 gives 0xC0070020. Only the low 16 bits of a code survive, and 0 has its own status
// because 0xC0070000 would carry no error code.
ULONG_PTR StatusOfError(DWORD error) { return error == 0 ? 0xC0000001 : 0xC0070000u | (error & 0xFFFF); }

std::shared_ptr<Board> PluggedBoardAt(const std::string& path) {
  constexpr std::size_t kPathPrefix = 4;  // "\\?\"
  for (const auto& board : Bus::Get().Boards()) {
    const std::string& p = board->Path();
    // The length test comes first: it proves that the board's path has at least the four prefix
    // characters, so the pointer past them stays in range.
    if (p.size() == path.size() + kPathPrefix &&
        ::CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, p.data() + kPathPrefix, static_cast<int>(path.size()),
                         path.data(), static_cast<int>(path.size())) == CSTR_EQUAL)
      return board;
  }
  return nullptr;
}

Handle OpenSimFile(std::shared_ptr<Board> board) {
  auto file = std::make_shared<SimHandle>();
  file->board = std::move(board);
  Bus::Impl& bus = Bus::Get().impl();
  // The board is already set when the file enters the shared table, so a thread that finds the
  // handle under this lock sees a complete file.
  std::lock_guard<std::mutex> lock(bus.mutex);
  return bus.Register(std::move(file));
}

void CloseSimFile(Handle h) {
  Bus::Impl& bus = Bus::Get().impl();
  std::shared_ptr<SimHandle> file;
  {
    std::lock_guard<std::mutex> lock(bus.mutex);
    auto it = bus.handles.find(reinterpret_cast<std::uintptr_t>(h));
    if (it == bus.handles.end()) return;
    // Taking the entry out under the lock lets just one of two racing closers go on; the other
    // finds no handle and returns. The close itself runs after the lock is released.
    file = std::move(it->second);
    bus.handles.erase(it);
  }
  CloseSimHandle(*file);
}

bool SetMachineDword(const std::string& keyName, const char* value, DWORD data) {
  HKEY key;
  if (::RegCreateKeyExA(HKEY_LOCAL_MACHINE, keyName.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return false;
  // The result is kept so that the key is closed whether or not the write succeeded.
  const bool ok =
      ::RegSetValueExA(key, value, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data), sizeof data) == ERROR_SUCCESS;
  ::RegCloseKey(key);
  return ok;
}

namespace {

// The key of the values that a driver sets on a board's registered device interface (its
// interface's "#\Control" subkey), under HKEY_LOCAL_MACHINE.
std::string InterfaceControlKey(const std::string& path, Driver driver) {
  constexpr std::size_t kPathPrefix = 4;  // "\\?\"
  return "System\\CurrentControlSet\\Control\\DeviceClasses\\" + GuidText(InterfaceClassOf(driver)) + "\\##?#" +
         path.substr(kPathPrefix) + "\\#\\Control";
}

}  // namespace

bool SetInterfaceLinked(const std::string& path, Driver driver, bool linked) {
  return SetMachineDword(InterfaceControlKey(path, driver), "Linked", linked ? 1 : 0);
}

bool ListedAsPresent(const Board& board) {
  DWORD linked = 0;
  DWORD size = sizeof linked;
  // A missing key, a missing value or one of another type counts as not present, as does any
  // number but 1.
  return ::RegGetValueA(HKEY_LOCAL_MACHINE, InterfaceControlKey(board.Path(), board.Config().driver).c_str(), "Linked",
                        RRF_RT_REG_DWORD, nullptr, &linked, &size) == ERROR_SUCCESS &&
         linked == 1;
}

}  // namespace vortaq::sim::standin
