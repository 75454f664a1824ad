# One-line module declarations.
#
#   zv_module(DEPS <targets...> [TEST_DEPS <targets...>] [EXCLUDE <files...>])
#
# in a directory's CMakeLists.txt makes:
#   - a library named after the directory's path (kv/engine -> kv_engine) from every *.cc that
#     is not a test, benchmark or *_main.cc (an INTERFACE library when there is none);
#   - one test executable <lib>_test from every *_test.cc, linked with GoogleTest's main and
#     discovered into ctest (suites named *SlowTest get the label "slow");
#   - one executable per *_bench.cc (Google Benchmark; it supplies its own main, usually
#     BENCHMARK_MAIN()), built by the default target but never run by ctest.
#
#   zv_executable(<name> SOURCES <files...> DEPS <targets...>)
# builds a program (tools, the command line).
#
#   zv_e2e_test(<name> COMMAND <argv...>)
# registers an end-to-end test; ZV_BUILD_DIR and ZV_SOURCE_DIR are set in its environment.

function(zv_target_name out dir)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${dir})
  string(REPLACE "/" "_" name "${rel}")
  string(REPLACE "-" "_" name "${name}")
  set(${out} ${name} PARENT_SCOPE)
endfunction()

function(zv_module)
  cmake_parse_arguments(ZM "" "NAME" "DEPS;TEST_DEPS;BENCH_DEPS;EXCLUDE;SOURCES" ${ARGN})
  if(ZM_NAME)
    set(lib ${ZM_NAME})
  else()
    zv_target_name(lib ${CMAKE_CURRENT_SOURCE_DIR})
  endif()

  file(GLOB all_cc CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  file(GLOB test_cc CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  file(GLOB bench_cc CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_bench.cc)
  file(GLOB main_cc CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_main.cc)
  set(lib_cc ${all_cc})
  foreach(f ${test_cc} ${bench_cc} ${main_cc})
    list(REMOVE_ITEM lib_cc ${f})
  endforeach()
  foreach(f ${ZM_EXCLUDE})
    list(REMOVE_ITEM lib_cc ${CMAKE_CURRENT_SOURCE_DIR}/${f})
    list(REMOVE_ITEM test_cc ${CMAKE_CURRENT_SOURCE_DIR}/${f})
  endforeach()
  list(APPEND lib_cc ${ZM_SOURCES})

  if(lib_cc)
    add_library(${lib} STATIC ${lib_cc})
    target_link_libraries(${lib} PUBLIC ${ZM_DEPS})
  else()
    add_library(${lib} INTERFACE)
    target_link_libraries(${lib} INTERFACE ${ZM_DEPS})
  endif()

  if(test_cc)
    add_executable(${lib}_test ${test_cc})
    target_link_libraries(${lib}_test PRIVATE ${lib} ${ZM_TEST_DEPS} GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${lib}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         TEST_FILTER "-*SlowTest.*"
                         PROPERTIES ENVIRONMENT "ZV_BUILD_DIR=${CMAKE_BINARY_DIR};ZV_SOURCE_DIR=${CMAKE_SOURCE_DIR};ZV_SANITIZE=${ZV_SANITIZE}")
    # Suites named *SlowTest (load and soak tests, seconds each) carry the label "slow":
    # `ctest -LE slow` leaves them out.
    set(has_slow FALSE)
    foreach(f ${test_cc})
      file(STRINGS ${f} slow_hits REGEX "[A-Za-z0-9_]SlowTest[,)]")
      if(slow_hits)
        set(has_slow TRUE)
      endif()
    endforeach()
    if(has_slow)
      gtest_discover_tests(${lib}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                           TEST_FILTER "*SlowTest.*"
                           PROPERTIES LABELS slow ENVIRONMENT "ZV_BUILD_DIR=${CMAKE_BINARY_DIR};ZV_SOURCE_DIR=${CMAKE_SOURCE_DIR};ZV_SANITIZE=${ZV_SANITIZE}")
    endif()
  endif()

  foreach(b ${bench_cc})
    get_filename_component(bname ${b} NAME_WE)
    add_executable(${lib}_${bname} ${b})
    target_link_libraries(${lib}_${bname} PRIVATE ${lib} ${ZM_BENCH_DEPS} benchmark::benchmark)
    set_property(GLOBAL APPEND PROPERTY ZV_BENCHMARKS ${lib}_${bname})
  endforeach()
endfunction()

function(zv_executable name)
  cmake_parse_arguments(ZE "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ZE_SOURCES})
  target_link_libraries(${name} PRIVATE ${ZE_DEPS})
endfunction()

function(zv_e2e_test name)
  cmake_parse_arguments(ZT "" "TIMEOUT" "COMMAND" ${ARGN})
  if(NOT ZT_TIMEOUT)
    set(ZT_TIMEOUT 300)
  endif()
  add_test(NAME e2e.${name} COMMAND ${ZT_COMMAND} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set_tests_properties(e2e.${name} PROPERTIES TIMEOUT ${ZT_TIMEOUT} LABELS e2e
                       ENVIRONMENT "ZV_BUILD_DIR=${CMAKE_BINARY_DIR};ZV_SOURCE_DIR=${CMAKE_SOURCE_DIR};ZV_SANITIZE=${ZV_SANITIZE}")
endfunction()

include(GoogleTest)
