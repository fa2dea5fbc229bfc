#!/usr/bin/env bash
# Cross-builds tavrik for Windows x86-64 with mingw-w64 and runs its test
# suite under wine. Runs as root and installs what it needs: the compiler and
# wine packages, a source entry for Debian's own packages, and static builds
# of nghttp2, libcurl (Schannel), GoogleTest and Boost.JSON/URL in a prefix
# outside the tree. Each library there carries a stamp naming the version and
# recipe it was built from; a later run reuses it and builds only tavrik.
#
# Usage: bash scripts/windows.sh [--deps-only] [--no-tests]
#
# Environment:
#   TAVRIK_WIN_PREFIX   the libraries' prefix (default /opt/tavrik-win)
#   TAVRIK_WIN_WORK     where sources are fetched and built
#                       (default /opt/tavrik-win-work)
#   TAVRIK_WIN_BUILD    tavrik's build directory (default build/windows)
#   TAVRIK_WIN_CMAKE    extra arguments for configuring tavrik
#                       (e.g. "-DTAVRIK_WIN32_ENGINE=ON")
#   TAVRIK_WIN_CTEST    extra arguments for ctest (e.g. "-L json_test")
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

prefix=${TAVRIK_WIN_PREFIX:-/opt/tavrik-win}
work=${TAVRIK_WIN_WORK:-/opt/tavrik-win-work}
build=${TAVRIK_WIN_BUILD:-build/windows}
[[ $build == /* ]] || build=$root/$build
toolchain=$root/cmake/mingw-w64.cmake
jobs=2  # the machine's cores; never more
host=x86_64-w64-mingw32
deps_only=0
run_tests=1
for arg in "$@"; do
  case $arg in
    --deps-only) deps_only=1 ;;
    --no-tests) run_tests=0 ;;
    *) echo "usage: $0 [--deps-only] [--no-tests]" >&2; exit 2 ;;
  esac
done

# Bump a recipe number when the way a library is built changes: its stamp no
# longer matches and the next run rebuilds it. (A newer Debian release of
# curl or nghttp2 is taken by bumping too, or by removing the prefix.)
recipe_nghttp2=1
recipe_curl=1
recipe_gtest=1
recipe_boost=1

timings=()
stage_start=0
stage() { echo "== $1 ($(date +%H:%M:%S))"; stage_name=$1; stage_start=$SECONDS; }
stage_done() { timings+=("$(printf '%-40s %4ds' "$stage_name" $((SECONDS - stage_start)))"); }
report_timings() {
  echo "== stage times"
  printf '  %s\n' "${timings[@]}"
}

export DEBIAN_FRONTEND=noninteractive
# Another apt run (an unattended upgrade, a parallel install) holds the lock
# for a while; wait for it rather than fail.
apt_get() { apt-get -o DPkg::Lock::Timeout=900 "$@"; }

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
pkg_version() { dpkg-query -W -f='${Version}' "$1"; }

# ---------------------------------------------------------------------------
# Packages
packages=(
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 libz-mingw-w64-dev
  wine wine64 cmake ninja-build dpkg-dev googletest
  libboost-json1.81-dev libboost-url1.81-dev libexpected-dev
)
apt_updated=0
apt_update() {
  if [[ $apt_updated -eq 0 ]]; then apt_get update -qq; apt_updated=1; fi
}

install_packages() {
  local missing=() p
  for p in "${packages[@]}"; do installed "$p" || missing+=("$p"); done
  [[ ${#missing[@]} -eq 0 ]] && return
  if [[ $(id -u) -ne 0 ]]; then
    echo "the Windows build needs root to install: ${missing[*]}" >&2
    exit 1
  fi
  echo "installing: ${missing[*]}"
  apt_update
  apt_get install -y -qq "${missing[@]}" >/dev/null
}

# Debian's source packages come from the same archives as its binary ones: the
# source entry copies the configured ones with their type changed.
ensure_deb_src() {
  if grep -rqsE '^(deb-src |Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    return
  fi
  echo "adding a deb-src entry for Debian's archives" >&2
  if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
    sed 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
      >/etc/apt/sources.list.d/tavrik-deb-src.sources
  else
    grep -hE '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' \
      >/etc/apt/sources.list.d/tavrik-deb-src.list
  fi
  apt_updated=0
  apt_update
}

# fetch_source PACKAGE: Debian's source of PACKAGE, patched, freshly unpacked
# under $work/PACKAGE; prints the tree's path.
fetch_source() {
  local pkg=$1 dir=$work/$1
  ensure_deb_src
  rm -rf "$dir"
  mkdir -p "$dir"
  (cd "$dir" && apt_get source -qq "$pkg" >/dev/null 2>&1) || {
    apt_update
    (cd "$dir" && apt_get source -qq "$pkg" >/dev/null)
  }
  find "$dir" -mindepth 1 -maxdepth 1 -type d -name "$pkg-*" | head -n 1
}

source_version() {  # the unpacked source's Debian version, from its changelog
  sed -n '1s/.*(\(.*\)).*/\1/p' "$1/debian/changelog"
}

stamp() { echo "$prefix/stamps/$1"; }
# up_to_date NAME RECIPE [VERSION]: the prefix holds NAME built by RECIPE (and
# from VERSION, when the version is known without fetching anything).
up_to_date() {
  local s
  s=$(stamp "$1")
  [[ -f $s ]] || return 1
  grep -qx "recipe $2" "$s" || return 1
  [[ -z ${3:-} ]] || grep -qx "version $3" "$s"
}
write_stamp() {
  mkdir -p "$prefix/stamps"
  printf 'version %s\nrecipe %s\n' "$3" "$2" >"$(stamp "$1")"
}

cross_cmake() {  # cross_cmake SRC BUILD ARGS...: configure, build, install
  local src=$1 bld=$2
  shift 2
  rm -rf "$bld"
  cmake -S "$src" -B "$bld" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DTAVRIK_WIN_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" "$@" >"$bld.configure.log" 2>&1 || {
      tail -n 40 "$bld.configure.log" >&2; return 1; }
  cmake --build "$bld" -j "$jobs" >"$bld.build.log" 2>&1 || {
    tail -n 40 "$bld.build.log" >&2; return 1; }
  cmake --install "$bld" >/dev/null
}

