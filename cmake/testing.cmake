# GoogleTest for every build: the system package on Linux, built from its sources for MinGW.
if(WIN32)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  if(NOT TARGET GTest::gtest)
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
else()
  find_package(GTest REQUIRED)
endif()

# vortaq_add_test(NAME target [LABELS l...]): one CTest entry running a whole test program.
# Under the Windows toolchains the program runs through wine (CMAKE_CROSSCOMPILING_EMULATOR);
# in the i686 build nothing runs.
function(vortaq_add_test name target)
  cmake_parse_arguments(T "" "" "LABELS" ${ARGN})
  if(VORTAQ_NO_RUN)
    return()
  endif()
  add_test(NAME ${name} COMMAND ${target})
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()
