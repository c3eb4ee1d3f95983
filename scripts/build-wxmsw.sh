#!/usr/bin/env bash
# Builds wxWidgets for Windows (wxMSW, static, 64-bit, mingw-w64) from Debian's
# own source package, with only the parts the Windows program uses, and keeps
# the result under /var/cache/vantrel-wxmsw-<package version>. A later run
# with the same package version and options finds it there and builds nothing.
#   bash scripts/build-wxmsw.sh        prints the installed prefix on stdout
# Progress goes to standard error; the build log is kept in the cache folder.
set -euo pipefail

PACKAGE=wxwidgets3.2
HOST=x86_64-w64-mingw32
JOBS="${JOBS:-$(nproc)}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
say() { echo "build-wxmsw: $*" >&2; }

# Everything but the core and base libraries is left out; the image and XML
# libraries Debian strips from its source (zlib, png, jpeg, tiff, expat) are
# not needed by standard controls.
OPTIONS=(
  --host="$HOST" --build=x86_64-pc-linux-gnu --with-msw --disable-shared
  --disable-dependency-tracking --disable-precomp-headers --disable-sys-libs
  --without-libpng --without-libjpeg --without-libtiff --without-expat --without-zlib
  --without-regex --without-liblzma --without-libcurl --without-opengl --without-nanosvg
  --without-libmspack
  --disable-webview --disable-mediactrl --disable-xrc --disable-html --disable-htmlhelp
  --disable-aui --disable-propgrid --disable-ribbon --disable-richtext --disable-stc
  --disable-svg --disable-sockets --disable-ipc --disable-protocols --disable-url
  --disable-fs_inet --disable-webrequest --disable-secretstore --disable-privatefonts
)

# Debian's main archive as a source, in a file of our own.
add_source_entry() {
  local codename file=/etc/apt/sources.list.d/vantrel-deb-src.sources
  codename="$(. /etc/os-release && echo "${VERSION_CODENAME:?}")"
  local entry="Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $codename
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg"
  if [ ! -f "$file" ] || [ "$(cat "$file")" != "$entry" ]; then
    say "adding $file"
    echo "$entry" | $SUDO tee "$file" >/dev/null
    $SUDO apt-get update >&2
  elif ! apt-cache showsrc "$PACKAGE" >/dev/null 2>&1; then
    $SUDO apt-get update >&2
  fi
}

source_version() {
  apt-cache showsrc "$PACKAGE" | awk '/^Version:/ { print $2 }' | sort -V | tail -n 1
}

add_source_entry
VERSION="$(source_version)"
[ -n "$VERSION" ] || { say "no source package $PACKAGE"; exit 1; }
PREFIX="/var/cache/vantrel-wxmsw-$VERSION"
STAMP_TEXT="$PACKAGE $VERSION; $("$HOST-g++-posix" -dumpfullversion); ${OPTIONS[*]}"

if [ -f "$PREFIX/build-options" ] && [ "$(cat "$PREFIX/build-options")" = "$STAMP_TEXT" ]; then
  say "using $PREFIX"
  echo "$PREFIX"
  exit 0
fi

WORK="$(mktemp -d /var/tmp/vantrel-wxmsw.XXXXXX)"
LOG="$WORK/build.log"
trap 'rm -rf "$WORK"' EXIT
trap 'tail -n 40 "$LOG" >&2; say "failed (the lines above are the end of its log)"' ERR
started=$SECONDS
say "building $PACKAGE $VERSION for $HOST in $WORK (about 8 minutes on 2 cores)"
cd "$WORK"
apt-get source --download-only "$PACKAGE=$VERSION" >>"$LOG" 2>&1
dpkg-source -x ./*.dsc src >>"$LOG" 2>&1
mkdir build
(cd build && ../src/configure --prefix="$PREFIX" CXX="$HOST-g++-posix" CC="$HOST-gcc-posix" "${OPTIONS[@]}") >>"$LOG" 2>&1
make -C build -j "$JOBS" >>"$LOG" 2>&1
make -C build install DESTDIR="$WORK/stage" >>"$LOG" 2>&1
trap - ERR

# The finished tree moves into place in one step, with its stamp last.
cp "$LOG" "$WORK/stage$PREFIX/build.log"
$SUDO rm -rf "$PREFIX"
$SUDO mv "$WORK/stage$PREFIX" "$PREFIX"
echo "$STAMP_TEXT" | $SUDO tee "$PREFIX/build-options" >/dev/null
say "built $PREFIX in $((SECONDS - started)) s"
echo "$PREFIX"
