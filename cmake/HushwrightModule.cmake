# One static library per module under src/<Module>, its tests under tests/<Module>.
# Sources are globbed so that adding a file needs no edit here.

add_library(hushwright_warnings INTERFACE)
target_compile_options(hushwright_warnings INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor>
  $<$<BOOL:${HUSHWRIGHT_WERROR}>:-Werror>)

# hushwright_module(<Name> [DEPS targets...] [PRIVATE_DEPS targets...] [TEST_DEPS targets...]
#                   [TEST_TIMEOUT seconds] [EXCLUDE regex]): EXCLUDE leaves out the sources of a
# smaller target of their own below the folder.
function(hushwright_module name)
  cmake_parse_arguments(M "" "TEST_TIMEOUT;EXCLUDE" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  if(NOT M_TEST_TIMEOUT)
    set(M_TEST_TIMEOUT 300)
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp ${CMAKE_SOURCE_DIR}/src/${name}/*.c)
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  if(M_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${M_EXCLUDE}")
  endif()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS} hushwright_warnings)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${M_DEPS})
  endif()

  if(HUSHWRIGHT_BUILD_TESTS)
    hushwright_test_executable(${name}Tests ${name} LINK ${name} ${M_TEST_DEPS} TIMEOUT ${M_TEST_TIMEOUT})
  endif()
endfunction()

# hushwright_test_executable(<name> <folder> [SOURCES files...] [LINK targets...] [TIMEOUT seconds]
#                            [PROPERTIES ctest properties...]): the GoogleTest executable <name> of
# tests/<folder>/**.cpp (nothing when there are none), each case a CTest test.
function(hushwright_test_executable name folder)
  cmake_parse_arguments(E "" "TIMEOUT" "SOURCES;LINK;PROPERTIES" ${ARGN})
  if(NOT E_TIMEOUT)
    set(E_TIMEOUT 300)
  endif()
  file(GLOB_RECURSE tsrcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${folder}/*.cpp)
  if(NOT tsrcs)
    return()
  endif()
  add_executable(${name} ${tsrcs} ${E_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${E_LINK}
    hushwright_test_support GTest::gmock GTest::gtest_main hushwright_warnings)
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT ${E_TIMEOUT} ENVIRONMENT "HUSHWRIGHT_SOURCE_DIR=${CMAKE_SOURCE_DIR}" ${E_PROPERTIES})
endfunction()

# Shared fakes and fixtures for every module's tests: tests/support.
function(hushwright_test_support)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
  if(srcs)
    add_library(hushwright_test_support STATIC ${srcs})
    target_include_directories(hushwright_test_support PUBLIC ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(hushwright_test_support PUBLIC GTest::gmock PRIVATE hushwright_warnings)
    if(EXISTS ${CMAKE_SOURCE_DIR}/tests/support/deps.cmake)
      include(${CMAKE_SOURCE_DIR}/tests/support/deps.cmake)
    endif()
  else()
    add_library(hushwright_test_support INTERFACE)
    target_include_directories(hushwright_test_support INTERFACE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
  endif()
endfunction()

# hushwright_test_tool(<name> [DEFINE <macro>] [LINK targets...] [TEST_INCLUDES]): tests/tools/<name>.cpp
# as an executable of its own. With DEFINE, HushwrightTests is built after it and finds it through <macro>.
function(hushwright_test_tool name)
  cmake_parse_arguments(T "TEST_INCLUDES" "DEFINE" "LINK" ${ARGN})
  add_executable(${name} ${CMAKE_SOURCE_DIR}/tests/tools/${name}.cpp)
  if(T_TEST_INCLUDES)
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  endif()
  target_link_libraries(${name} PRIVATE ${T_LINK} hushwright_warnings)
  if(T_DEFINE)
    hushwright_tests_find(${T_DEFINE} ${name} HushwrightTests)
  endif()
endfunction()

# hushwright_tests_find(<macro> <program> <test executables...>): each of them that exists is built
# after <program> and finds its file through <macro>.
function(hushwright_tests_find macro program)
  foreach(tests ${ARGN})
    if(TARGET ${tests})
      add_dependencies(${tests} ${program})
      target_compile_definitions(${tests} PRIVATE ${macro}="$<TARGET_FILE:${program}>")
    endif()
  endforeach()
endfunction()

# bench/<Module>/<name>.cpp becomes the executable bench_<name>, linked with <Module>.
function(hushwright_benchmarks)
  file(GLOB_RECURSE bsrcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*/*.cpp)
  foreach(src ${bsrcs})
    get_filename_component(bname ${src} NAME_WE)
    get_filename_component(dir ${src} DIRECTORY)
    get_filename_component(module ${dir} NAME)
    if(TARGET ${module})
      add_executable(bench_${bname} ${src})
      target_include_directories(bench_${bname} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/bench)
      target_link_libraries(bench_${bname} PRIVATE ${module} benchmark::benchmark hushwright_warnings)
      if(TARGET hushwright_test_support)
        target_link_libraries(bench_${bname} PRIVATE hushwright_test_support)
      endif()
    endif()
  endforeach()
endfunction()

# fuzz/<Module>/<name>.cpp becomes fuzz_<name> (clang, -fsanitize=fuzzer).
function(hushwright_fuzzers)
  file(GLOB_RECURSE fsrcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*/*.cpp)
  foreach(src ${fsrcs})
    get_filename_component(fname ${src} NAME_WE)
    get_filename_component(dir ${src} DIRECTORY)
    get_filename_component(module ${dir} NAME)
    # A target may name the sources it exercises (global property
    # HUSHWRIGHT_FUZZ_SOURCES_<name>, with HUSHWRIGHT_FUZZ_LIBRARIES_<name>): they are
    # compiled into it instrumented, so the fuzzer sees their coverage, instead of
    # linking the whole uninstrumented module.
    get_property(own_sources GLOBAL PROPERTY HUSHWRIGHT_FUZZ_SOURCES_${fname})
    get_property(own_libraries GLOBAL PROPERTY HUSHWRIGHT_FUZZ_LIBRARIES_${fname})
    if(own_sources)
      add_executable(fuzz_${fname} ${src} ${own_sources})
      target_include_directories(fuzz_${fname} PRIVATE ${CMAKE_SOURCE_DIR}/src)
      target_link_libraries(fuzz_${fname} PRIVATE ${own_libraries})
    elseif(TARGET ${module})
      add_executable(fuzz_${fname} ${src})
      target_link_libraries(fuzz_${fname} PRIVATE ${module})
    endif()
    if(TARGET fuzz_${fname})
      target_compile_options(fuzz_${fname} PRIVATE -fsanitize=fuzzer,address,undefined)
      target_link_options(fuzz_${fname} PRIVATE -fsanitize=fuzzer,address,undefined)
    endif()
  endforeach()
endfunction()
