# The clang build uses libc++ because libstdc++ 12's <expected> is hidden from clang 16:
# it wants __cpp_concepts >= 202002L, and clang 16 still reports 201907L. Debian's Boost.URL
# and GoogleTest libraries are built for libstdc++, so under libc++ both come from source
# here, under the targets the rest of the build already names (Boost::url, GTest::*).
add_library(quillfen_boost_url STATIC "${CMAKE_CURRENT_LIST_DIR}/boost_url.cc")
target_link_libraries(quillfen_boost_url PUBLIC Boost::headers)
target_compile_definitions(quillfen_boost_url PUBLIC BOOST_URL_NO_LIB)
add_library(Boost::url ALIAS quillfen_boost_url)

set(QUILLFEN_GTEST_SOURCE "/usr/src/googletest" CACHE PATH "GoogleTest sources (libgtest-dev)")
if(NOT EXISTS "${QUILLFEN_GTEST_SOURCE}/CMakeLists.txt")
  message(FATAL_ERROR "no GoogleTest sources at ${QUILLFEN_GTEST_SOURCE}: install libgtest-dev")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
# Its own CMake files name the targets GTest::gtest, GTest::gmock and so on.
add_subdirectory("${QUILLFEN_GTEST_SOURCE}" "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL)
