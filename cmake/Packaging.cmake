# Install-side packaging: the pkg-config file, the CMake package (so that
# find_package(QxKamvio) gives QxKamvio::QxKamvio) and the Debian package
# through CPack. Included from the top-level CMakeLists.txt after every
# target exists.
if(WIN32)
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

# Debian package: `cpack` in the build folder (needs dpkg-dev for the
# dependency scan). One package holds the library, its header and package
# files, kamvio and kamvio-camera.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qxkamvio)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "C interface to a USB still camera, with the kamvio tool")
set(CPACK_PACKAGE_DESCRIPTION
    "QxKamvio lets applications list, download, upload and erase the files of a USB still camera, read its thumbnails, tags and properties, and take pictures. The package holds the shared library, its C header, pkg-config and CMake package files, the kamvio command-line tool and the kamvio-camera virtual camera.")
set(CPACK_PACKAGE_CONTACT "QxKamvio developers")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# kamvio needs the library that ships beside it in the same package.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
include(CPack)
