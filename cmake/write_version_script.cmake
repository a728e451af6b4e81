# Writes the linker version script of libqv_torva_sdk: the names the public
# header declares with QV_TORVA_API stay global, every other symbol (our C++
# code, and the template statics, typeinfo and vtables of spdlog, fmt,
# protobuf and libstdc++ it instantiates) becomes local, so nothing of ours
# can clash with a host's own copy of those libraries.
#
#   cmake -DHEADER=<qv_torva_sdk.h> -DOUTPUT=<file> -P write_version_script.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/header_exports.cmake)

torva_header_exports("${HEADER}" names)
set(script "/* Made from qv_torva_sdk.h at build time; do not edit. */\n{\n  global:\n")
foreach(name IN LISTS names)
  string(APPEND script "    ${name};\n")
endforeach()
string(APPEND script "  local:\n    *;\n};\n")
file(WRITE "${OUTPUT}" "${script}")
