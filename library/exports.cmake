# The shared library VORTAQ and its export table. exports.inc is the one list of exports;
# the VB forwarders (src/forwarders.cpp) and, on Windows, the .def file are generated from it,
# and the Windows checks test the built DLL against it.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/exports.inc)

target_sources(vortaq_objects PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src/forwarders.cpp)
# A forwarder calls its function and returns: never a jump into it, so that every 32-bit
# forwarder ends in the ret that removes its own arguments.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/src/forwarders.cpp PROPERTIES
  COMPILE_OPTIONS -fno-optimize-sibling-calls)

add_library(VORTAQ SHARED $<TARGET_OBJECTS:vortaq_objects>)
target_link_libraries(VORTAQ PRIVATE vortaq_objects)
set_target_properties(VORTAQ PROPERTIES PREFIX "" OUTPUT_NAME VORTAQ)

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

  add_subdirectory(windows)
endif()
