# torva_header_exports(<header> <out-var>)
#
# Sets <out-var> to the names the public header exports: every declaration
# that carries QV_TORVA_API, named by the identifier in front of its parameter
# list (an object by its last identifier). Comments and preprocessor lines
# are skipped, so the macro's own definition and prose about it never count.
# The version script of the shared library and the export test both read the
# header through this function: a new export needs no list kept by hand.
function(torva_header_exports header out_var)
  file(READ "${header}" text)
  # A CMake list splits at ';' and groups at '[' and ']': keep the brackets
  # out of the text, the semicolons are cut away below.
  string(REPLACE "[" " " text "${text}")
  string(REPLACE "]" " " text "${text}")

  set(code "")
  while(TRUE)
    string(FIND "${text}" "/*" open)
    if(open EQUAL -1)
      string(APPEND code "${text}")
      break()
    endif()
    string(SUBSTRING "${text}" 0 ${open} before)
    string(APPEND code "${before} ")
    math(EXPR inside "${open} + 2")
    string(SUBSTRING "${text}" ${inside} -1 text)
    string(FIND "${text}" "*/" close)
    if(close EQUAL -1)
      message(FATAL_ERROR "${header}: a comment is never closed")
    endif()
    math(EXPR after "${close} + 2")
    string(SUBSTRING "${text}" ${after} -1 text)
  endwhile()
  string(REGEX REPLACE "//[^\n]*" "" code "${code}")
  string(REPLACE "\\\n" " " code "${code}")
  string(REGEX REPLACE "(^|\n)[ \t]*#[^\n]*" "\\1" code "${code}")

  string(REGEX MATCHALL "QV_TORVA_API[^;{}]*" declarations "${code}")
  set(names "")
  foreach(declaration IN LISTS declarations)
    string(REGEX REPLACE "[ \t\r\n]+" " " declaration "${declaration}")
    if("${declaration}" MATCHES "([A-Za-z_][A-Za-z0-9_]*) ?\\(")
      list(APPEND names "${CMAKE_MATCH_1}")
    elseif("${declaration}" MATCHES "([A-Za-z_][A-Za-z0-9_]*) ?(=.*)?$")
      list(APPEND names "${CMAKE_MATCH_1}")
    else()
      message(FATAL_ERROR "${header}: no name in the declaration '${declaration}'")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES names)
  list(REMOVE_ITEM names QV_TORVA_API)
  if(NOT names)
    message(FATAL_ERROR "${header}: no QV_TORVA_API declaration found")
  endif()
  set(${out_var} "${names}" PARENT_SCOPE)
endfunction()
