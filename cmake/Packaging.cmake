# SPDX-License-Identifier: MIT
# Install-side packaging: the pkg-config file, the CMake package (so that
# find_package(QxKamvio) gives QxKamvio::QxKamvio) and the udev rule. The
# Debian packages are made from debian/ (scripts/debian-packages.sh); a
# Windows build installs the SDK of cmake/WindowsSdk.cmake instead.
# Included from the top-level CMakeLists.txt after every target exists.
if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/WindowsSdk.cmake)
  return()
endif()

include(CMakePackageConfigHelpers)

# pkg-config: the prefix written out as installed (chosen at install time,
# so --prefix counts), since a prefix relative to ${pcfiledir} makes
# pkg-config print paths such as /usr/lib/<triplet>/pkgconfig/../../../include.
# Folders given as absolute paths are kept as they are.
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(qxkamvio_pc_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(qxkamvio_pc_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
install(CODE "
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  set(QXKAMVIO_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(QXKAMVIO_PC_LIBDIR [=[${qxkamvio_pc_LIBDIR}]=])
  set(QXKAMVIO_PC_INCLUDEDIR [=[${qxkamvio_pc_INCLUDEDIR}]=])
  configure_file(\"${PROJECT_SOURCE_DIR}/packaging/qxkamvio.pc.in\" \"${PROJECT_BINARY_DIR}/packaging/qxkamvio.pc\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\" TYPE FILE
       FILES \"${PROJECT_BINARY_DIR}/packaging/qxkamvio.pc\")
")

# CMake package, from the export set of the library's install rule.
set(QXKAMVIO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/QxKamvio)
install(EXPORT QxKamvioTargets NAMESPACE QxKamvio:: DESTINATION ${QXKAMVIO_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/packaging/QxKamvioConfig.cmake.in
  ${PROJECT_BINARY_DIR}/packaging/QxKamvioConfig.cmake
  INSTALL_DESTINATION ${QXKAMVIO_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/packaging/QxKamvioConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/packaging/QxKamvioConfig.cmake
              ${PROJECT_BINARY_DIR}/packaging/QxKamvioConfigVersion.cmake
        DESTINATION ${QXKAMVIO_CMAKE_DIR})

# The udev rule that lets the logged-in user open a USB still camera
# (packaging/udev/60-qxkamvio.rules); under /usr it lands where udev reads it.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/udev/60-qxkamvio.rules DESTINATION lib/udev/rules.d)
