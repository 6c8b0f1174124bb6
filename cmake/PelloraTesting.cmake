# Test helpers. Every test carries exactly one area label: unit, e2e, ui or slow.
find_package(GTest REQUIRED)
include(GoogleTest)

# pellora_gtest(<name> LABEL <label> SOURCES <files...> [LIBS <libs...>] [TIMEOUT <s>])
# One executable; each GoogleTest case becomes its own ctest entry so ctest -j spreads them.
function(pellora_gtest name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_LABEL)
    message(FATAL_ERROR "pellora_gtest(${name}) needs a LABEL")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE pellora_client_lib pellora_test_support GTest::gmock_main ${T_LIBS})
  if(TARGET pellora_window_lib)
    target_link_libraries(${name} PRIVATE pellora_window_lib)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT})
endfunction()
