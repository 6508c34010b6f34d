# POSIX regular expressions: the C library's own regcomp/regexec on Linux; for win64 the same
# engine from Debian's gnulib package, built with the cross toolchain. GoogleTest from Debian
# on Linux and built from Debian's sources for win64.
add_library(vlk_regex INTERFACE)
if(WIN32)
  set(VLK_DEPS_DIR ${CMAKE_BINARY_DIR}/deps CACHE PATH "Cache of the Windows dependency builds")
  set(regex_prefix ${VLK_DEPS_DIR}/regex)
  if(NOT EXISTS ${regex_prefix}/lib/libvlkregex.a)
    message(STATUS "Building the POSIX regex engine for win64 into ${regex_prefix}")
    execute_process(
      COMMAND ${PROJECT_SOURCE_DIR}/scripts/build-win64-regex.sh ${VLK_DEPS_DIR} ${CMAKE_C_COMPILER}
      RESULT_VARIABLE regex_rc)
    if(NOT regex_rc EQUAL 0)
      message(FATAL_ERROR "scripts/build-win64-regex.sh failed (${regex_rc})")
    endif()
  endif()
  target_include_directories(vlk_regex INTERFACE ${regex_prefix}/include)
  target_link_libraries(vlk_regex INTERFACE ${regex_prefix}/lib/libvlkregex.a)
endif()

# The DFA matcher that answers "does it match" beside the regex engine: gnulib's dfa module
# for both targets (the C library has none), built with this build's C compiler against the
# engine's own regex.h.
set(VLK_DEPS_DIR ${CMAKE_BINARY_DIR}/deps CACHE PATH "Cache of the dependency builds")
set(dfa_prefix ${VLK_DEPS_DIR}/dfa)
if(NOT EXISTS ${dfa_prefix}/lib/libvlkdfa.a)
  message(STATUS "Building the DFA matcher into ${dfa_prefix}")
  if(WIN32)
    set(dfa_regex_include ${regex_prefix}/include)
  else()
    set(dfa_regex_include "")
  endif()
  execute_process(
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/build-dfa.sh ${VLK_DEPS_DIR} ${CMAKE_C_COMPILER} ${dfa_regex_include}
    RESULT_VARIABLE dfa_rc)
  if(NOT dfa_rc EQUAL 0)
    message(FATAL_ERROR "scripts/build-dfa.sh failed (${dfa_rc})")
  endif()
endif()
add_library(vlk_dfa INTERFACE)
target_include_directories(vlk_dfa INTERFACE ${dfa_prefix}/include)
target_link_libraries(vlk_dfa INTERFACE ${dfa_prefix}/lib/libvlkdfa.a)

if(VLK_BUILD_TESTS)
  if(WIN32)
    # Debian's googletest sources, compiled with the cross toolchain.
    set(VLK_GOOGLETEST_SRC /usr/src/googletest CACHE PATH "GoogleTest sources")
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
    add_subdirectory(${VLK_GOOGLETEST_SRC} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  else()
    find_package(GTest REQUIRED)
  endif()
endif()
