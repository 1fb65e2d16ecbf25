# SPDX-License-Identifier: MIT
# Windows resources for every program and DLL of the build, included from
# cmake/WindowsSdk.cmake once all targets exist: a VERSIONINFO with the
# project's one version (packaging/windows/version.rc.in), and for each
# EXE the manifest packaging/windows/program.manifest (asInvoker, UTF-8
# ANSI code page, long paths). The test programs get them too, so that the
# suites run under the same manifest as the shipped programs.
set(qxkamvio_manifest ${PROJECT_SOURCE_DIR}/packaging/windows/program.manifest)
set(qxkamvio_rc_descriptions
  "QxKamvio=QxKamvio, the C interface to a USB still camera"
  "kamvio=kamvio, the command-line tool for a USB still camera"
  "kamvio-camera=kamvio-camera, a virtual USB still camera")

function(qxkamvio_add_windows_resources target)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(QXKAMVIO_RC_TYPE VFT_APP)
    set(QXKAMVIO_RC_MANIFEST "CREATEPROCESS_MANIFEST_RESOURCE_ID RT_MANIFEST \"${qxkamvio_manifest}\"")
    set(suffix .exe)
  elseif(type STREQUAL "SHARED_LIBRARY")
    set(QXKAMVIO_RC_TYPE VFT_DLL)
    set(QXKAMVIO_RC_MANIFEST "")
    set(suffix .dll)
  else()
    return()
  endif()
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  set(QXKAMVIO_RC_NAME ${name})
  set(QXKAMVIO_RC_FILE ${name}${suffix})
  set(QXKAMVIO_RC_DESCRIPTION "QxKamvio test program ${name}")
  foreach(entry IN LISTS qxkamvio_rc_descriptions)
    if(entry MATCHES "^${target}=(.*)$")
      set(QXKAMVIO_RC_DESCRIPTION "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(rc ${PROJECT_BINARY_DIR}/resources/${target}.rc)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
  set_property(SOURCE ${rc} TARGET_DIRECTORY ${target} APPEND PROPERTY OBJECT_DEPENDS ${qxkamvio_manifest})
endfunction()

function(qxkamvio_windows_resources_in dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    qxkamvio_add_windows_resources(${target})
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    qxkamvio_windows_resources_in(${subdir})
  endforeach()
endfunction()
qxkamvio_windows_resources_in(${PROJECT_SOURCE_DIR})
