# SPDX-License-Identifier: MIT
# kamvio.exe, cross-built with mingw-w64 (included from CMakeLists.txt). The
# same tool on the same DLL and public header; the host files differ:
# platform_win32.cpp (the seam), diagnosis_win32.cpp, usb_devices_win32.cpp
# (still-image devices), virtual_camera_win32.cpp (--virtual on a named
# pipe), png_writer_wic.cpp (thumbnails through WIC) and sha256_bcrypt.cpp
# (the ledger's checksums through CNG): Debian has no mingw builds of
# libpng, OpenSSL or libusb.

# CLI11 and nlohmann/json are header-only and the same for every target;
# only their folders are taken from the build machine (not the whole of
# /usr/include, whose C library headers are not Windows').
set(kamvio_host_headers ${CMAKE_CURRENT_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${kamvio_host_headers})
foreach(header_dir CLI nlohmann)
  find_path(KAMVIO_${header_dir}_PARENT ${header_dir} PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  file(CREATE_LINK ${KAMVIO_${header_dir}_PARENT}/${header_dir} ${kamvio_host_headers}/${header_dir} SYMBOLIC)
endforeach()

add_library(kamvio_cli_support STATIC camera_path.cpp local_files.cpp png_writer_wic.cpp filename_pattern.cpp
            ledger.cpp progress.cpp output.cpp debug_log.cpp result_codes.cpp suggest.cpp interrupt.cpp
            platform_win32.cpp sha256_bcrypt.cpp)
target_include_directories(kamvio_cli_support PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include
                           PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)
target_include_directories(kamvio_cli_support SYSTEM PUBLIC ${kamvio_host_headers})
target_link_libraries(kamvio_cli_support PUBLIC windowscodecs ole32 bcrypt shell32)

file(GLOB command_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/commands/*.cpp)
# mount needs FUSE, which Windows does not have.
list(FILTER command_sources EXCLUDE REGEX "/commands/mount\\.cpp$")
add_executable(kamvio main.cpp command_table.cpp camera.cpp import.cpp import_lock.cpp diagnosis_win32.cpp
               usb_devices_win32.cpp properties.cpp ${command_sources})
# capture's --download/--interval/--exec and watch.
target_sources(kamvio PRIVATE shooting.cpp)
# sheet: HTML pages only, as cairo is not built for mingw.
target_sources(kamvio PRIVATE contact_sheet.cpp)
target_link_libraries(kamvio PRIVATE QxKamvio kamvio_cli_support)
target_compile_definitions(kamvio PRIVATE KAMVIO_VERSION="${PROJECT_VERSION}")
if(TARGET kamvio_camera_core)
  target_sources(kamvio PRIVATE virtual_camera_win32.cpp)
  target_link_libraries(kamvio PRIVATE kamvio_camera_core)
  target_compile_definitions(kamvio PRIVATE KAMVIO_CLI_VIRTUAL)
endif()
# Beside QxKamvio.dll in bin/, which is where Windows looks for it.
install(TARGETS kamvio RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
