# SPDX-License-Identifier: MIT
# Moves the debug information of every program and DLL in BIN into
# SYMBOLS/<name>.debug and leaves a stripped binary with a debug link to it
# (.gnu_debuglink: the file name and its CRC), which gdb follows when the
# .debug file lies beside the binary. Run by the target windows-sdk:
#   cmake -DBIN=... -DSYMBOLS=... -DOBJCOPY=... -DSTRIP=... -P SplitSymbols.cmake
foreach(var BIN SYMBOLS OBJCOPY STRIP)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "SplitSymbols.cmake: ${var} is not set")
  endif()
endforeach()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}")
  endif()
endfunction()

file(MAKE_DIRECTORY ${SYMBOLS})
file(GLOB binaries ${BIN}/*.dll ${BIN}/*.exe)
list(SORT binaries)
foreach(binary IN LISTS binaries)
  get_filename_component(name ${binary} NAME)
  set(debug ${SYMBOLS}/${name}.debug)
  run(${OBJCOPY} --only-keep-debug ${binary} ${debug})
  run(${STRIP} --strip-all ${binary})
  run(${OBJCOPY} --add-gnu-debuglink=${debug} ${binary})
endforeach()
