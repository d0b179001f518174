# One static library per module: every .cpp of src/<module>/ except the platform units
# of other systems (*_darwin.cpp, *_macos.cpp).
function(lumadora_module name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${name}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "_(darwin|macos)\\.cpp$")
  if(NOT sources)
    # A module whose sources have not been written yet still links, so that its users build.
    add_library(lm_${name} INTERFACE)
    target_include_directories(lm_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(lm_${name} INTERFACE ${M_DEPS})
    return()
  endif()
  add_library(lm_${name} STATIC ${sources})
  target_include_directories(lm_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(lm_${name} PRIVATE ${LUMADORA_WARNINGS})
  target_link_libraries(lm_${name} PUBLIC ${M_DEPS})
endfunction()

# One test program per module: every tests/<module>/*_test.cpp, linked with the module.
# LOCK names a resource its tests share with nothing else running at the same time (ctest's
# RESOURCE_LOCK), for tests that stop and start a system daemon.
function(lumadora_module_test name)
  cmake_parse_arguments(T "" "LOCK" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${name}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name}_test ${sources})
  target_include_directories(${name}_test PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(${name}_test PRIVATE ${LUMADORA_WARNINGS})
  target_link_libraries(${name}_test PRIVATE lm_${name} lm_testutil ${T_DEPS} GTest::gmock GTest::gtest_main)
  # A hung test fails within minutes instead of holding the whole run.
  set(lock)
  if(T_LOCK)
    set(lock RESOURCE_LOCK ${T_LOCK})
  endif()
  gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 ENVIRONMENT "LUMADORA_BINARY=$<TARGET_FILE:lumadora-server>" ${lock})
endfunction()
