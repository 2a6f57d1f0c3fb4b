# The shared library VORTAQ and its export table. exports.inc is the one list of exports;
# the VB forwarders (src/forwarders.cpp) and, on Windows, the .def file and the import libraries
# are generated from it, and the Windows checks test the built DLL against it. `cmake --install`
# with the component "library" copies what a C program needs into one folder: the header, the
# shared library and, on Windows, its import libraries.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/exports.inc)

target_sources(vortaq_objects PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src/forwarders.cpp)
# A forwarder calls its function and returns: never a jump into it, so that every 32-bit
# forwarder ends in the ret that removes its own arguments.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/src/forwarders.cpp PROPERTIES
  COMPILE_OPTIONS -fno-optimize-sibling-calls)

add_library(VORTAQ SHARED $<TARGET_OBJECTS:vortaq_objects>)
target_link_libraries(VORTAQ PRIVATE vortaq_objects)
set_target_properties(VORTAQ PROPERTIES PREFIX "" OUTPUT_NAME VORTAQ)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/include/vortaq.h DESTINATION include COMPONENT library)

if(WIN32)
  enable_language(RC)
  include(${CMAKE_CURRENT_LIST_DIR}/windows/export_def.cmake)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(VORTAQ_ARCH x86_64)
  else()
    set(VORTAQ_ARCH i686)
  endif()
  set(VORTAQ_DEF ${CMAKE_CURRENT_BINARY_DIR}/VORTAQ.def)
  vortaq_write_def(${CMAKE_CURRENT_LIST_DIR}/exports.inc ${VORTAQ_DEF} ${VORTAQ_ARCH})

  # The last two fields of the fixed file version: a build stamp, 0.0 unless the build sets one.
  set(VORTAQ_BUILD_STAMP "0.0" CACHE STRING "last two fields of VORTAQ.dll's file version (a.b)")
  if(NOT VORTAQ_BUILD_STAMP MATCHES "^([0-9]+)\\.([0-9]+)$")
    message(FATAL_ERROR "VORTAQ_BUILD_STAMP must be two numbers a.b, not '${VORTAQ_BUILD_STAMP}'")
  endif()
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/windows/version.rc PROPERTIES
    COMPILE_DEFINITIONS "VORTAQ_STAMP_HIGH=${CMAKE_MATCH_1};VORTAQ_STAMP_LOW=${CMAKE_MATCH_2}")

  target_sources(VORTAQ PRIVATE ${VORTAQ_DEF} ${CMAKE_CURRENT_LIST_DIR}/windows/version.rc)
  # The .def alone decides what is exported; nothing from the static runtime is re-exported.
  # The i686 forwarders are listed under their stdcall names and exported without the @N.
  target_link_options(VORTAQ PRIVATE LINKER:--exclude-all-symbols LINKER:--exclude-libs,ALL LINKER:--kill-at)

  # The import libraries, both from the .def: libVORTAQ.dll.a for MinGW's linker and VORTAQ.lib,
  # in the short import format of Microsoft's lib /def, for theirs. The linker's own import
  # library, which the programs built here link with, goes to a folder of its own.
  find_program(VORTAQ_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-16 llvm-dlltool-15 llvm-dlltool-14 REQUIRED)
  if(VORTAQ_ARCH STREQUAL "x86_64")
    set(machine i386:x86-64)
  else()
    set(machine i386)
  endif()
  set(VORTAQ_MINGW_IMPLIB ${CMAKE_CURRENT_BINARY_DIR}/libVORTAQ.dll.a)
  set(VORTAQ_MSVC_IMPLIB ${CMAKE_CURRENT_BINARY_DIR}/VORTAQ.lib)
  add_custom_command(OUTPUT ${VORTAQ_MINGW_IMPLIB} ${VORTAQ_MSVC_IMPLIB}
    COMMAND ${CMAKE_DLLTOOL} --kill-at --input-def ${VORTAQ_DEF} --output-lib ${VORTAQ_MINGW_IMPLIB}
    COMMAND ${VORTAQ_LLVM_DLLTOOL} -m ${machine} -k -d ${VORTAQ_DEF} -l ${VORTAQ_MSVC_IMPLIB}
    DEPENDS ${VORTAQ_DEF}
    COMMENT "Import libraries of VORTAQ.dll"
    VERBATIM)
  add_custom_target(vortaq_import_libraries ALL DEPENDS ${VORTAQ_MINGW_IMPLIB} ${VORTAQ_MSVC_IMPLIB})
  set_target_properties(VORTAQ PROPERTIES ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/linker)

  install(PROGRAMS $<TARGET_FILE:VORTAQ> DESTINATION bin COMPONENT library)
  install(FILES ${VORTAQ_MINGW_IMPLIB} ${VORTAQ_MSVC_IMPLIB} ${VORTAQ_DEF} DESTINATION lib COMPONENT library)

  add_subdirectory(windows)
endif()
