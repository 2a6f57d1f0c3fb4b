// The driver purge: uninstalls the driver packages recorded under "Software\<Prefix>\INF" and
// deletes their folders, then walks the Windows folder tree and deletes the maker's driver,
// library, tool and INF files found there.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "folders.h"
#include "portable/names.h"
#include "progress.h"
#include "safety.h"

namespace vortaq::uninstall {

// SUOI_FORCEDELETE of SetupAPI.
inline constexpr unsigned long kSuoiForceDelete = 1;

// Turns off WOW64 file-system redirection for the rest of the run, so that a 32-bit copy sees
// the real system folders; looked up by name, nothing happens where the system has none.
void DisableFsRedirection();
// The Windows folder as the system gives it; "" when it cannot be found.
std::wstring GetWindowsDir();
// Loads a system library from the system folder only.
void* LoadSystemLibrary(const char* name);

// Uninstalls one OEM INF by its file name; the result is not looked at.
using OemInfUninstaller = std::function<void(const std::string& infName)>;
// SetupAPI's SetupUninstallOEMInfA with SUOI_FORCEDELETE, looked up by name on first use and
// kept for the rest of the run; an empty function where the system has none (looked up again
// at the next call).
OemInfUninstaller SystemOemInfUninstaller();

// At most the first 80 bytes of a file, read while others may read but not write it; nullopt
// when it cannot be opened or read.
std::optional<std::string> ReadFileHead(const std::wstring& path);

class DriverPurge {
public:
    // uninstaller: how an OEM INF is uninstalled (the system's SetupUninstallOEMInfA in the
    // program; a recorder in tests); an empty one looks the system's up at each purge.
    DriverPurge(std::wstring prefix, const SafetyPolicy& policy, DriverNameTable names,
                OemInfUninstaller uninstaller = {});

    // "Software\<Prefix>\INF"
    std::wstring InfKey() const;

    // The whole purge over `windowsDir`. Raises UninstallError, after the first half, when
    // windowsDir is not a usable folder (never walks a drive root instead).
    void Run(const std::wstring& windowsDir, Stepper* spinner) const;

    // First half: every recorded driver package is uninstalled and its value deleted, then the
    // folders the records name are deleted, each once.
    void UninstallOemInfs(Stepper* spinner) const;
    // Every .SYS, .VXD, .DLL, .EXE and .INF file below root, depth-first, the subfolders of a
    // folder visited last-found first; names beginning with '.', '$' or '{' are skipped with
    // all below them, and links to folders are not entered.
    std::vector<std::wstring> ScanDriverCandidates(const std::wstring& root, Stepper* spinner) const;
    // The candidates that are the maker's files, from the last to the first, a precompiled
    // ".pnf" right after its INF.
    std::vector<std::wstring> FilterDriverFiles(const std::vector<std::wstring>& candidates, Stepper* spinner) const;

private:
    std::wstring prefix_;
    std::wstring upperPrefix_;
    const SafetyPolicy& policy_;
    FolderOps folders_;
    DriverNameTable names_;
    OemInfUninstaller uninstaller_;
};

}  // namespace vortaq::uninstall
