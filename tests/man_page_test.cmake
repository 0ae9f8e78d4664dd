# The manual page PAGE renders without a single warning under groff and mandoc.
# cmake -D PAGE=... -D GROFF=... -D MANDOC=... -P man_page_test.cmake
cmake_minimum_required(VERSION 3.25)
foreach(check "${GROFF};-man;-ww;-z" "${MANDOC};-Tlint")
  execute_process(COMMAND ${check} ${PAGE} RESULT_VARIABLE status OUTPUT_VARIABLE out
                  ERROR_VARIABLE out)
  if(NOT status EQUAL 0 OR NOT out STREQUAL "")
    list(JOIN check " " command)
    message(FATAL_ERROR "${command} ${PAGE}: status ${status}\n${out}")
  endif()
endforeach()
