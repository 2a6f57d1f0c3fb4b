# The shared library VORTAQ and its export table. exports.inc is the one list of exports;
# the VB forwarders (src/forwarders.cpp), the .def file and the import libraries on Windows and
# the version script on Linux are generated from it, and the checks test the built library
# against it. `cmake --install` with the component "library" copies what a C program needs into
# one folder: the header, the shared library and, on Windows, its import libraries.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/exports.inc)

target_sources(vortaq_objects PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src/forwarders.cpp)
# A forwarder calls its function and returns: never a jump into it, so that every 32-bit
# forwarder ends in the ret that removes its own arguments.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/src/forwarders.cpp PROPERTIES
  COMPILE_OPTIONS -fno-optimize-sibling-calls)

add_library(VORTAQ SHARED $<TARGET_OBJECTS:vortaq_objects>)
target_link_libraries(VORTAQ PRIVATE vortaq_objects)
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

  set_target_properties(VORTAQ PROPERTIES PREFIX "" OUTPUT_NAME VORTAQ)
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
else()
  # libvortaq.so, so that a C program links with -lvortaq. It exports the table's names and
  # nothing else: the version script also keeps in what hidden visibility lets out (the
  # standard library's template instantiations).
  set_target_properties(VORTAQ PROPERTIES OUTPUT_NAME vortaq)
  file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/exports.inc rows REGEX "^VQ_(EXPORT|ALIAS)\\(")
  set(names "")
  foreach(row IN LISTS rows)
    if(row MATCHES "^VQ_EXPORT\\([0-9]+, *([A-Z]+), *([A-Za-z_0-9]+),")
      string(APPEND names "    ${CMAKE_MATCH_2};\n")
      if(CMAKE_MATCH_1 STREQUAL "TRIPLE")
        string(APPEND names "    VB${CMAKE_MATCH_2};\n")
      endif()
    elseif(row MATCHES "^VQ_ALIAS\\([0-9]+, *([A-Za-z_0-9]+),")
      string(APPEND names "    ${CMAKE_MATCH_1};\n    VB${CMAKE_MATCH_1};\n")
    endif()
  endforeach()
  set(VORTAQ_VERSION_SCRIPT ${CMAKE_CURRENT_BINARY_DIR}/vortaq.map)
  file(WRITE ${VORTAQ_VERSION_SCRIPT}.tmp "{\n  global:\n${names}  local: *;\n};\n")
  configure_file(${VORTAQ_VERSION_SCRIPT}.tmp ${VORTAQ_VERSION_SCRIPT} COPYONLY)
  target_link_options(VORTAQ PRIVATE LINKER:--version-script=${VORTAQ_VERSION_SCRIPT})
  set_property(TARGET VORTAQ APPEND PROPERTY LINK_DEPENDS ${VORTAQ_VERSION_SCRIPT})

  # Installed, it finds libvortaq_thread_end.so beside itself.
  set_target_properties(VORTAQ PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS VORTAQ LIBRARY DESTINATION lib COMPONENT library)

  # The shared library exports exactly the table's names: each function and its VB forwarder.
  add_test(NAME vortaq_linux_exports
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/check-linux-exports.sh $<TARGET_FILE:VORTAQ> ${VORTAQ_VERSION_SCRIPT})
endif()
