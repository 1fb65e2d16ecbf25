# SPDX-License-Identifier: MIT
# kamvio's sources: one list, read by the native build (CMakeLists.txt) and
# the mingw build (windows.cmake). A file named <concern>_posix.cpp or
# <concern>_win32.cpp is one host's side of a concern; kamvio_host (posix or
# win32, set before this file is included) picks the side. The library
# behind each side is named in that file's opening.

# The parts the tests reach directly (paths, safe writes, PNG output,
# filename patterns, the ledger, progress lines, suggestions, the sheet's
# geometry) and the host seam (os/).
set(kamvio_support_sources
    os/platform_${kamvio_host}.cpp os/interrupt.cpp
    camera/camera_path.cpp
    import/local_files.cpp import/filename_pattern.cpp import/ledger.cpp import/sha256_${kamvio_host}.cpp
    output/output.cpp output/progress.cpp output/debug_log.cpp output/result_codes.cpp output/suggest.cpp
    output/png_writer_${kamvio_host}.cpp
    sheet/contact_sheet.cpp)

# The tool itself: the command table, the CLI's camera, the import, the
# open-failure diagnosis and device listing, capture's and watch's shooting.
set(kamvio_tool_sources
    main.cpp command_table.cpp
    camera/camera.cpp camera/properties.cpp
    import/import.cpp import/import_lock.cpp
    open/diagnosis_${kamvio_host}.cpp open/usb_devices_${kamvio_host}.cpp
    shooting/shooting.cpp)

# One file per command or family under commands/, each defining its row of
# the table in command_table.cpp. mount is FUSE's: the native build adds it
# where libfuse3 is (kamvio_mount_sources).
file(GLOB kamvio_command_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/commands/*.cpp)
list(FILTER kamvio_command_sources EXCLUDE REGEX "/commands/mount\\.cpp$")
list(APPEND kamvio_tool_sources ${kamvio_command_sources})
set(kamvio_mount_sources commands/mount.cpp mount/mount_fs.cpp)

# --virtual, where the virtual camera is built: a socket on POSIX, a named
# pipe on Windows.
set(kamvio_virtual_sources camera/virtual_camera_${kamvio_host}.cpp)
