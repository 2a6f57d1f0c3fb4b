// The file names that the driver purge deletes wherever it finds them in the Windows folder
// tree. One table, one line per name; the extension of a name decides the list it joins.
// Names are compared upper-cased, so they are written upper-case here. The INF names are
// looked for inside the first 80 bytes of each INF file, in the order of this table.
//
// To add a name, add a line. A name longer than eight characters before its extension also
// gets a line for its eight-character form.
#include "names.h"

namespace vortaq::uninstall {

namespace {

struct DriverFileName {
    const wchar_t* name;
};

const DriverFileName kDriverFileNames[] = {
    // This system's own files.
    {L"VORTAQ.DLL"},  // the device library (the 64-bit and the 32-bit build share the name)
    {L"TREVLO.EXE"},  // the serial terminal
    {L"VORTAQ.INF"},  // the driver INF that binds the boards

    // FTDI's USB serial-port drivers (Windows NT and 9x), port property pages and uninstaller.
    {L"FTDIBUS.SYS"},
    {L"FTSENUM.SYS"},
    {L"FTSER2K.SYS"},
    {L"FTSERIAL.SYS"},
    {L"FTCOMMS.VXD"},
    {L"FTSENUM.VXD"},
    {L"FTSERMOU.VXD"},
    {L"FTSERUI.DLL"},
    {L"FTSERUI2.DLL"},
    {L"FTDIUNIN.EXE"},
};

// The de-install tool's file name: with the prefix in front it names the copies of this
// program that the installer puts in the Windows folder.
const wchar_t kDeinstallTool[] = L"UNINSTALL.EXE";

}  // namespace

DriverNameTable DriverNameTable::Default() {
    DriverNameTable t;
    t.deinstallTool = kDeinstallTool;
    for (const auto& entry : kDriverFileNames) {
        const std::wstring name = AsciiUpper(entry.name);
        const std::wstring ext = ExtractFileExt(name);
        if (ext == L".SYS") t.sys.push_back(name);
        else if (ext == L".VXD") t.vxd.push_back(name);
        else if (ext == L".DLL") t.dll.push_back(name);
        else if (ext == L".EXE") t.exe.push_back(name);
        else if (ext == L".INF") t.inf.push_back(name);
    }
    return t;
}

}  // namespace vortaq::uninstall
