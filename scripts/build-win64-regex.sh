#!/bin/sh
# Builds the POSIX regular-expression engine for win64: the regex module of Debian's gnulib
# package (the code the GNU C library's own regcomp/regexec come from), compiled with the
# MinGW-w64 toolchain into a static library, so that both targets run one engine.
# usage: build-win64-regex.sh <deps-cache-dir> [<c-compiler>]
# The result is cached in <deps-cache-dir>/regex (include/regex.h, lib/libvlkregex.a).
#
# Files taken from /usr/share/gnulib/lib, as the module and its dependencies need them:
#   regex.h regex.c regex_internal.h regex_internal.c regcomp.c regexec.c   the engine
#   libc-config.h cdefs.h attribute.h        glibc-style macros outside the C library
#   intprops.h intprops-internal.h verify.h  integer overflow checks, static assertions
#   dynarray.h malloc/dynarray.h malloc/dynarray-skeleton.c malloc/dynarray_*.c
#                                            growing arrays (the .gl.h forms are made by
#                                            the same sed edits as the module's Makefile.am)
# Written here because MinGW lacks them or the module's configure would make them:
#   config.h     the few settings the files ask for
#   langinfo.h   nl_langinfo(CODESET) for the engine's UTF-8 test; the agent runs its
#                patterns in the C locale, as on Linux, so the answer is "ASCII"
# MinGW's own <wchar.h>/<wctype.h> give btowc, mbrtowc, wcrtomb, wctype and iswctype.
set -eu
deps=$1
cc=${2:-x86_64-w64-mingw32-gcc-posix}
ar=x86_64-w64-mingw32-ar
gl=/usr/share/gnulib/lib
prefix=$deps/regex
[ -f "$prefix/lib/libvlkregex.a" ] && exit 0
[ -f "$gl/regex.c" ] || { echo "gnulib is not installed ($gl/regex.c missing)" >&2; exit 1; }

work=$deps/regex-src
rm -rf "$work"
mkdir -p "$work/malloc" "$prefix/include" "$prefix/lib"
for f in regex.h regex.c regex_internal.h regex_internal.c regcomp.c regexec.c attribute.h \
         libc-config.h cdefs.h intprops.h intprops-internal.h verify.h dynarray.h; do
  cp "$gl/$f" "$work/$f"
done
for f in dynarray.h dynarray-skeleton.c dynarray_at_failure.c dynarray_emplace_enlarge.c \
         dynarray_finalize.c dynarray_resize.c dynarray_resize_clear.c; do
  cp "$gl/malloc/$f" "$work/malloc/$f"
done
sed -e '/libc_hidden_proto/d' "$gl/malloc/dynarray.h" > "$work/malloc/dynarray.gl.h"
sed -e 's|<malloc/dynarray\.h>|<malloc/dynarray.gl.h>|g' \
    -e 's|__attribute_maybe_unused__|_GL_ATTRIBUTE_MAYBE_UNUSED|g' \
    -e 's|__attribute_nonnull__|_GL_ATTRIBUTE_NONNULL|g' \
    -e 's|__attribute_warn_unused_result__|_GL_ATTRIBUTE_NODISCARD|g' \
    -e 's|__glibc_likely|_GL_LIKELY|g' \
    -e 's|__glibc_unlikely|_GL_UNLIKELY|g' \
    "$gl/malloc/dynarray-skeleton.c" > "$work/malloc/dynarray-skeleton.gl.h"

