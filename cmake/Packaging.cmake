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

# pkg-config: prefix relative to the .pc file's folder.
file(RELATIVE_PATH QXKAMVIO_PC_UP "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
string(REGEX REPLACE "/$" "" QXKAMVIO_PC_UP "${QXKAMVIO_PC_UP}")
configure_file(${PROJECT_SOURCE_DIR}/packaging/qxkamvio.pc.in ${PROJECT_BINARY_DIR}/packaging/qxkamvio.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/qxkamvio.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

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
