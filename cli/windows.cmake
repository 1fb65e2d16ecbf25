# SPDX-License-Identifier: MIT
# kamvio.exe, cross-built with mingw-w64 (included from CMakeLists.txt). The
# same tool on the same DLL and public header, from the same source list
# (sources.cmake) with the *_win32 side of each OS concern: the seam, the
# diagnosis, still-image devices, --virtual on a named pipe, thumbnails
# through WIC and the ledger's checksums through CNG: Debian has no mingw
# builds of libpng, OpenSSL or libusb.

# CLI11 and nlohmann/json are header-only and the same for every target;
# only their folders are taken from the build machine (not the whole of
# /usr/include, whose C library headers are not Windows').
set(kamvio_host_headers ${CMAKE_CURRENT_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${kamvio_host_headers})
foreach(header_dir CLI nlohmann)
  find_path(KAMVIO_${header_dir}_PARENT ${header_dir} PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  file(CREATE_LINK ${KAMVIO_${header_dir}_PARENT}/${header_dir} ${kamvio_host_headers}/${header_dir} SYMBOLIC)
endforeach()

set(kamvio_host win32)
include(${CMAKE_CURRENT_SOURCE_DIR}/sources.cmake)
add_library(kamvio_cli_support STATIC ${kamvio_support_sources})
target_include_directories(kamvio_cli_support PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include
                           PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)
target_include_directories(kamvio_cli_support SYSTEM PUBLIC ${kamvio_host_headers})
target_link_libraries(kamvio_cli_support PUBLIC windowscodecs ole32 bcrypt shell32)

# No mount: FUSE is not on Windows. The sheet writes HTML pages only, as
# cairo is not built for mingw.
add_executable(kamvio ${kamvio_tool_sources})
target_link_libraries(kamvio PRIVATE QxKamvio kamvio_cli_support)
target_compile_definitions(kamvio PRIVATE KAMVIO_VERSION="${PROJECT_VERSION}")
if(TARGET kamvio_camera_core)
  target_sources(kamvio PRIVATE ${kamvio_virtual_sources})
  target_link_libraries(kamvio PRIVATE kamvio_camera_core)
  target_compile_definitions(kamvio PRIVATE KAMVIO_CLI_VIRTUAL)
endif()
# Beside QxKamvio.dll in bin/, which is where Windows looks for it.
install(TARGETS kamvio RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
