# kivo_add_subsystem(<name> [DEPS <targets>...])
#
# One static library per subsystem folder: every src/*.cpp of the folder, public headers in include/.
# When tests are on, every tests/*.cpp of the folder becomes one GoogleTest executable <name>_tests,
# registered with ctest. Files in tests/support/ are shared helpers of that test executable.
function(kivo_add_subsystem name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(NOT _srcs)
    # Nothing built yet: a header-only placeholder that keeps the dependency graph in place.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} Threads::Threads)
    return()
  endif()
  add_library(${name} STATIC ${_srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)

  if(KIVO_BUILD_TESTS)
    file(GLOB_RECURSE _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    if(_tests)
      add_executable(${name}_tests ${_tests})
      target_include_directories(${name}_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests
                                                       ${CMAKE_CURRENT_SOURCE_DIR}/tests
                                                       ${CMAKE_CURRENT_SOURCE_DIR}/src)
      target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_DEPS} kivo_test_environment GTest::gmock GTest::gtest_main)
      target_compile_definitions(${name}_tests PRIVATE
        KIVO_BINARY_DIR="${CMAKE_BINARY_DIR}" KIVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
      # Listing the tests runs when ctest starts; a loaded two-core machine can need more than the
      # default five seconds for it.
      # The tests verify code signatures with the code-signing tool the build made.
      gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                           PROPERTIES ENVIRONMENT "KIVO_BINARY_DIR=${CMAKE_BINARY_DIR}"
                                      ENVIRONMENT_MODIFICATION "${KIVO_TEST_CODESIGN_TOOL}")
    endif()
  endif()
endfunction()
