# Registers a GoogleTest program's cases with CTest under `label`.
# By default each case is a test of its own, named as GoogleTest names it. With
# NIMBEL_TEST_SHARDS above 0 the cases run instead in that many processes (GoogleTest's
# sharding, tests named <target>.shard<N>): under the sanitizers every process costs seconds
# to set up and to leak-check at exit, which for a suite of quick cases is most of its time.
set(NIMBEL_TEST_SHARDS 0 CACHE STRING
  "Run each unit-test program's cases in this many processes (0: one process per case)")
include(GoogleTest)
function(nimbel_add_unit_tests target label)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "TEST_PREFIX" "")
  if(NIMBEL_TEST_SHARDS GREATER 0)
    math(EXPR last_shard "${NIMBEL_TEST_SHARDS} - 1")
    foreach(shard RANGE ${last_shard})
      add_test(NAME ${target}.shard${shard} COMMAND ${target})
      set_tests_properties(${target}.shard${shard} PROPERTIES LABELS ${label} ENVIRONMENT
        "GTEST_TOTAL_SHARDS=${NIMBEL_TEST_SHARDS};GTEST_SHARD_INDEX=${shard}")
    endforeach()
  elseif(arg_TEST_PREFIX)
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 TEST_PREFIX ${arg_TEST_PREFIX}
      PROPERTIES LABELS ${label})
  else()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${label})
  endif()
endfunction()

# A test program's own files are compiled for a quick build: in Release -O1 instead of -O3,
# which takes a third off their compile time. The code under test comes from the libraries and
# programs, compiled with the build's own flags.
function(nimbel_test_program target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-O1>)
endfunction()