# ---------------------------------------------------------------------------
# Libraries
build_nghttp2() {
  if up_to_date nghttp2 $recipe_nghttp2; then echo "nghttp2: present"; return; fi
  local src ver
  src=$(fetch_source nghttp2)
  ver=$(source_version "$src")
  echo "nghttp2 $ver: building"
  # mingw declares clock_gettime only with winpthreads' headers, and the
  # library's own check would then fail to link it: its fallback is enough.
  cross_cmake "$src" "$work/nghttp2-build" \
    -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF \
    -DENABLE_DOC=OFF -DWITH_LIBXML2=OFF -DWITH_JEMALLOC=OFF \
    -DHAVE_CLOCK_GETTIME=0
  write_stamp nghttp2 $recipe_nghttp2 "$ver"
  rm -f "$(stamp curl)"  # linked with the nghttp2 it replaces
}

build_curl() {
  if up_to_date curl $recipe_curl; then echo "curl: present"; return; fi
  local src ver
  src=$(fetch_source curl)
  ver=$(source_version "$src")
  echo "curl $ver: building"
  # HTTP and HTTPS only, TLS by Schannel with the system's roots, HTTP/2 by
  # the static nghttp2 above, gzip by the static zlib; Windows threads for the
  # resolver.
  cross_cmake "$src" "$work/curl-build" \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
    -DENABLE_MANUAL=OFF -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON \
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_LIBSSH2=OFF \
    -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF -DUSE_LIBIDN2=OFF \
    -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=ON -DCURL_ZLIB=ON \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DENABLE_THREADED_RESOLVER=ON \
    -DCMAKE_C_FLAGS=-DNGHTTP2_STATICLIB
  write_stamp curl $recipe_curl "$ver"
}

build_gtest() {
  local ver
  ver=$(pkg_version googletest)
  if up_to_date gtest $recipe_gtest "$ver"; then echo "googletest: present"; return; fi
  echo "googletest $ver: building"
  mkdir -p "$work"
  cross_cmake /usr/src/googletest "$work/gtest-build" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
  write_stamp gtest $recipe_gtest "$ver"
}

