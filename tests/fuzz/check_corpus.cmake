# Makes the seed corpus afresh with GENERATOR into OUT and fails unless it is
# byte for byte the corpus in REFERENCE (the one in the repository).
execute_process(COMMAND ${CMAKE_COMMAND} -E rm -rf ${OUT})
execute_process(COMMAND ${GENERATOR} ${OUT} RESULT_VARIABLE made)
if(NOT made EQUAL 0)
  message(FATAL_ERROR "make_fuzz_corpus failed")
endif()
foreach(target expand group)
  file(GLOB fresh RELATIVE ${OUT}/${target} ${OUT}/${target}/*)
  file(GLOB kept RELATIVE ${REFERENCE}/${target} ${REFERENCE}/${target}/*)
  list(SORT fresh)
  list(SORT kept)
  if(NOT fresh STREQUAL kept)
    message(FATAL_ERROR "tests/fuzz/corpus/${target} holds other files than make_fuzz_corpus "
                        "writes: rebuild it with make_fuzz_corpus tests/fuzz/corpus")
  endif()
  foreach(name IN LISTS fresh)
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUT}/${target}/${name}
                            ${REFERENCE}/${target}/${name} RESULT_VARIABLE differs)
    if(NOT differs EQUAL 0)
      message(FATAL_ERROR "tests/fuzz/corpus/${target}/${name} is out of date: rebuild it with "
                          "make_fuzz_corpus tests/fuzz/corpus")
    endif()
  endforeach()
endforeach()
