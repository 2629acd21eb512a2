# Warnings live on an interface target so every package and test gets the same set.
add_library(quillfen_warnings INTERFACE)
target_compile_options(quillfen_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align -Woverloaded-virtual
    -Wno-missing-field-initializers)
# GCC 12 with optimisation reports -Wrestrict on plain std::string assignments and
# -Wmismatched-new-delete on Asio coroutine frames; both are false positives fixed in GCC 13.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(quillfen_warnings INTERFACE -Wno-restrict -Wno-mismatched-new-delete)
endif()
# clang checks the lock annotations (base/thread_annotations.h); GCC has no such analysis.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_compile_options(quillfen_warnings INTERFACE -Wthread-safety)
endif()
if(QUILLFEN_WERROR)
  target_compile_options(quillfen_warnings INTERFACE -Werror)
endif()

# quillfen_package(<dir> SOURCES ... DEPS ...): static library quillfen_<dir, / as _>,
# alias quillfen::<same>. Includes are rooted at src/.
function(quillfen_package dir)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;DEPS")
  string(REPLACE "/" "_" name "${dir}")
  add_library(quillfen_${name} STATIC ${arg_SOURCES})
  add_library(quillfen::${name} ALIAS quillfen_${name})
  target_include_directories(quillfen_${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_compile_features(quillfen_${name} PUBLIC cxx_std_23)
  target_link_libraries(quillfen_${name} PUBLIC ${arg_DEPS} PRIVATE quillfen_warnings)
endfunction()

# quillfen_test(<name> SOURCES ... DEPS ...): one GoogleTest binary, discovered by CTest.
# Tests that need files from the source tree find it through QUILLFEN_SOURCE_DIR.
function(quillfen_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;DEPS")
  add_executable(${name}_test ${arg_SOURCES})
  target_link_libraries(${name}_test PRIVATE ${arg_DEPS} GTest::gtest GTest::gmock GTest::gtest_main
                        quillfen_warnings)
  target_include_directories(${name}_test PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  target_compile_definitions(${name}_test PRIVATE
      QUILLFEN_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QUILLFEN_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# A package's sources are its .cc files. Platform files carry a suffix and are picked here:
# _freebsd on FreeBSD, _linux elsewhere, never both.
function(quillfen_package_dir dir)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "DEPS;EXCLUDE")
  file(GLOB srcs CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/src/${dir}/*.cc")
  if(CMAKE_SYSTEM_NAME STREQUAL "FreeBSD")
    list(FILTER srcs EXCLUDE REGEX "_linux\\.cc$")
  else()
    list(FILTER srcs EXCLUDE REGEX "_freebsd\\.cc$")
  endif()
  foreach(ex IN LISTS arg_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${ex}")
  endforeach()
  if(srcs)
    quillfen_package(${dir} SOURCES ${srcs} DEPS ${arg_DEPS})
  else()  # headers only (or not written yet)
    string(REPLACE "/" "_" name "${dir}")
    add_library(quillfen_${name} INTERFACE)
    add_library(quillfen::${name} ALIAS quillfen_${name})
    target_include_directories(quillfen_${name} INTERFACE "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(quillfen_${name} INTERFACE ${arg_DEPS})
  endif()
endfunction()

# One test binary per package from tests/<dir>/*_test.cc.
function(quillfen_test_dir dir)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "DEPS")
  file(GLOB srcs CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/tests/${dir}/*.cc")
  if(NOT srcs)
    return()
  endif()
  string(REPLACE "/" "_" name "${dir}")
  quillfen_test(${name} SOURCES ${srcs} DEPS ${arg_DEPS})
endfunction()
