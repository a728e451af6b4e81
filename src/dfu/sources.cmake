# The two guard bytes that the Vorn2 bootloader checks in StartUpgrade: a
# constant of the device family, set when the library is built. The simulated
# bootloader of the tests reads the same definition.
set(TORVA_DFU_GUARD "0x55AA" CACHE STRING "Guard bytes of the DFU StartUpgrade command (0x0000-0xFFFF)")
if(NOT TORVA_DFU_GUARD MATCHES "^(0[xX][0-9a-fA-F]+|[0-9]+)$")
  message(FATAL_ERROR "TORVA_DFU_GUARD must be a number, got '${TORVA_DFU_GUARD}'")
endif()
math(EXPR torva_dfu_guard_value "${TORVA_DFU_GUARD}")
if(torva_dfu_guard_value GREATER 65535)
  message(FATAL_ERROR "TORVA_DFU_GUARD must fit in two bytes, got ${TORVA_DFU_GUARD}")
endif()
target_compile_definitions(torva_internal PUBLIC TORVA_DFU_GUARD=${torva_dfu_guard_value})
