#!/usr/bin/env bash
# Compiles every source that a Windows build would compile (all but the POSIX forms, the tests,
# the test kit and the benchmarks) with mingw-w64's g++, so that the Windows forms keep compiling
# while the program is built and tested on Linux. Each source is only checked (-fsyntax-only: the
# whole front end, templates instantiated, no code generated), a fifth less time than compiling
# it at -O0; the checks go through ccache (when present), so a source that has not changed since
# the last check costs nothing. Third-party headers come from their Debian packages where they
# are portable (header-only or plain C declarations). The sources that the build generates (the
# desktop's embedded pages and words) are not among them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cxx="${TAVREL_MINGW_CXX:-x86_64-w64-mingw32-g++-posix}"
if ! command -v "$cxx" >/dev/null; then
  echo "$cxx is missing. Run:" >&2
  echo "  sudo apt-get install -y g++-mingw-w64-x86-64-posix" >&2
  exit 1
fi
# The header links live at a fixed place inside the tree, so that the compiler cache sees the same
# command line in every run and every clone.
work="$root/build-windows"
inc="$work/include"
rm -rf "$inc" "$work/obj" "$work/err"
mkdir -p "$inc" "$work/err"
# Only the portable headers: glibc's own must not shadow the Windows runtime's.
for h in nlohmann fmt boost yaml-cpp openssl pcre2.h zstd.h zstd_errors.h toml++ pugixml.hpp \
         pugiconfig.hpp zlib.h zconf.h brotli zip.h zipconf.h; do
  [ -e "/usr/include/$h" ] && ln -s "/usr/include/$h" "$inc/$h"
done
# libxml2's headers live one folder down.
[ -e /usr/include/libxml2/libxml ] && ln -s /usr/include/libxml2/libxml "$inc/libxml"
# Debian's libxml2 is built with iconv and ICU, whose Linux headers must not come in: the types
# its encoding header names will do.
printf '#pragma once\ntypedef void *iconv_t;\n' > "$inc/iconv.h"
mkdir -p "$inc/unicode"
printf '#pragma once\ntypedef struct UConverter UConverter;\ntypedef unsigned short UChar;\n' > "$inc/unicode/ucnv.h"
# The build identity the build writes (cmake/build_identity.cmake), fixed here so that the
# compiler cache sees the same text in every run.
printf '#define TAVREL_BUILD_VERSION "0"\n#define TAVREL_BUILD_SOURCE_SHA "0"\n#define TAVREL_BUILD_HAS_PIPELINE 0\n#define TAVREL_BUILD_PIPELINE_IID 0ULL\n' \
  > "$inc/build_identity.inc"
# libcurl's headers are plain C declarations; Debian keeps them in the multiarch folder.
[ -e /usr/include/x86_64-linux-gnu/curl ] && ln -s /usr/include/x86_64-linux-gnu/curl "$inc/curl"
# OpenSSL's configuration headers live in the multiarch folder.
for h in /usr/include/x86_64-linux-gnu/openssl/*.h; do
  [ -e "$h" ] || continue
  mkdir -p "$inc/openssl-arch/openssl"
  ln -s "$h" "$inc/openssl-arch/openssl/$(basename "$h")"
done
launcher=()
if command -v ccache >/dev/null; then
  launcher=(env CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=40G ccache)
fi
cd "$root"
# The desktop program's GTK window is Linux's; its Windows form (WebView2, toasts) is not built.
mapfile -t sources < <(find cli/src devkit/src desktop/src -name '*.cpp' ! -name '*_posix.cpp' \
                         ! -name '*_gtk.cpp' ! -name '*_test.cpp' | sort)
jobs="${TAVREL_JOBS:-$(nproc)}"
export TAVREL_WINDOWS_WORK="$work"
failed=$(printf '%s\n' "${sources[@]}" | xargs -P "$jobs" -I{} sh -c \
  'name=$(echo "$1" | tr / _); shift
   "$@" -std=c++23 -fsyntax-only -Wall -Wextra -Wno-missing-field-initializers \
     -DPCRE2_CODE_UNIT_WIDTH=8 -DWIN32_LEAN_AND_MEAN -DNOMINMAX -I. \
     -isystem "$TAVREL_WINDOWS_WORK/include/openssl-arch" -isystem "$TAVREL_WINDOWS_WORK/include" \
     "$0" >/dev/null 2>"$TAVREL_WINDOWS_WORK/err/$name.err" \
     || echo "$0"' {} {} "${launcher[@]}" "$cxx")
if [ -n "$failed" ]; then
  for f in $failed; do
    echo "== $f" >&2
    head -n 20 "$work/err/$(echo "$f" | tr / _).err" >&2
  done
  echo "$(echo "$failed" | wc -l) of ${#sources[@]} Windows sources do not compile" >&2
  exit 1
fi
echo "${#sources[@]} Windows sources compile" >&2
