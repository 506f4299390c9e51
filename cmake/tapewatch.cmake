# Helpers shared by every layer's CMakeLists.txt.

# tw_precompiled_headers(<target> [TEST]): the target's sources start from the precompiled
# header built once for the whole build (the test one for test executables) instead of parsing
# Asio, fmt and spdlog again in every translation unit. Every target is compiled with the same
# flags, which is what lets one header serve them all; GCC checks that, and -Winvalid-pch turns a
# mismatch into a warning (an error under TAPEWATCH_WERROR).
function(tw_precompiled_headers target)
  cmake_parse_arguments(ARG "TEST" "" "" ${ARGN})
  if(NOT TAPEWATCH_PCH)
    return()
  endif()
  # Asio's compiled part gains nothing from the header, so it builds beside it instead of after.
  if(target STREQUAL "platform_async")
    return()
  endif()
  # The header declares Asio for every source, and Asio's error categories are objects defined in
  # its compiled part (platform_async): whatever includes the header links that part.
  target_link_libraries(${target} PRIVATE platform_async)
  if(ARG_TEST)
    target_precompile_headers(${target} REUSE_FROM tapewatch_pch_test)
  else()
    target_precompile_headers(${target} REUSE_FROM tapewatch_pch)
  endif()
endfunction()

# tw_library(<target> ALIAS <ns::name> SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...] [WITHOUT_ASIO])
# Headers sit beside sources and are included from the repository root. WITHOUT_ASIO: the
# target must build without Asio, so it does without the shared precompiled header (which
# declares Asio and links its compiled part).
function(tw_library target)
  cmake_parse_arguments(ARG "WITHOUT_ASIO" "ALIAS" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${target} STATIC ${ARG_SOURCES})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
    if(NOT ARG_WITHOUT_ASIO)
      tw_precompiled_headers(${target})
    endif()
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_PUBLIC_LIBS})
  endif()
  if(ARG_ALIAS)
    add_library(${ARG_ALIAS} ALIAS ${target})
  endif()
endfunction()

# tw_test(<name> SOURCES ... LIBS ... [LABELS unit|broker|e2e] [ENV VAR=value ...] [WITHOUT_ASIO])
# One GoogleTest executable per unit; every test case is registered with ctest. WITHOUT_ASIO as
# for tw_library: the test proves that what it tests needs no Asio.
function(tw_test name)
  if(NOT TAPEWATCH_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "WITHOUT_ASIO" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE TAPEWATCH_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  if(NOT ARG_WITHOUT_ASIO)
    tw_precompiled_headers(${name} TEST)
  endif()
  include(GoogleTest)
  gtest_discover_tests(${name}
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT "${ARG_ENV}"
    DISCOVERY_TIMEOUT 60)
  foreach(label IN LISTS ARG_LABELS)
    set_property(GLOBAL APPEND PROPERTY TAPEWATCH_TESTS_${label} ${name})
  endforeach()
endfunction()

# tw_label_targets(<label>...): a target `<label>_tests` that builds the test executables of
# that ctest label and nothing else, so that a sanitizer build compiles only what it will run.
# Call once every layer has been added.
function(tw_label_targets)
  foreach(label IN LISTS ARGN)
    add_custom_target(${label}_tests)
    get_property(tests GLOBAL PROPERTY TAPEWATCH_TESTS_${label})
    if(tests)
      add_dependencies(${label}_tests ${tests})
    endif()
  endforeach()
endfunction()
