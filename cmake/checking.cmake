# Checking builds: sanitizers, libFuzzer instrumentation and clang's own C++ library.
# Set by the presets (CMakePresets.json); every option is off in a plain configure.
#
#   QUILLFEN_SANITIZE  sanitizers for every target, e.g. "address;undefined" or "thread"
#   QUILLFEN_FUZZ      also build tests/fuzz with libFuzzer (clang only); every target gets
#                      coverage instrumentation so the fuzzers see into the libraries
#   QUILLFEN_LIBCXX    build against libc++; see cmake/libcxx.cmake for why
#
# The flags go on every target, GoogleTest built from source included, because a sanitizer
# runtime must see the whole program and libc++ code cannot link against libstdc++ code.
set(QUILLFEN_SANITIZE "" CACHE STRING "sanitizers for every target (address;undefined, thread)")
option(QUILLFEN_FUZZ "build the libFuzzer targets in tests/fuzz (clang only)" OFF)
option(QUILLFEN_LIBCXX "build against libc++ (clang only)" OFF)

if(QUILLFEN_SANITIZE)
  list(JOIN QUILLFEN_SANITIZE "," quillfen_sanitizers)
  # A sanitizer finding fails the test that caused it instead of scrolling past.
  add_compile_options(-fsanitize=${quillfen_sanitizers} -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${quillfen_sanitizers})
endif()

if(QUILLFEN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QUILLFEN_FUZZ needs clang (libFuzzer); this is ${CMAKE_CXX_COMPILER_ID}")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(QUILLFEN_LIBCXX)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QUILLFEN_LIBCXX needs clang; this is ${CMAKE_CXX_COMPILER_ID}")
  endif()
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-stdlib=libc++>)
  add_link_options(-stdlib=libc++)
endif()
