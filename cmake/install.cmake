# Install rules: the shared library with its soname links, the public header,
# the pkg-config file qv_torva_sdk.pc and the CMake package qv_torva_sdk
# (imported target qv_torva_sdk::qv_torva_sdk, with a version file).
#   cmake --install <build dir> [--prefix <dir>]
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TORVA_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/qv_torva_sdk)

target_include_directories(qv_torva_sdk INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
install(TARGETS qv_torva_sdk EXPORT qv_torva_sdkTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/include/qv_torva_sdk.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)

install(EXPORT qv_torva_sdkTargets NAMESPACE qv_torva_sdk::
  DESTINATION ${TORVA_CMAKE_PACKAGE_DIR} COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/qv_torva_sdkConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/qv_torva_sdkConfig.cmake INSTALL_DESTINATION ${TORVA_CMAKE_PACKAGE_DIR})
# The soname carries the major version: 2.x packages are compatible.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/qv_torva_sdkConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/qv_torva_sdkConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/qv_torva_sdkConfigVersion.cmake
  DESTINATION ${TORVA_CMAKE_PACKAGE_DIR} COMPONENT development)

# Libs.private of the pkg-config file: what a static link of our code needs,
# read from what the internal archive links (imported targets, pkg-config
# modules, library paths), so a new dependency needs no edit here.
function(torva_pc_libs_private target out_var)
  get_target_property(pending ${target} INTERFACE_LINK_LIBRARIES)
  set(seen "")
  set(flags "")
  while(pending)
    list(POP_FRONT pending item)
    if(item MATCHES "^\\$<LINK_ONLY:(.*)>$")
      set(item "${CMAKE_MATCH_1}")
    endif()
    if(item IN_LIST seen)
      continue()
    endif()
    list(APPEND seen "${item}")
    if(item STREQUAL "Threads::Threads")
      list(APPEND flags -pthread)
    elseif(TARGET "${item}")
      get_target_property(location "${item}" IMPORTED_LOCATION)
      if(NOT location)
        get_target_property(configs "${item}" IMPORTED_CONFIGURATIONS)
        if(configs)
          list(GET configs 0 config)
          get_target_property(location "${item}" IMPORTED_LOCATION_${config})
        endif()
      endif()
      if(location)
        list(APPEND pending "${location}")
      endif()
      get_target_property(deps "${item}" INTERFACE_LINK_LIBRARIES)
      if(deps)
        list(APPEND pending ${deps})
      endif()
    elseif(item MATCHES "^-")
      list(APPEND flags "${item}")
    elseif(item MATCHES "/lib([^/]+)\\.(so|a)(\\.[0-9.]+)?$")
      list(APPEND flags "-l${CMAKE_MATCH_1}")
    elseif(item MATCHES "^[A-Za-z0-9_.+-]+$")
      list(APPEND flags "-l${item}")
    else()
      message(WARNING "qv_torva_sdk.pc: no linker flag known for '${item}'; Libs.private leaves it out")
    endif()
  endwhile()
  list(APPEND flags -lstdc++ -lm)
  list(REMOVE_DUPLICATES flags)
  list(JOIN flags " " flags)
  set(${out_var} "${flags}" PARENT_SCOPE)
endfunction()
torva_pc_libs_private(torva_internal TORVA_PC_LIBS_PRIVATE)

# The prefix is the one of the install (cmake --install --prefix may differ
# from the configured one), so the file is finished at install time.
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
set(PC_PREFIX "@PC_PREFIX@")
configure_file(${CMAKE_CURRENT_LIST_DIR}/qv_torva_sdk.pc.in ${CMAKE_CURRENT_BINARY_DIR}/qv_torva_sdk.pc.install @ONLY)
install(CODE "
  set(PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${CMAKE_CURRENT_BINARY_DIR}/qv_torva_sdk.pc.install\"
                 \"${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/qv_torva_sdk.pc\" @ONLY)
" COMPONENT development)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/qv_torva_sdk.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
