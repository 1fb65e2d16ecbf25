# SPDX-License-Identifier: MIT
# The Windows SDK: what `cmake --install` of a mingw-w64 cross build puts in
# its prefix, and the target windows-sdk that installs it into a staging
# folder and packs it as qxkamvio-<version>-win64.zip (or -win32.zip) in the
# build folder. Included from cmake/Packaging.cmake in Windows builds.
#
#   bin/              QxKamvio.dll and the programs the build installs
#                     (kamvio-camera.exe, kamvio.exe when it is built)
#   include/          QxKamvio.h, QxKamvio.hpp
#   lib/              QxKamvio.lib (MSVC), libQxKamvio.dll.a (mingw-w64),
#                     QxKamvio.def
#   lib/pkgconfig/qxkamvio.pc  for MSYS2 and mingw-w64 (relative prefix)
#   lib/cmake/QxKamvio/  find_package(QxKamvio) for both toolchains
#   README.txt, LICENSE.txt
#
# Every program links the GCC runtime statically, so bin/ needs no mingw
# DLL beside it; scripts/windows-sdk.sh checks that on the archive.
#
# The debug information goes into a second archive beside it,
# qxkamvio-<version>-win64-symbols.zip: bin/<file>.debug for each program
# and DLL, which carry a debug link to it. Unpacked over the SDK, they lie
# beside the binaries, where gdb looks. Both archives are the same bytes
# from any build folder (entry dates from SOURCE_DATE_EPOCH).
include(CMakePackageConfigHelpers)
include(${CMAKE_CURRENT_LIST_DIR}/WindowsResources.cmake)

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(QXKAMVIO_SDK_ARCH win64)
  set(qxkamvio_dlltool_machine i386:x86-64)
else()
  set(QXKAMVIO_SDK_ARCH win32)
  set(qxkamvio_dlltool_machine i386)
endif()
set(QXKAMVIO_SDK_NAME qxkamvio-${PROJECT_VERSION}-${QXKAMVIO_SDK_ARCH})

# The MSVC import library, made from the .def on the build machine: the
# short import members lib.exe writes, with the symbols the MSVC linker
# looks for (on 32-bit x86 the cdecl _Name and __imp__Name, bound to the
# DLL's plain export name).
set(qxkamvio_def ${PROJECT_SOURCE_DIR}/packaging/QxKamvio.def)
set(qxkamvio_msvc_lib ${PROJECT_BINARY_DIR}/lib/QxKamvio.lib)
find_program(KAMVIO_LLVM_DLLTOOL llvm-dlltool)
if(KAMVIO_LLVM_DLLTOOL)
  add_custom_command(OUTPUT ${qxkamvio_msvc_lib}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/lib
    COMMAND ${KAMVIO_LLVM_DLLTOOL} -m ${qxkamvio_dlltool_machine} -d ${qxkamvio_def} -l ${qxkamvio_msvc_lib}
    DEPENDS ${qxkamvio_def}
    COMMENT "QxKamvio.lib, the MSVC import library, from QxKamvio.def")
  add_custom_target(qxkamvio_msvc_implib ALL DEPENDS ${qxkamvio_msvc_lib})
  install(FILES ${qxkamvio_msvc_lib} DESTINATION ${CMAKE_INSTALL_LIBDIR})
else()
  message(STATUS "llvm-dlltool not found (Debian package llvm): no QxKamvio.lib for MSVC, no windows-sdk target")
endif()
install(FILES ${qxkamvio_def} DESTINATION ${CMAKE_INSTALL_LIBDIR})