cat > "$work/config.h" <<'CONF'
/* Settings for gnulib's regex module on MinGW-w64. */
#define _GL_CONFIG_H_INCLUDED 1
#define _GNU_SOURCE 1
#ifndef __cplusplus
# include <stdbool.h>
#endif
#define HAVE_ALLOCA 1
#define HAVE_WCHAR_H 1
#define HAVE_WCRTOMB 1
#define HAVE_MBRTOWC 1
#define HAVE_WCSCOLL 1
#define HAVE_ISBLANK 1
#define HAVE_DECL_ISBLANK 1
#define HAVE_LANGINFO_CODESET 1
/* Each compiled pattern is used by one thread only (the agent keeps them per thread). */
#define GNULIB_REGEX_SINGLE_THREAD 1
#define _REGEX_INCLUDE_LIMITS_H 1
#define re_syntax_options rpl_re_syntax_options
#define re_set_syntax rpl_re_set_syntax
#define re_compile_pattern rpl_re_compile_pattern
#define re_compile_fastmap rpl_re_compile_fastmap
#define re_search rpl_re_search
#define re_search_2 rpl_re_search_2
#define re_match rpl_re_match
#define re_match_2 rpl_re_match_2
#define re_set_registers rpl_re_set_registers
#define re_comp rpl_re_comp
#define re_exec rpl_re_exec
#define regcomp rpl_regcomp
#define regexec rpl_regexec
#define regerror rpl_regerror
#define regfree rpl_regfree
#define _GL_ATTRIBUTE_MAYBE_UNUSED __attribute__ ((__unused__))
#define _GL_ATTRIBUTE_NONNULL(args) __attribute__ ((__nonnull__ args))
#define _GL_ATTRIBUTE_NODISCARD __attribute__ ((__warn_unused_result__))
#define _GL_ATTRIBUTE_PURE __attribute__ ((__pure__))
#define _GL_ATTRIBUTE_CONST __attribute__ ((__const__))
#define _GL_ATTRIBUTE_MALLOC __attribute__ ((__malloc__))
#define _GL_ATTRIBUTE_DEALLOC_FREE
#define _GL_ATTRIBUTE_RETURNS_NONNULL __attribute__ ((__returns_nonnull__))
#define _GL_ATTRIBUTE_COLD __attribute__ ((__cold__))
#define _GL_LIKELY(cond) __builtin_expect ((cond), 1)
#define _GL_UNLIKELY(cond) __builtin_expect ((cond), 0)
#define _GL_ATTRIBUTE_FALLTHROUGH __attribute__ ((__fallthrough__))
CONF

cat > "$work/langinfo.h" <<'LANG'
/* nl_langinfo for the regex engine on MinGW-w64, which has no <langinfo.h>. */
#ifndef VLK_LANGINFO_H
#define VLK_LANGINFO_H
typedef int nl_item;
#define CODESET 14
static inline char *nl_langinfo (nl_item item) { (void) item; return (char *) "ASCII"; }
#endif
LANG

cd "$work"
flags="-std=gnu11 -O2 -DHAVE_CONFIG_H -I. -w"
objs=
for src in regex.c malloc/dynarray_at_failure.c malloc/dynarray_emplace_enlarge.c \
           malloc/dynarray_finalize.c malloc/dynarray_resize.c malloc/dynarray_resize_clear.c; do
  obj=$(echo "$src" | tr / _).o
  # shellcheck disable=SC2086
  "$cc" $flags -c "$src" -o "$obj"
  objs="$objs $obj"
done
rm -f "$prefix/lib/libvlkregex.a"
# shellcheck disable=SC2086
"$ar" rcs "$prefix/lib/libvlkregex.a" $objs
# The installed header carries the renames, so that callers reach the rpl_ names.
{
  echo '/* POSIX regular expressions from gnulib, built for win64 by scripts/build-win64-regex.sh. */'
  echo '#ifndef VLK_GNULIB_REGEX_H'
  echo '#define VLK_GNULIB_REGEX_H'
  grep -E '^#define (_REGEX_|re|regcomp|regexec|regerror|regfree)' config.h
  # The agent uses the GNU search with a range of start positions (re_search) too.
  printf '#ifndef __USE_GNU\n# define __USE_GNU 1\n#endif\n'
  cat regex.h
  echo '#endif'
} > "$prefix/include/regex.h"
cd /
rm -rf "$work"
echo "POSIX regex for win64 installed in $prefix"
