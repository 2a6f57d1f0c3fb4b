// Registers the device interfaces of the boards in VORTAQ_SIM_BOARDS in a wine prefix, under the
// interface class of each board's driver, so that the library's SetupAPI enumeration finds them;
// prints one line per board: its driver ("winusb", "cyusb" or "fx2") and its device path without
// the leading "\\?\". prepare-prefix.sh then links each path to what opens as the board.
//
// An interface is listed as present only when its key's "#\Control" subkey has the DWORD value
// "Linked" = 1, which a driver sets when it enables the interface; here this tool sets it.
#include <windows.h>
#include <setupapi.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/board_guids.h"
#include "platform/sim/sim.h"

namespace {

using vortaq::sim::Driver;

constexpr std::size_t kPathPrefix = 4;  // "\\?\"

const vortaq::platform::Guid& InterfaceClassOf(Driver driver) {
  switch (driver) {
    case Driver::CyUSB: return vortaq::platform::kCyUsbDeviceGuid;
    case Driver::WinUSB: return vortaq::platform::kWinUsbDeviceGuid;
    case Driver::Loader: break;
  }
  return vortaq::platform::kCyUsbDrvGuid;
}

const char* DriverName(Driver driver) {
  switch (driver) {
    case Driver::CyUSB: return "cyusb";
    case Driver::WinUSB: return "winusb";
    case Driver::Loader: break;
  }
  return "fx2";
}

GUID ToGuid(const vortaq::platform::Guid& g) {
  GUID out;
  static_assert(sizeof out == sizeof g);
  std::memcpy(&out, &g, sizeof out);
  return out;
}

std::string GuidText(const GUID& g) {
  char text[40];
  std::snprintf(text, sizeof text, "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

// The device instance whose interface gets `path`: "\\?\usb#vid_f00d&pid_8040#sim0001#{...}"
// belongs to "usb\vid_f00d&pid_8040\sim0001".
std::string InstanceIdOf(const std::string& path) {
  std::string id = path.substr(kPathPrefix, path.rfind('#') - kPathPrefix);
  for (char& c : id)
    if (c == '#') c = '\\';
  return id;
}

bool Register(const GUID& cls, const std::string& path) {
  HDEVINFO set = ::SetupDiCreateDeviceInfoList(&cls, nullptr);
  if (set == INVALID_HANDLE_VALUE) return false;
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof device;
  SP_DEVICE_INTERFACE_DATA iface{};
  iface.cbSize = sizeof iface;
  const std::string id = InstanceIdOf(path);
  bool ok;
  if (::SetupDiCreateDeviceInfoA(set, id.c_str(), &cls, nullptr, nullptr, 0, &device)) {
    ok = ::SetupDiRegisterDeviceInfo(set, &device, 0, nullptr, nullptr, nullptr) &&
         ::SetupDiCreateDeviceInterfaceA(set, &device, &cls, nullptr, 0, &iface);
  } else {
    // Registered by an earlier board list of the same prefix.
    ok = ::GetLastError() == ERROR_DEVINST_ALREADY_EXISTS;
  }
  ::SetupDiDestroyDeviceInfoList(set);
  if (!ok) return false;

  const std::string control = "System\\CurrentControlSet\\Control\\DeviceClasses\\" + GuidText(cls) + "\\##?#" +
                              path.substr(kPathPrefix) + "\\#\\Control";
  HKEY key;
  if (::RegCreateKeyExA(HKEY_LOCAL_MACHINE, control.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return false;
  const DWORD linked = 1;
  ok = ::RegSetValueExA(key, "Linked", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&linked), sizeof linked) ==
       ERROR_SUCCESS;
  ::RegCloseKey(key);
  return ok;
}

}  // namespace

int main() {
  int failed = 0;
  for (const auto& board : vortaq::sim::Bus::Get().Boards()) {
    const Driver driver = board->Config().driver;
    if (!Register(ToGuid(InterfaceClassOf(driver)), board->Path())) {
      std::fprintf(stderr, "cannot register %s (error %lu)\n", board->Path().c_str(), ::GetLastError());
      failed = 1;
      continue;
    }
    std::printf("%s %s\n", DriverName(driver), board->Path().c_str() + kPathPrefix);
  }
  return failed;
}
