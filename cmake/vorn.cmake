# Helpers every package uses: one static library per package directory, one test
# executable per package, benchmarks collected into vorn_bench, fuzz targets.

set(VORN_WARNINGS -Wall -Wextra)

# Parallel compiles and links bounded by memory as well as by cores: one job per core ran
# out of memory on 15 cores with 23 GB. Ninja pools sized from the machine's memory, less
# a reserve for the rest of the system, over the memory one job of this kind of build
# takes at its peak (measured: sanitized compiles of the node's sources and tests mostly
# 1-2.6 GB, a few up to 3.4 GB, the other packages' below 1.8 GB; sanitized links of the
# node and its tests 1.8 and 2.4 GB, the others below 0.7 GB; plain -O2 compiles of the
# node's sources and benchmarks 1-1.6 GB, the others below 0.8 GB).
function(vorn_job_pools)
  if(NOT CMAKE_GENERATOR MATCHES "Ninja")
    return()
  endif()
  if(VORN_SANITIZE OR VORN_FUZZ)
    set(compile_mib 2600)
    set(link_mib 2500)
  else()
    set(compile_mib 1300)
    set(link_mib 1300)
  endif()
  cmake_host_system_information(RESULT total_mib QUERY TOTAL_PHYSICAL_MEMORY)
  cmake_host_system_information(RESULT cores QUERY NUMBER_OF_LOGICAL_CORES)
  math(EXPR budget "${total_mib} - 2048")
  foreach(kind compile link)
    math(EXPR n "${budget} / ${${kind}_mib}")
    if(n LESS 1)
      set(n 1)
    elseif(n GREATER cores)
      set(n ${cores})
    endif()
    set(${kind}_jobs ${n})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY JOB_POOLS vorn_compile=${compile_jobs} vorn_link=${link_jobs})
  set(CMAKE_JOB_POOL_COMPILE vorn_compile PARENT_SCOPE)
  set(CMAKE_JOB_POOL_LINK vorn_link PARENT_SCOPE)
  message(STATUS "Parallel jobs for ${total_mib} MiB of memory: ${compile_jobs} compiles, "
                 "${link_jobs} links")
endfunction()
vorn_job_pools()

function(vorn_apply_flags target)
  target_compile_options(${target} PRIVATE ${VORN_WARNINGS})
  if(VORN_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=${VORN_SANITIZE} -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=${VORN_SANITIZE})
    if(VORN_SANITIZE MATCHES "undefined")
      # Undefined behaviour stops the run, so a report can never pass unnoticed.
      target_compile_options(${target} PRIVATE -fno-sanitize-recover=undefined)
      target_link_options(${target} PRIVATE -fno-sanitize-recover=undefined)
    endif()
  endif()
  if(VORN_FUZZ)
    # Coverage feedback from the libraries too, not only from the fuzz target itself.
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
endfunction()

# vorn_package(NAME <name> [DEPS <targets...>] [TEST_DEPS <targets...>])
# Builds vorn_<name> from the directory's *.cpp files (tests, benchmarks and fuzz
# targets excluded), <name>_test from *_test.cpp, adds *_bench.cpp to vorn_bench and
# makes <name>_<file>_fuzz from each *_fuzz.cpp.
function(vorn_package)
  cmake_parse_arguments(P "" "NAME" "DEPS;TEST_DEPS" ${ARGN})
  set(lib vorn_${P_NAME})
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(sources ${all_sources})
  list(FILTER sources EXCLUDE REGEX "_(test|bench|fuzz)\\.cpp$")
  if(sources)
    add_library(${lib} STATIC ${sources})
    set(scope PUBLIC)
  else()
    add_library(${lib} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${lib} ${scope} ${CMAKE_SOURCE_DIR})
  target_link_libraries(${lib} ${scope} ${P_DEPS})
  if(sources)
    vorn_apply_flags(${lib})
  endif()

  set(tests ${all_sources})
  list(FILTER tests INCLUDE REGEX "_test\\.cpp$")
  if(VORN_TESTS AND tests)
    add_executable(${P_NAME}_test ${tests})
    target_link_libraries(${P_NAME}_test PRIVATE ${lib} ${P_TEST_DEPS} GTest::gmock GTest::gtest_main)
    vorn_apply_flags(${P_NAME}_test)
    # Tests find their data relative to the package, never by an absolute checkout path.
    gtest_discover_tests(${P_NAME}_test WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                         TEST_PREFIX "${P_NAME}."
                         DISCOVERY_TIMEOUT 60
                         PROPERTIES ENVIRONMENT
                           "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/cmake/lsan.supp")
  endif()

  set(benches ${all_sources})
  list(FILTER benches INCLUDE REGEX "_bench\\.cpp$")
  if(VORN_BENCH AND benches)
    set_property(GLOBAL APPEND PROPERTY VORN_BENCH_SOURCES ${benches})
    set_property(GLOBAL APPEND PROPERTY VORN_BENCH_LIBS ${lib} ${P_TEST_DEPS})
  endif()

  set(fuzzers ${all_sources})
  list(FILTER fuzzers INCLUDE REGEX "_fuzz\\.cpp$")
  if(VORN_FUZZ AND fuzzers)
    foreach(f IN LISTS fuzzers)
      get_filename_component(stem ${f} NAME_WE)
      add_executable(${stem} ${f})
      target_link_libraries(${stem} PRIVATE ${lib} ${P_TEST_DEPS})
      target_compile_options(${stem} PRIVATE -fsanitize=fuzzer)
      target_link_options(${stem} PRIVATE -fsanitize=fuzzer)
      vorn_apply_flags(${stem})
    endforeach()
  endif()
endfunction()

# Extra libraries a benchmark needs only for comparison (never linked into the node).
function(vorn_bench_link)
  set_property(GLOBAL APPEND PROPERTY VORN_BENCH_LIBS ${ARGN})
endfunction()

function(vorn_finish_bench)
  if(NOT VORN_BENCH)
    return()
  endif()
  get_property(srcs GLOBAL PROPERTY VORN_BENCH_SOURCES)
  get_property(libs GLOBAL PROPERTY VORN_BENCH_LIBS)
  add_executable(vorn_bench ${srcs})
  if(NOT srcs)
    target_sources(vorn_bench PRIVATE ${CMAKE_SOURCE_DIR}/cmake/empty_bench.cpp)
  endif()
  target_link_libraries(vorn_bench PRIVATE ${libs} benchmark::benchmark_main)
  vorn_apply_flags(vorn_bench)
endfunction()
