# Shared flags, sanitizers and the test helpers.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
  set(CMAKE_CXX_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
endif()

add_compile_options(-Wall -Wextra -Wno-missing-field-initializers -Werror=unused-result)
if(TAVORIN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  # WebKitGTK's JavaScriptCore is built without RTTI and calls the libstdc++ templates that our
  # programs export (shared_ptr's release); the vptr check misreads its objects and aborts.
  add_compile_options(-fno-sanitize=vptr)
  add_link_options(-fsanitize=address,undefined)
endif()

# tavorin_library(name DIR dir [GROUPS folder...] [EXCLUDE file...] LIBS ...): a library of every .cpp in
# dir and in each of its GROUPS folders (the neutral modules) but the EXCLUDE ones (paths inside dir); add platform sources with target_sources in the directory's
# CMakeLists. Static, but where BUILD_SHARED_LIBS is on (the debug preset): there every test program
# would carry its own copy of the sanitized libraries, some hundreds of MB each, and the build would no
# longer fit on the disk it runs on.
function(tavorin_library name)
  cmake_parse_arguments(ARG "" "DIR" "GROUPS;LIBS;PRIVATE_LIBS;EXCLUDE" ${ARGN})
  set(patterns "${ARG_DIR}/*.cpp")
  foreach(group ${ARG_GROUPS})
    list(APPEND patterns "${ARG_DIR}/${group}/*.cpp")
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${patterns})
  foreach(excluded ${ARG_EXCLUDE})
    list(REMOVE_ITEM sources "${ARG_DIR}/${excluded}")
  endforeach()
  add_library(${name} ${sources})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/libs" "${PROJECT_BINARY_DIR}/generated")
  target_link_libraries(${name} PUBLIC ${ARG_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
endfunction()

include(GoogleTest)
set(TAVORIN_DESKTOP_SESSION "${PROJECT_SOURCE_DIR}/tests/fixtures/desktop-session")

# tavorin_tests(prefix DIR dir [GROUPS folder...] LIBS ...), dir and each of its GROUPS folders alike:
#  - every *_test.cpp goes into one executable <prefix>_tests, label unit;
#  - every *_itest.cpp becomes its own executable, run inside the desktop fixture, label integration;
#  - every *_e2e.cpp likewise, label e2e.
function(tavorin_tests prefix)
  cmake_parse_arguments(ARG "" "DIR" "GROUPS;LIBS;SUPPORT" ${ARGN})
  set(folders "${ARG_DIR}")
  foreach(group ${ARG_GROUPS})
    list(APPEND folders "${ARG_DIR}/${group}")
  endforeach()
  list(TRANSFORM folders APPEND "/*_test.cpp" OUTPUT_VARIABLE unit_patterns)
  file(GLOB unit CONFIGURE_DEPENDS ${unit_patterns})
  file(GLOB support CONFIGURE_DEPENDS "${ARG_DIR}/support/*.cpp")
  if(unit)
    add_executable(${prefix}_tests ${unit} ${support} ${ARG_SUPPORT})
    target_link_libraries(${prefix}_tests PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
    target_include_directories(${prefix}_tests PRIVATE "${PROJECT_SOURCE_DIR}/tests")
    # One CTest test per executable: a process per case costs more than the cases themselves.
    add_test(NAME ${prefix}_tests COMMAND ${prefix}_tests)
    set_tests_properties(${prefix}_tests PROPERTIES LABELS unit TIMEOUT 300
                         ENVIRONMENT "TAVORIN_BIN_DIR=${PROJECT_BINARY_DIR}/bin;TAVORIN_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endif()
  foreach(kind itest e2e)
    list(TRANSFORM folders APPEND "/*_${kind}.cpp" OUTPUT_VARIABLE patterns)
    file(GLOB files CONFIGURE_DEPENDS ${patterns})
    foreach(file ${files})
      get_filename_component(stem "${file}" NAME_WE)
      set(target ${prefix}_${stem})
      add_executable(${target} "${file}" ${support} ${ARG_SUPPORT})
      target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
      target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}/tests")
      set(label integration)
      if(kind STREQUAL "e2e")
        set(label e2e)
      endif()
      add_test(NAME ${target} COMMAND "${TAVORIN_DESKTOP_SESSION}" $<TARGET_FILE:${target}>)
      set_tests_properties(${target} PROPERTIES LABELS ${label} TIMEOUT 300
                           ENVIRONMENT "TAVORIN_BIN_DIR=${PROJECT_BINARY_DIR}/bin;TAVORIN_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
    endforeach()
  endforeach()
endfunction()

set(CMAKE_RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/bin")
