# The real Windows platform (MinGW builds). WinUSB.dll is loaded at run time, never linked.
# module_win32.cpp is VORTAQ.dll's entry point: it needs the link options below, so it is not
# part of the platform files that the Windows test programs compile.
set(VORTAQ_PLATFORM_SOURCES src/platform/win32/platform_win32.cpp src/platform/win32/process_win32.cpp
                            src/platform/win32/module_win32.cpp)
set(VORTAQ_PLATFORM_LIBS setupapi)
# The entry point around the C run time's, and the module's calls of TlsAlloc and TlsFree through
# the record of the thread slots it holds. The wrapped names are the import-table entries' without
# the build's symbol prefix (i686: "_").
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(VORTAQ_PLATFORM_LINK_OPTIONS LINKER:--entry=VortaqDllEntry
      LINKER:--wrap=__imp_TlsAlloc LINKER:--wrap=__imp_TlsFree)
else()
  set(VORTAQ_PLATFORM_LINK_OPTIONS LINKER:--entry=_VortaqDllEntry@12
      LINKER:--wrap=_imp__TlsAlloc@0 LINKER:--wrap=_imp__TlsFree@4)
endif()