# Header-only libraries come from Debian's packages as they are. They are
# linked into the prefix rather than put on the include path from
# /usr/include, which holds the Linux C library's headers.
link_headers() {
  mkdir -p "$prefix/include"
  ln -sfn /usr/include/boost "$prefix/include/boost"
  ln -sfn /usr/include/tl "$prefix/include/tl"
}

# Boost.JSON and Boost.URL are compiled from Debian's headers (each has a
# src.hpp holding its whole implementation) into static libraries.
build_boost() {
  local ver lib
  ver=$(pkg_version libboost-json1.81-dev)
  if up_to_date boost $recipe_boost "$ver"; then echo "boost: present"; return; fi
  echo "boost $ver: building json and url"
  mkdir -p "$prefix/lib" "$work/boost-build"
  for lib in json url; do
    echo "#include <boost/$lib/src.hpp>" >"$work/boost-build/$lib.cc"
    $host-g++-posix -std=c++20 -O2 -I"$prefix/include" \
      -c "$work/boost-build/$lib.cc" -o "$work/boost-build/$lib.o"
    rm -f "$prefix/lib/libboost_$lib.a"
    $host-gcc-ar-posix rcs "$prefix/lib/libboost_$lib.a" "$work/boost-build/$lib.o"
  done
  write_stamp boost $recipe_boost "$ver"
}

# ---------------------------------------------------------------------------
# Wine: a prefix of our own, and one wineserver kept for the whole test run
# (each program would otherwise start its own, ~3 s apiece).
export WINEPREFIX=${WINEPREFIX:-$prefix/wine}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEARCH=win64
# No desktop integration, no Mono or Gecko installers: tests need neither.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=;winemenubuilder.exe=d}
export DISPLAY=

wine_prefix() {
  if [[ -f $WINEPREFIX/system.reg ]]; then echo "wine prefix: present"; return; fi
  echo "wine prefix: creating $WINEPREFIX"
  mkdir -p "$(dirname "$WINEPREFIX")"
  timeout 300 wineboot -i >/dev/null 2>&1
  timeout 60 wineserver -w
}

wineserver_started=0
stop_wineserver() {
  if [[ $wineserver_started -eq 1 ]]; then
    wineserver -k 2>/dev/null || true
    timeout 30 wineserver -w 2>/dev/null || true
    wineserver_started=0
  fi
}

# ---------------------------------------------------------------------------
trap 'stop_wineserver' EXIT

stage "packages"
install_packages
stage_done

stage "libraries in $prefix"
mkdir -p "$prefix" "$work"
link_headers
build_boost
build_gtest
build_nghttp2
build_curl
stage_done

stage "wine prefix"
wine_prefix
stage_done

if [[ $deps_only -eq 1 ]]; then report_timings; exit 0; fi

stage "build $build"
# shellcheck disable=SC2086  # TAVRIK_WIN_CMAKE holds several arguments
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DTAVRIK_WIN_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIK_WERROR=ON \
  ${TAVRIK_WIN_CMAKE:-} >/dev/null
cmake --build "$build" -j "$jobs"
# Every program must run with no DLL beyond those that every Windows system
# has: a missing one makes it exit at once, silently.
system_dlls='kernel32|user32|advapi32|shell32|ws2_32|mswsock|crypt32|secur32|bcrypt|msvcrt|ntdll|iphlpapi|wldap32|normaliz|userenv|winmm|api-ms-win-[a-z0-9-]+'
while IFS= read -r exe; do
  if $host-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p' | grep -viqE "^($system_dlls)\.dll$"; then
    echo "$exe needs a DLL that Windows does not ship:" >&2
    $host-objdump -p "$exe" | grep 'DLL Name' >&2
    exit 1
  fi
done < <(find "$build" -name '*.exe')
stage_done

if [[ $run_tests -eq 1 ]]; then
  stage "tests under wine"
  # The persistent server, and wine's own services, are started here with
  # no standard streams: started by the first test instead, they would
  # inherit its output pipe and hold ctest until they end.
  # (It fails when this prefix's server is running already: that one serves.)
  wineserver -p </dev/null >/dev/null 2>&1 || true
  wineserver_started=1
  wine cmd /c exit </dev/null >/dev/null 2>&1
  # shellcheck disable=SC2086  # TAVRIK_WIN_CTEST holds several arguments
  ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300 ${TAVRIK_WIN_CTEST:-}
  stop_wineserver
  stage_done
fi
report_timings
