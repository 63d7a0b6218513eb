# merivane_library(NAME SOURCES ... DEPS ...)
#   A package library `merivane_<NAME>`. Sources ending in _test.cpp are
#   left out of the library and built into the package's test binary.
function(merivane_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;TEST_DEPS" ${ARGN})
  set(lib_sources "")
  set(test_sources "")
  foreach(s ${ARG_SOURCES})
    if(s MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${s})
    else()
      list(APPEND lib_sources ${s})
    endif()
  endforeach()
  add_library(merivane_${name} STATIC ${lib_sources})
  target_include_directories(merivane_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(merivane_${name} PUBLIC ${ARG_DEPS})
  if(MERIVANE_LIBFUZZER)
    # Coverage feedback from every package, not only a target's own.
    target_compile_options(merivane_${name} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
  if(test_sources AND NOT MERIVANE_TESTS AND name IN_LIST MERIVANE_WINDOWS_TEST_PACKAGES
     AND DEFINED MERIVANE_WINDOWS_TEST_SOURCES_${name})
    string(REPLACE ";" "|" only "${MERIVANE_WINDOWS_TEST_SOURCES_${name}}")
    list(FILTER test_sources INCLUDE REGEX "/(${only})$")
  endif()
  if(test_sources AND (MERIVANE_TESTS OR name IN_LIST MERIVANE_WINDOWS_TEST_PACKAGES))
    merivane_test(${name}_test SOURCES ${test_sources} DEPS merivane_${name} ${ARG_TEST_DEPS})
  endif()
endfunction()

# merivane_test(NAME SOURCES ... DEPS ... [LABELS ...])
#   No checkout or build folder paths in the compile flags of test files:
#   ccache rewrites paths in include options but not in macro values, so a
#   path there would keep other checkouts and build folders from reusing the
#   objects. A file that needs the checkout's path gets MERIVANE_SOURCE_DIR
#   by merivane_source_dir(FILE).
function(merivane_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  add_test(NAME ${name} COMMAND ${name})
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()

# merivane_source_dir(FILE...)
#   Defines MERIVANE_SOURCE_DIR (the checkout's folder) for these files only.
function(merivane_source_dir)
  set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_DEFINITIONS
    MERIVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endfunction()

# merivane_package(NAME [DIRS dir...] DEPS ... [TEST_DEPS ...])
#   A package whose sources are the .cpp files of its folder (and of DIRS
#   below it); *_test.cpp files make up its test binary.
function(merivane_package name)
  cmake_parse_arguments(ARG "" "" "DIRS;DEPS;TEST_DEPS;LABELS" ${ARGN})
  set(globs ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(d ${ARG_DIRS})
    list(APPEND globs ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp)
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${globs})
  merivane_library(${name} SOURCES ${sources} DEPS ${ARG_DEPS} TEST_DEPS ${ARG_TEST_DEPS})
  if(TARGET ${name}_test AND ARG_LABELS)
    set_tests_properties(${name}_test PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()
