# Checks that a shared library exports exactly the functions of the public
# header: `nm -D --defined-only` against the header's QV_TORVA_API
# declarations, read now. With a GNU C compiler it also asks the compiler for
# every function the header declares (-aux-info), so a declaration that lacks
# QV_TORVA_API, or one the reader above misses, is reported too.
#
# With readelf it also checks that the library calls its own exports
# directly, never through a relocation another library could satisfy.
#
#   cmake -DLIBRARY=<.so> -DHEADER=<qv_torva_sdk.h> -DNM=<nm> [-DGNU_CC=<gcc>] [-DREADELF=<readelf>]
#         [-DEXTRA_DECLARATION=<C declaration without its ;>] [-DEXPECT_REPORT=<regex>]
#         -P check_exports.cmake
#
# The probes: EXTRA_DECLARATION checks a copy of the header with one more
# declaration; EXPECT_REPORT turns the check around, so that it passes only
# when a line of its report matches (a check that can never fail proves nothing).
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/header_exports.cmake)

foreach(var LIBRARY HEADER NM)
  if(NOT ${var})
    message(FATAL_ERROR "check_exports: ${var} is not set")
  endif()
endforeach()

# Files of this run go to the working folder, named for the run's arguments:
# checks that run side by side never share one.
string(MD5 run "${LIBRARY}|${EXTRA_DECLARATION}|${EXPECT_REPORT}")
string(SUBSTRING "${run}" 0 12 run)

if(DEFINED EXTRA_DECLARATION)
  file(READ "${HEADER}" text)
  set(HEADER "${CMAKE_CURRENT_BINARY_DIR}/qv_torva_sdk_probe_${run}.h")
  file(WRITE "${HEADER}" "${text}\n${EXTRA_DECLARATION};\n")
endif()

torva_header_exports("${HEADER}" declared)

set(report "")

if(GNU_CC)
  set(aux "${CMAKE_CURRENT_BINARY_DIR}/qv_torva_sdk_exports_${run}.aux")
  execute_process(COMMAND "${GNU_CC}" -x c -std=c99 -fsyntax-only -aux-info "${aux}" "${HEADER}"
                  RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${GNU_CC} could not read ${HEADER}:\n${err}")
  endif()
  # One line a function: "/* <file>:<line>:<flags> */ extern <declaration>".
  file(STRINGS "${aux}" lines)
  foreach(line IN LISTS lines)
    string(FIND "${line}" "/* ${HEADER}:" at)
    if(NOT at EQUAL 0)
      continue()
    endif()
    string(REGEX REPLACE "^/\\*[^*]*\\*/ *" "" line "${line}")
    if(line MATCHES "^static ")
      continue()
    endif()
    if(NOT line MATCHES "([A-Za-z_][A-Za-z0-9_]*) \\(")
      message(FATAL_ERROR "no function name in the compiler's line '${line}'")
    endif()
    if(NOT CMAKE_MATCH_1 IN_LIST declared)
      string(APPEND report "  declared without QV_TORVA_API: ${CMAKE_MATCH_1}\n")
    endif()
  endforeach()
endif()

execute_process(COMMAND "${NM}" -D --defined-only "${LIBRARY}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE nm_out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} could not read ${LIBRARY}:\n${err}")
endif()
string(REPLACE "\n" ";" nm_lines "${nm_out}")
set(exported "")
foreach(line IN LISTS nm_lines)
  # "<address> <type> <name>[@version]"; a symbol without an address has none.
  if(line MATCHES "([^ ]+)$")
    string(REGEX REPLACE "@.*" "" symbol "${CMAKE_MATCH_1}")
    list(APPEND exported "${symbol}")
  endif()
endforeach()

# With readelf: no relocation of the library refers to one of its own exports,
# so its calls of its own functions never reach a host's function of the same
# name (libmodbus has a modbus_close too).
if(READELF)
  # "<offset> <info> <type> <symbol value> <symbol name>[@version] + <addend>"
  set(reloc_with_symbol "^[0-9a-f]+ +[0-9a-f]+ +R_[A-Z0-9_]+ +[0-9a-f]+ +([A-Za-z_][A-Za-z0-9_]*)")
  # A sanitizer build has a million relocations without a symbol: grep keeps
  # the lines that name one (the pattern below, without its group) before
  # CMake reads them line by line, in the C locale, where it reads 90 MB in
  # a fraction of a second. grep finding none is no error.
  string(REPLACE "(" "" grep_pattern "${reloc_with_symbol}")
  string(REPLACE ")" "" grep_pattern "${grep_pattern}")
  set(ENV{LC_ALL} C)
  execute_process(COMMAND "${READELF}" -rW "${LIBRARY}" COMMAND grep -E "${grep_pattern}"
                  RESULTS_VARIABLE rcs OUTPUT_VARIABLE relocs ERROR_VARIABLE err)
  if(NOT rcs MATCHES "^0;[01]$")
    message(FATAL_ERROR "${READELF} -rW ${LIBRARY} | grep -E could not read the relocations (${rcs}):\n${err}")
  endif()
  string(REPLACE "\n" ";" reloc_lines "${relocs}")
  set(bound_late "")
  foreach(line IN LISTS reloc_lines)
    if(line MATCHES "${reloc_with_symbol}")
      if(CMAKE_MATCH_1 IN_LIST declared AND NOT CMAKE_MATCH_1 IN_LIST bound_late)
        list(APPEND bound_late "${CMAKE_MATCH_1}")
        string(APPEND report "  own export called through the dynamic linker: ${CMAKE_MATCH_1}\n")
      endif()
    endif()
  endforeach()
endif()

foreach(symbol IN LISTS exported)
  if(NOT symbol IN_LIST declared)
    string(APPEND report "  unexpected export: ${symbol}\n")
  endif()
endforeach()
foreach(name IN LISTS declared)
  if(NOT name IN_LIST exported)
    string(APPEND report "  missing export: ${name}\n")
  endif()
endforeach()

list(LENGTH declared count)
get_filename_component(library_name "${LIBRARY}" NAME)
if(DEFINED EXPECT_REPORT)
  set(caught FALSE)
  string(REPLACE "\n" ";" report_lines "${report}")
  foreach(line IN LISTS report_lines)
    if(line MATCHES "${EXPECT_REPORT}")
      set(caught TRUE)
    endif()
  endforeach()
  if(NOT caught)
    message(FATAL_ERROR "The export check of ${library_name} did not report '${EXPECT_REPORT}'; "
                        "its report:\n${report}")
  endif()
  message(STATUS "The export check of ${library_name} caught it:\n${report}")
elseif(report)
  message(FATAL_ERROR "${library_name} does not export exactly the ${count} functions of ${HEADER}:\n${report}")
else()
  message(STATUS "${library_name} exports exactly the ${count} functions of ${HEADER}")
endif()
