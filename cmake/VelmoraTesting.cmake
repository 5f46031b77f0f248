# velmora_add_test(NAME name SOURCES ... LIBS ... [LABELS ...])
# One gtest executable; its cases are discovered at test time. Labels pick the
# runs: "unit" also runs under AddressSanitizer+UBSan, "concurrency" under
# ThreadSanitizer.
# Under ThreadSanitizer every test, and every program a test starts, reads the
# project's suppressions (tests/tsan.supp says why there are any).
set(VELMORA_TSAN_OPTIONS "suppressions=${PROJECT_SOURCE_DIR}/tests/tsan.supp")

function(velmora_add_test)
  if(NOT VELMORA_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS;PROPERTIES" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} velmora_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  set(env)
  if(VELMORA_SANITIZE MATCHES "thread")
    set(env ENVIRONMENT "TSAN_OPTIONS=${VELMORA_TSAN_OPTIONS}")
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${T_LABELS}" ${env} ${T_PROPERTIES})
endfunction()
