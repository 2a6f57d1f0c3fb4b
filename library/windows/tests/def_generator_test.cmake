# Runs the .def generator on TABLE and compares the result with EXPECTED; then feeds it
# tables it must refuse.
#   cmake -DTABLE=... -DOUTPUT=... -DARCH=... -DEXPECTED=... -P def_generator_test.cmake
set(generator ${CMAKE_CURRENT_LIST_DIR}/../export_def.cmake)

execute_process(COMMAND ${CMAKE_COMMAND} -DTABLE=${TABLE} -DOUTPUT=${OUTPUT} -DARCH=${ARCH}
                        -P ${generator}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the generator failed on ${TABLE}")
endif()
file(READ ${OUTPUT} got)
file(READ ${EXPECTED} want)
if(NOT got STREQUAL want)
  message(FATAL_ERROR "${OUTPUT} differs from ${EXPECTED}:\n${got}")
endif()

set(refused
  "alias of a function without a forwarder|VQ_EXPORT(59, NOVB, Upload, (void), ())\nVQ_ALIAS(236, Again, Upload, (void), ())"
  "alias of an unknown function|VQ_ALIAS(236, Again, Missing, (void), ())"
  "ordinal taken twice|VQ_EXPORT(3, TRIPLE, A, (), ())\nVQ_EXPORT(4, NOVB, B, (), ())"
  "name given twice|VQ_EXPORT(3, TRIPLE, A, (), ())\nVQ_EXPORT(9, SINGLE, A, (), ())"
  "ordinal below 1|VQ_EXPORT(2, TRIPLE, A, (), ())"
  "unknown kind|VQ_EXPORT(3, TRIPPLE, A, (), ())"
  "unreadable row|VQ_EXPORT(3, TRIPLE, A, uint32_t DeviceIndex, DeviceIndex)"
  "parameter without a name|VQ_EXPORT(3, TRIPLE, A, (uint32_t), (x))")
get_filename_component(dir ${OUTPUT} DIRECTORY)
foreach(case IN LISTS refused)
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 what)
  list(GET parts 1 rows)
  string(REPLACE "\\n" "\n" rows "${rows}")
  file(WRITE ${dir}/refused-${ARCH}.inc "${rows}\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -DTABLE=${dir}/refused-${ARCH}.inc -DOUTPUT=${dir}/refused-${ARCH}.def
                          -DARCH=${ARCH} -P ${generator}
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  if(rc EQUAL 0)
    message(FATAL_ERROR "the generator accepted a table with an ${what}")
  endif()
endforeach()
