#!/bin/sh
# Builds the DFA matcher for both targets: the dfa module of Debian's gnulib package, which
# answers "does this text match" in time linear in the text, beside the regex engine that
# finds where the match is (the C library's on Linux, gnulib's regex module on win64). The C
# library has no DFA, so the native build needs it as much as the Windows one.
# usage: build-dfa.sh <deps-cache-dir> <c-compiler> [<regex-include-dir>]
#   <regex-include-dir> holds the regex.h the engine of this target comes with (win64: the one
#   scripts/build-win64-regex.sh installs); without it the C library's <regex.h> is used.
# The result is cached in <deps-cache-dir>/dfa (include/dfa.h localeinfo.h idx.h dfa_config.h,
# lib/libvlkdfa.a).
#
# Files taken from /usr/share/gnulib/lib, as the module and its dependencies need them:
#   dfa.c dfa.h localeinfo.c localeinfo.h       the matcher and the locale facts it uses
#   xalloc.h xmalloc.c ialloc.h ialloc.c        checked allocation (xalloc_die is the
#   minmax.h stdckdint.h intprops-internal.h    agent's, in vlkcommon/regex_dfa.c)
#   idx.h flexmember.h verify.h gettext.h       types and macros (no translations)
#   reallocarray.c                              (MinGW only: its C runtime lacks it)
# Written here: config.h, the few settings the files ask for.
# Changed here: build_state, where the matcher makes a new state as it meets the text, first
# calls vlk_dfa_building (vlkcommon/regex_dfa.c), which may end a match that makes states for
# too long (a pattern whose states multiply, such as (a|b)*a(a|b){20}); the DFA is consistent
# there, as the state is not begun.
set -eu
deps=$1
cc=$2
regex_include=${3:-}
gl=/usr/share/gnulib/lib
prefix=$deps/dfa
[ -f "$prefix/lib/libvlkdfa.a" ] && exit 0
[ -f "$gl/dfa.c" ] || { echo "gnulib is not installed ($gl/dfa.c missing)" >&2; exit 1; }

work=$deps/dfa-src
rm -rf "$work"
mkdir -p "$work" "$prefix/include" "$prefix/lib"
for f in dfa.h localeinfo.c localeinfo.h xalloc.h xmalloc.c ialloc.h ialloc.c minmax.h \
         intprops-internal.h idx.h flexmember.h verify.h gettext.h; do
  cp "$gl/$f" "$work/$f"
done
cp "$gl/stdckdint.in.h" "$work/stdckdint.h"
sed -e '/^build_state (state_num s, struct dfa \*d, unsigned char uc)$/{n;s/^{$/{\n  vlk_dfa_building ();/}' \
    "$gl/dfa.c" > "$work/dfa.c"
grep -q 'vlk_dfa_building ();' "$work/dfa.c" || { echo "dfa.c: build_state not found" >&2; exit 1; }

cat > "$work/config.h" <<'CONF'
/* Settings for gnulib's dfa module, native and on MinGW-w64. */
#define _GL_CONFIG_H_INCLUDED 1
#define _GNU_SOURCE 1
#include <assert.h>
#include <stdbool.h>
/* Inline functions of the headers are local to each file that uses them. */
#define _GL_INLINE_HEADER_BEGIN
#define _GL_INLINE_HEADER_END
#define _GL_INLINE static inline
#define _GL_EXTERN_INLINE static inline
#define _GL_ATTRIBUTE_MAYBE_UNUSED __attribute__ ((__unused__))
#define _GL_ATTRIBUTE_NONNULL(args) __attribute__ ((__nonnull__ args))
#define _GL_ATTRIBUTE_NODISCARD __attribute__ ((__warn_unused_result__))
#define _GL_ATTRIBUTE_PURE __attribute__ ((__pure__))
#define _GL_ATTRIBUTE_CONST __attribute__ ((__const__))
#define _GL_ATTRIBUTE_MALLOC __attribute__ ((__malloc__))
#define _GL_ATTRIBUTE_DEALLOC(f, i)
#define _GL_ATTRIBUTE_DEALLOC_FREE
#define _GL_ATTRIBUTE_ALLOC_SIZE(args) __attribute__ ((__alloc_size__ args))
#define _GL_ATTRIBUTE_RETURNS_NONNULL __attribute__ ((__returns_nonnull__))
#define _GL_ATTRIBUTE_COLD __attribute__ ((__cold__))
#define _GL_ATTRIBUTE_FALLTHROUGH __attribute__ ((__fallthrough__))
#define _GL_LIKELY(cond) __builtin_expect ((cond), 1)
#define _GL_UNLIKELY(cond) __builtin_expect ((cond), 0)
#define _GL_HAS_BUILTIN_ADD_OVERFLOW 1
#define _GL_HAS_BUILTIN_MUL_OVERFLOW 1
#define _GL_HAS_BUILTIN_OVERFLOW_P 1
#define FLEXIBLE_ARRAY_MEMBER /**/
#define GNULIB_XALLOC 1
#define GNULIB_XALLOC_DIE 1
/* Called as the matcher begins a new state (see the edit of dfa.c above). */
void vlk_dfa_building (void);
#ifdef __MINGW32__
/* The Windows C runtime has no reallocarray; gnulib's reallocarray.c gives it. */
# include <stddef.h>
void *reallocarray (void *ptr, size_t nmemb, size_t size);
#endif
CONF

cd "$work"
# C2x: localeinfo.c writes static_assert with one argument.
flags="-std=gnu2x -O2 -DHAVE_CONFIG_H -I. -w"
[ -n "$regex_include" ] && flags="$flags -I$regex_include"
objs=
srcs="dfa.c localeinfo.c xmalloc.c ialloc.c"
case $("$cc" -dumpmachine) in
  *mingw*) cp "$gl/reallocarray.c" reallocarray.c; srcs="$srcs reallocarray.c" ;;
esac
for src in $srcs; do
  obj=${src%.c}.o
  # shellcheck disable=SC2086
  "$cc" $flags -c "$src" -o "$obj"
  objs="$objs $obj"
done
rm -f "$prefix/lib/libvlkdfa.a"
# shellcheck disable=SC2086
ar rcs "$prefix/lib/libvlkdfa.a" $objs
for f in dfa.h localeinfo.h idx.h; do
  cp "$f" "$prefix/include/$f"
done
# What dfa.h expects from config.h, for its callers (vlkcommon/regex_dfa.c).
cat > "$prefix/include/dfa_config.h" <<'CALLER'
/* The macros dfa.h needs, for its callers; installed by scripts/build-dfa.sh. */
#ifndef VLK_DFA_CONFIG_H
#define VLK_DFA_CONFIG_H
#ifndef FLEXIBLE_ARRAY_MEMBER
# define FLEXIBLE_ARRAY_MEMBER /**/
#endif
#ifndef _GL_ATTRIBUTE_PURE
# define _GL_ATTRIBUTE_PURE __attribute__ ((__pure__))
#endif
#endif
CALLER
cd /
rm -rf "$work"
echo "DFA matcher installed in $prefix"
