# Small helpers so that a test, fuzz target or benchmark is registered with one line.

# lumora_test(file.cpp LIBS lib... [CONCURRENCY])
# Builds one GoogleTest program named after the file and registers it with CTest.
# CONCURRENCY labels it so that scripts/test also runs it under ThreadSanitizer.
function(lumora_test source)
  cmake_parse_arguments(T "CONCURRENCY" "" "LIBS" ${ARGN})
  get_filename_component(name ${source} NAME_WE)
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
  if(T_CONCURRENCY)
    set_tests_properties(${name} PROPERTIES LABELS concurrency)
    set_property(GLOBAL APPEND PROPERTY LUMORA_CONCURRENCY_TESTS ${name})
  endif()
endfunction()

# lumora_class_test(file.cpp LIBS lib... [WINDOW] [WAYLAND]): a lumora_test
# with the classroom server program as its peer process (its path in
# LUMORA_PROGRAM).
# WINDOW: a window test, run on Qt's offscreen platform and a second time
# (NAME_xvfb) with --xvfb on the display the test script started (it skips
# without one), saving its screenshots in the build folder
# (LUMORA_TEST_OUTPUT).
# WAYLAND: also a third time (NAME_wayland) with --wayland on the test
# script's headless Wayland desktop (it skips without one), never beside
# another test on that desktop (resource lock wayland_desktop).
function(lumora_class_test source)
  cmake_parse_arguments(T "WINDOW;WAYLAND" "" "LIBS" ${ARGN})
  lumora_test(${source} LIBS ${T_LIBS})
  get_filename_component(name ${source} NAME_WE)
  target_compile_definitions(${name} PRIVATE LUMORA_PROGRAM="$<TARGET_FILE:Lumora>")
  add_dependencies(${name} Lumora)
  if(T_WINDOW)
    target_compile_definitions(${name} PRIVATE LUMORA_TEST_OUTPUT="${CMAKE_CURRENT_BINARY_DIR}")
    string(REGEX REPLACE "_test$" "_xvfb" xvfb ${name})
    add_test(NAME ${xvfb} COMMAND ${name} --xvfb)
    set_tests_properties(${xvfb} PROPERTIES TIMEOUT 600
      ENVIRONMENT "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/platform/screen/lsan.supp")
  endif()
  if(T_WAYLAND)
    string(REGEX REPLACE "_test$" "_wayland" wayland ${name})
    add_test(NAME ${wayland} COMMAND ${name} --wayland)
    # One test at a time on the desktop: windows of two would take each
    # other's place and keyboard.
    set_tests_properties(${wayland} PROPERTIES TIMEOUT 600 RESOURCE_LOCK wayland_desktop
      ENVIRONMENT "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/platform/screen/lsan.supp")
  endif()
endfunction()

# lumora_fuzz(name file.cpp LIBS lib...)
function(lumora_fuzz name source)
  cmake_parse_arguments(F "" "" "LIBS" ${ARGN})
  add_executable(${name} ${source})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  set_property(GLOBAL APPEND PROPERTY LUMORA_FUZZ_TARGETS ${name})
endfunction()

# lumora_bench(file.cpp LIBS lib...)
function(lumora_bench source)
  cmake_parse_arguments(B "" "" "LIBS" ${ARGN})
  get_filename_component(name ${source} NAME_WE)
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
endfunction()
