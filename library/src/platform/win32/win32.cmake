# The real Windows platform (MinGW builds). WinUSB.dll is loaded at run time, never linked.
set(VORTAQ_PLATFORM_SOURCES src/platform/win32/platform_win32.cpp src/platform/win32/process_win32.cpp)
set(VORTAQ_PLATFORM_LIBS setupapi)
