// Registers the boards of VORTAQ_SIM_BOARDS in a wine prefix:
//
//   vortaq_sim_register             the device interface of each board, under the interface class
//                                   of its driver, so that the library's SetupAPI enumeration
//                                   finds it, and the board's path among the stand-in board
//                                   driver's devices. Prints one line per board: its driver
//                                   ("winusb", "cyusb" or "fx2") and its device path without the
//                                   leading "\\?\".
//   vortaq_sim_register --install-driver IMAGE
//                                   installs the stand-in board driver from IMAGE (a path in the
//                                   prefix), to start with every session of the prefix.
//   vortaq_sim_register --start-driver
//                                   starts the installed driver unless it runs, and waits until
//                                   it runs (at most 60 s); exit status 1 when it does not.
//
// An interface is listed as present only when its key's "#\Control" subkey has the DWORD value
// "Linked" = 1, which a driver sets when it enables the interface: this tool sets it for WinUSB
// boards; the programs that serve CyUSB boards set it for theirs while they run.
#include <windows.h>
#include <setupapi.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/sim/internal.h"
#include "standin/standin_internal.h"

namespace {

using vortaq::sim::Driver;

constexpr std::size_t kPathPrefix = 4;  // "\\?\"
constexpr char kDriverService[] = "vortaq_cyusb";
constexpr char kDriverParameters[] = "System\\CurrentControlSet\\Services\\vortaq_cyusb\\Parameters";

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

// The device instance whose interface gets `path`: "\\?\usb#vid_f00d&pid_8040#sim0001#{...}"
// belongs to "usb\vid_f00d&pid_8040\sim0001".
std::string InstanceIdOf(const std::string& path) {
  std::string id = path.substr(kPathPrefix, path.rfind('#') - kPathPrefix);
  for (char& c : id)
    if (c == '#') c = '\\';
  return id;
}

bool Register(const GUID& cls, const std::string& path, Driver driver) {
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

  // A WinUSB board is listed for good, and another program's board of its path fails at
  // WinUsb_Initialize; a CyUSB board is present only while a program serves it (see ServeBoards),
  // since wine lets every open of the driver's devices succeed and the library binds on the open.
  return vortaq::sim::standin::SetInterfaceLinked(path, driver, driver == Driver::WinUSB);
}

// The stand-in board driver makes one device for each value of its Parameters key.
bool AddDriverDevice(const std::string& path) {
  return vortaq::sim::standin::SetMachineDword(kDriverParameters, path.substr(kPathPrefix).c_str(), 1);
}

// Wine's service manager starts the driver with each session of the prefix, before it runs
// the session's first program.
int InstallDriver(const char* image) {
  SC_HANDLE manager = ::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) return 1;
  SC_HANDLE service = ::CreateServiceA(manager, kDriverService, kDriverService, SERVICE_ALL_ACCESS,
                                       SERVICE_KERNEL_DRIVER, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, image,
                                       nullptr, nullptr, nullptr, nullptr, nullptr);
  const bool installed = service != nullptr || ::GetLastError() == ERROR_SERVICE_EXISTS;
  if (!installed) std::fprintf(stderr, "cannot install the driver %s (error %lu)\n", image, ::GetLastError());
  if (service != nullptr) ::CloseServiceHandle(service);
  ::CloseServiceHandle(manager);
  return installed ? 0 : 1;
}

int StartDriver() {
  SC_HANDLE manager = ::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = manager == nullptr ? nullptr
                                         : ::OpenServiceA(manager, kDriverService, SERVICE_START | SERVICE_QUERY_STATUS);
  bool running = false;
  DWORD error = ::GetLastError();
  if (service != nullptr) {
    if (!::StartServiceA(service, 0, nullptr) && ::GetLastError() != ERROR_SERVICE_ALREADY_RUNNING)
      error = ::GetLastError();
    const ULONGLONG deadline = ::GetTickCount64() + 60000;
    SERVICE_STATUS status{};
    while (!(running = ::QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_RUNNING) &&
           ::GetTickCount64() < deadline)
      ::Sleep(20);
    ::CloseServiceHandle(service);
  }
  if (manager != nullptr) ::CloseServiceHandle(manager);
  if (!running) std::fprintf(stderr, "the driver %s does not run (error %lu)\n", kDriverService, error);
  return running ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--install-driver") == 0) return InstallDriver(argv[2]);
  if (argc == 2 && std::strcmp(argv[1], "--start-driver") == 0) return StartDriver();
  int failed = 0;
  for (const auto& board : vortaq::sim::Bus::Get().Boards()) {
    const Driver driver = board->Config().driver;
    if (!Register(ToGuid(vortaq::sim::InterfaceClassOf(driver)), board->Path(), driver) ||
        !AddDriverDevice(board->Path())) {
      std::fprintf(stderr, "cannot register %s (error %lu)\n", board->Path().c_str(), ::GetLastError());
      failed = 1;
      continue;
    }
    std::printf("%s %s\n", DriverName(driver), board->Path().c_str() + kPathPrefix);
  }
  return failed;
}