# pkg-config for MSYS2 and mingw-w64 users. The archive is unpacked
# anywhere, so here the prefix is found from the file's own folder.
set(QXKAMVIO_PC_PREFIX "\${pcfiledir}/../..")
set(QXKAMVIO_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
set(QXKAMVIO_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
configure_file(${PROJECT_SOURCE_DIR}/packaging/qxkamvio.pc.in ${PROJECT_BINARY_DIR}/packaging/windows/qxkamvio.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/windows/qxkamvio.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# find_package(QxKamvio): a config of its own rather than an exported target
# set, since the import library depends on the consumer's toolchain.
set(qxkamvio_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/QxKamvio)
configure_package_config_file(${PROJECT_SOURCE_DIR}/packaging/windows/QxKamvioConfig.cmake.in
  ${PROJECT_BINARY_DIR}/packaging/windows/QxKamvioConfig.cmake
  INSTALL_DESTINATION ${qxkamvio_cmake_dir}
  PATH_VARS CMAKE_INSTALL_BINDIR CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR)
# Also refuses the other architecture's archive (CMAKE_SIZEOF_VOID_P).
write_basic_package_version_file(${PROJECT_BINARY_DIR}/packaging/windows/QxKamvioConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/packaging/windows/QxKamvioConfig.cmake
              ${PROJECT_BINARY_DIR}/packaging/windows/QxKamvioConfigVersion.cmake
        DESTINATION ${qxkamvio_cmake_dir})

# Text files with Windows line ends, for Notepad.
configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/README.txt.in
  ${PROJECT_BINARY_DIR}/packaging/windows/README.txt @ONLY NEWLINE_STYLE CRLF)
configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/LICENSE.txt
  ${PROJECT_BINARY_DIR}/packaging/windows/LICENSE.txt @ONLY NEWLINE_STYLE CRLF)
install(FILES ${PROJECT_BINARY_DIR}/packaging/windows/README.txt
              ${PROJECT_BINARY_DIR}/packaging/windows/LICENSE.txt
        DESTINATION .)

# windows-sdk: a fresh staging prefix each time, so that nothing of an
# earlier install lingers in the archive; the binaries stripped, their
# debug information split off. The zips are written by
# cmake/deterministic-zip.py: cmake -E tar stores local time and the
# files' access times.
find_program(KAMVIO_PYTHON3 python3)
if(KAMVIO_LLVM_DLLTOOL AND NOT KAMVIO_PYTHON3)
  message(STATUS "python3 not found: no windows-sdk target")
endif()
if(KAMVIO_LLVM_DLLTOOL AND KAMVIO_PYTHON3)
  set(qxkamvio_sdk_stage ${PROJECT_BINARY_DIR}/sdk-stage)
  set(qxkamvio_symbols_stage ${PROJECT_BINARY_DIR}/sdk-symbols-stage)
  set(qxkamvio_zip ${PROJECT_BINARY_DIR}/${QXKAMVIO_SDK_NAME}.zip)
  set(qxkamvio_symbols_zip ${PROJECT_BINARY_DIR}/${QXKAMVIO_SDK_NAME}-symbols.zip)
  add_custom_target(windows-sdk
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${qxkamvio_sdk_stage} ${qxkamvio_symbols_stage} ${qxkamvio_zip} ${qxkamvio_symbols_zip}
    COMMAND ${CMAKE_COMMAND} --install ${PROJECT_BINARY_DIR} --prefix ${qxkamvio_sdk_stage}/${QXKAMVIO_SDK_NAME}
    COMMAND ${CMAKE_COMMAND} -DBIN=${qxkamvio_sdk_stage}/${QXKAMVIO_SDK_NAME}/bin
            -DSYMBOLS=${qxkamvio_symbols_stage}/${QXKAMVIO_SDK_NAME}/bin
            -DOBJCOPY=${CMAKE_OBJCOPY} -DSTRIP=${CMAKE_STRIP} -P ${CMAKE_CURRENT_LIST_DIR}/SplitSymbols.cmake
    COMMAND ${KAMVIO_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/deterministic-zip.py ${qxkamvio_zip}
            ${qxkamvio_sdk_stage} ${QXKAMVIO_SDK_NAME}
    COMMAND ${KAMVIO_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/deterministic-zip.py ${qxkamvio_symbols_zip}
            ${qxkamvio_symbols_stage} ${QXKAMVIO_SDK_NAME}
    COMMENT "${QXKAMVIO_SDK_NAME}.zip and ${QXKAMVIO_SDK_NAME}-symbols.zip"
    VERBATIM)
  # What the install rules copy must be built first: every target of the
  # folders that install something (the library's, camera/, cli/), so that
  # a program or generated file added there later is not missed.
  get_property(qxkamvio_subdirs DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTY SUBDIRECTORIES)
  foreach(dir ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/camera ${PROJECT_SOURCE_DIR}/cli)
    if(NOT dir STREQUAL PROJECT_SOURCE_DIR AND NOT dir IN_LIST qxkamvio_subdirs)
      continue()
    endif()
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(excluded ${target} EXCLUDE_FROM_ALL)
      if(NOT target STREQUAL "windows-sdk" AND NOT excluded)
        add_dependencies(windows-sdk ${target})
      endif()
    endforeach()
  endforeach()
endif()
