# SPDX-License-Identifier: MIT
# The library: one object library of the portable logic plus the host layer,
# linked into the shared library (the product) and into a static archive that
# the unit tests use to reach internals.
set(KAMVIO_LOGIC_SOURCES
  host/host.cpp
  session/session.cpp
  session/trace.cpp
  protocol/framing.cpp
  protocol/transaction.cpp
  protocol/records.cpp
  protocol/exchanges.cpp
  protocol/camera_paths.cpp
  control/properties.cpp
  control/capture.cpp
  control/status.cpp
  catalogue/listings.cpp
  catalogue/metadata.cpp
  transfer/thumbnail.cpp
  transfer/thumbnail_x86.cpp
  transfer/download.cpp
  transfer/upload.cpp
)

if(WIN32)
  set(KAMVIO_HOST_SOURCES host/win32/win32_host.cpp)
  # Every program of the Windows build runs with nothing but system DLLs
  # beside it, and finds QxKamvio.dll in the same folder.
  add_link_options(-static-libgcc -static-libstdc++ -static)
  if(NOT CMAKE_RUNTIME_OUTPUT_DIRECTORY)
    set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  endif()
else()
  # libusb-1.0 reaches a camera on a USB port (host/posix/usb_channel.cpp).
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(LIBUSB REQUIRED IMPORTED_TARGET libusb-1.0)
  # The host's shared facts (host/posix/shared_facts.h: the USB path
  # grammar, the runtime folder, the lock record), which the kamvio tool
  # and tests read as the library does. The library compiles them with its
  # host (below) and hides their symbols, so the others link this target.
  set(KAMVIO_HOST_FACTS_SOURCES host/posix/usb_match.cpp)
  add_library(kamvio_host_facts STATIC ${KAMVIO_HOST_FACTS_SOURCES})
  target_sources(kamvio_host_facts PRIVATE host/posix/shared_facts.h host/posix/usb_match.h
                 host/posix/runtime_dir.h host/posix/lock_record.h)
  target_include_directories(kamvio_host_facts PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(kamvio_host_facts PUBLIC PkgConfig::LIBUSB)
  set(KAMVIO_HOST_SOURCES
    ${KAMVIO_HOST_FACTS_SOURCES}
    host/posix/posix_host.cpp
    host/posix/runtime_objects.cpp
    host/posix/fd_channel.cpp
    host/posix/usb_channel.cpp
    host/posix/camera_lock.cpp
    host/posix/shared_section.cpp
    host/posix/process.cpp)
endif()

add_library(qxkamvio_objects OBJECT ${KAMVIO_LOGIC_SOURCES} ${KAMVIO_HOST_SOURCES})
target_include_directories(qxkamvio_objects PUBLIC
  $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}>
  $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>)
target_compile_definitions(qxkamvio_objects PRIVATE QXKAMVIO_BUILDING)
set_target_properties(qxkamvio_objects PROPERTIES
  CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
if(NOT WIN32)
  target_link_libraries(qxkamvio_objects PRIVATE PkgConfig::LIBUSB)
endif()

find_package(Threads REQUIRED)

add_library(QxKamvio SHARED $<TARGET_OBJECTS:qxkamvio_objects>)
target_include_directories(QxKamvio PUBLIC
  $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_link_libraries(QxKamvio PRIVATE Threads::Threads)
if(NOT WIN32)
  target_link_libraries(QxKamvio PRIVATE PkgConfig::LIBUSB)
endif()
set_target_properties(QxKamvio PROPERTIES
  VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
  PUBLIC_HEADER "include/QxKamvio.h;include/QxKamvio.hpp")
if(WIN32)
  set_target_properties(QxKamvio PROPERTIES PREFIX "" OUTPUT_NAME QxKamvio)
  target_sources(QxKamvio PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/packaging/QxKamvio.def)
else()
  target_link_options(QxKamvio PRIVATE -Wl,--no-undefined)
  # Only the twenty exports leave the library, not the standard templates'
  # instances it uses.
  set(qxkamvio_map ${CMAKE_CURRENT_SOURCE_DIR}/packaging/QxKamvio.map)
  target_link_options(QxKamvio PRIVATE -Wl,--version-script=${qxkamvio_map})
  set_property(TARGET QxKamvio APPEND PROPERTY LINK_DEPENDS ${qxkamvio_map})
endif()

# Internals for unit tests, fuzzers and benchmarks.
add_library(qxkamvio_internal STATIC $<TARGET_OBJECTS:qxkamvio_objects>)
target_include_directories(qxkamvio_internal PUBLIC
  ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_link_libraries(qxkamvio_internal PUBLIC Threads::Threads)
if(NOT WIN32)
  target_link_libraries(qxkamvio_internal PUBLIC PkgConfig::LIBUSB)
endif()
if(WIN32)
  # Its users call the exports directly, not through the DLL's import table.
  target_compile_definitions(qxkamvio_internal INTERFACE QXKAMVIO_BUILDING)
endif()

# The export set lets cmake/Packaging.cmake install the CMake package.
install(TARGETS QxKamvio EXPORT QxKamvioTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
