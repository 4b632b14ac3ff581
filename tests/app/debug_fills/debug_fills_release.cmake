# The release build carries no debug fill: the release preset is configured in a scratch folder and
# its compile commands must hold neither a debug-fill source nor the definition that compiles the
# set-up step's call to them. The debug preset must keep them, or their tests would never run.
# Likewise plain http to a loopback service: on for the debug preset's fake service, off in release
# and by default, so a shipped agent sends its token over https only.
# cmake -DSOURCE_DIR=... -DWORK_DIR=... -P debug_fills_release.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT SOURCE_DIR OR NOT WORK_DIR)
  message(FATAL_ERROR "SOURCE_DIR and WORK_DIR are needed")
endif()

file(READ "${SOURCE_DIR}/CMakePresets.json" presets)
string(JSON preset_count LENGTH "${presets}" configurePresets)
math(EXPR last "${preset_count} - 1")
set(seen "")
foreach(i RANGE ${last})
  string(JSON name GET "${presets}" configurePresets ${i} name)
  # option, its value in the debug preset and in the release preset, what it does
  foreach(rule "TAVORIN_DEBUG_FILLS;ON;OFF;the debug fills" "TAVORIN_LOOPBACK_HTTP;ON;OFF;plain http to a loopback service")
    list(GET rule 0 option)
    list(GET rule 1 debug_value)
    list(GET rule 2 release_value)
    list(GET rule 3 what)
    string(JSON value ERROR_VARIABLE missing GET "${presets}" configurePresets ${i} cacheVariables ${option})
    if(missing)
      set(value "(unset)")
    endif()
    if(name STREQUAL "debug" AND NOT value STREQUAL debug_value)
      message(FATAL_ERROR "the debug preset must set ${option} ${debug_value} (${what}); it is ${value}")
    endif()
    if(name STREQUAL "release" AND NOT value STREQUAL release_value)
      message(FATAL_ERROR "the release preset must set ${option} ${release_value} (${what}); it is ${value}")
    endif()
  endforeach()
  list(APPEND seen ${name})
endforeach()
if(NOT "debug" IN_LIST seen OR NOT "release" IN_LIST seen)
  message(FATAL_ERROR "CMakePresets.json has no debug or no release preset (${seen})")
endif()

# Only the agent: the tests and benchmarks of a release build do not matter here.
file(REMOVE_RECURSE "${WORK_DIR}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${WORK_DIR}" --preset release -DTAVORIN_BUILD_TESTS=OFF
  WORKING_DIRECTORY "${SOURCE_DIR}"
  RESULT_VARIABLE configured
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
if(NOT configured EQUAL 0)
  message(FATAL_ERROR "the release preset does not configure:\n${output}")
endif()

file(READ "${WORK_DIR}/compile_commands.json" commands)
string(JSON count LENGTH "${commands}")
if(count EQUAL 0)
  message(FATAL_ERROR "the release configuration compiles nothing")
endif()
math(EXPR last "${count} - 1")
set(start_seen FALSE)
foreach(i RANGE ${last})
  string(JSON file GET "${commands}" ${i} file)
  string(JSON command GET "${commands}" ${i} command)
  if(file MATCHES "/app/debug_fills/[^/]*\\.cpp$")
    message(FATAL_ERROR "the release build compiles ${file}")
  endif()
  if(command MATCHES "TAVORIN_DEBUG_FILLS")
    message(FATAL_ERROR "the release build compiles ${file} with TAVORIN_DEBUG_FILLS")
  endif()
  if(file MATCHES "/app/main/start\\.cpp$")
    set(start_seen TRUE)
  endif()
endforeach()
if(NOT start_seen)
  message(FATAL_ERROR "the release build does not compile app/main/start.cpp: nothing was checked")
endif()
# The setting the service client reads, as the release build compiles it, and the default.
file(READ "${WORK_DIR}/generated/core/build_settings.h" settings)
if(NOT settings MATCHES "loopback_http = false;")
  message(FATAL_ERROR "the release build accepts plain http to loopback:\n${settings}")
endif()
file(READ "${SOURCE_DIR}/CMakeLists.txt" root_lists)
if(NOT root_lists MATCHES "option\\(TAVORIN_LOOPBACK_HTTP \"[^\"]*\" OFF\\)")
  message(FATAL_ERROR "TAVORIN_LOOPBACK_HTTP must be off by default")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
message(STATUS "release: ${count} sources, no debug fill")
