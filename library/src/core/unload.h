// What the library gives back when its application unloads it, before the device table goes.
#pragma once

namespace vortaq {

// Gives back the boards' handles when the application unloads the library (FreeLibrary; not at
// the end of the process, which takes them all), so that a later load in the same process finds
// every board: a WinUSB board's file is opened exclusively. Runs under the system's loader lock,
// where no thread can be joined: it closes handles and frees WinUSB interfaces but waits for
// nothing, and a slot on which a library thread still runs (a pulse-width monitor, a capture, a
// continuous or ring acquisition, an analog-output stream's writer) keeps its handles, since the
// thread may be using them. Applications end those with their own calls before unloading.
void GiveBoardsBackAtUnload();

}  // namespace vortaq
