# Hardening of every binary we build.
#
# Linux: the distribution's hardening flags, as Debian's own packages get them
# (dpkg-buildflags with DEB_BUILD_MAINT_OPTIONS=hardening=+all): fortified C library calls,
# the strong stack protector, stack-clash protection, control-flow protection (x86 CET), PIE,
# RELRO and immediate binding. A dpkg that does not give one of them yet (bookworm's gives no
# stack-clash or control-flow flag) or a machine without dpkg gets the same flag here, where
# the compiler takes it. _FORTIFY_SOURCE needs optimisation and replaces the C library calls
# that the sanitizers intercept with checked variants they do not see, so the Debug, sanitizer
# and fuzz builds go without it; they keep the rest.
#
# Windows: the strong stack protector (MinGW links its runtime from libssp, statically here),
# and ASLR with high-entropy addresses and DEP, which the linker sets by default and which
# are named here so that no toolchain change drops them.
option(VLK_HARDEN "Build with the distribution's hardening flags" ON)
if(NOT VLK_HARDEN)
  return()
endif()

if(WIN32)
  add_compile_options(-fstack-protector-strong)
  add_link_options(-fstack-protector-strong -Wl,--dynamicbase -Wl,--high-entropy-va -Wl,--nxcompat)
  return()
endif()

include(CheckCCompilerFlag)
include(CheckCXXCompilerFlag)

set(vlk_hardening_flags "")
find_program(VLK_DPKG_BUILDFLAGS dpkg-buildflags)
if(VLK_DPKG_BUILDFLAGS)
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
              ${VLK_DPKG_BUILDFLAGS} --get ${kind}
      OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    separate_arguments(flags UNIX_COMMAND "${flags}")
    # Only the hardening: optimisation, debug information and warnings are the build type's
    # and ours.
    foreach(flag IN LISTS flags)
      if(flag MATCHES "^(-D_FORTIFY_SOURCE=|-fstack-protector|-fstack-clash-protection$|-fcf-protection|-fPIE$|-pie$|-Wl,-z,)")
        list(APPEND vlk_hardening_flags "${flag}")
      endif()
    endforeach()
  endforeach()
endif()

# The same set where dpkg gives less (or nothing).
foreach(pair "-D_FORTIFY_SOURCE=;-D_FORTIFY_SOURCE=2" "-fstack-protector;-fstack-protector-strong"
             "-fstack-clash-protection;-fstack-clash-protection" "-fcf-protection;-fcf-protection"
             "-Wl,-z,relro;-Wl,-z,relro" "-Wl,-z,now;-Wl,-z,now")
  list(GET pair 0 prefix)
  list(GET pair 1 flag)
  set(present FALSE)
  foreach(have IN LISTS vlk_hardening_flags)
    string(FIND "${have}" "${prefix}" at)
    if(at EQUAL 0)
      set(present TRUE)
    endif()
  endforeach()
  if(NOT present)
    list(APPEND vlk_hardening_flags "${flag}")
  endif()
endforeach()
list(REMOVE_DUPLICATES vlk_hardening_flags)

set(vlk_fortify ON)
if(NOT VLK_SANITIZE STREQUAL "" OR VLK_FUZZ OR CMAKE_BUILD_TYPE STREQUAL "Debug" OR CMAKE_BUILD_TYPE STREQUAL "")
  set(vlk_fortify OFF)
endif()

set(vlk_applied "")
foreach(flag IN LISTS vlk_hardening_flags)
  if(flag MATCHES "^-D_FORTIFY_SOURCE=")
    if(vlk_fortify)
      # A compiler that defines its own level would warn at a second definition.
      add_compile_options(-U_FORTIFY_SOURCE ${flag})
      list(APPEND vlk_applied ${flag})
    endif()
  elseif(flag MATCHES "^-Wl,")
    add_link_options(${flag})
    list(APPEND vlk_applied ${flag})
  elseif(flag STREQUAL "-pie")
    add_link_options(-pie)
    list(APPEND vlk_applied ${flag})
  else()
    string(MAKE_C_IDENTIFIER "VLK_HAVE${flag}" var)
    check_c_compiler_flag(${flag} ${var}_C)
    check_cxx_compiler_flag(${flag} ${var}_CXX)
    if(${var}_C AND ${var}_CXX)
      add_compile_options(${flag})
      list(APPEND vlk_applied ${flag})
    endif()
  endif()
endforeach()
message(STATUS "Hardening: ${vlk_applied}")
