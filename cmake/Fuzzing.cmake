# The fuzz build: every object carries libFuzzer's coverage counters; only the
# fuzz targets link libFuzzer itself (velmora_add_fuzz_target in fuzz/).
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "VELMORA_FUZZ needs clang (libFuzzer); the fuzz preset names clang++-16")
endif()
add_compile_options(-fsanitize=fuzzer-no-link)
# The short runs of the targets are tests of this build (label fuzz).
enable_testing()

# libstdc++ 12 offers std::expected only when the compiler announces concepts
# at level 202002L. Clang 16 implements what the header relies on
# (conditionally trivial special members) but announces 201907L until clang 19.
# Announce the level it supports, so the core compiles unchanged; this can go
# once the fuzz compiler is clang 19 or newer.
if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts> $<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>)
endif()
