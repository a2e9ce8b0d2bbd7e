#!/usr/bin/env bash
# Builds the Debian package of a built relay:
#   deploy/make_deb.sh BINARY ARCH OUTDIR [VERSION]
# BINARY is the relay executable of a build for the Debian architecture ARCH
# (amd64, armhf, i386, arm64); the package goes to
# OUTDIR/hls-relay_VERSION_ARCH.deb and its path is printed. The version
# defaults to the project's (CMakeLists.txt).
#
# The package holds the stripped executable (/usr/bin/hls-relay), the systemd
# unit of this folder pointed at it (/lib/systemd/system/hls-relay.service,
# not enabled) and the README (/usr/share/doc/hls-relay/). Its dependencies
# are the packages of the shared libraries the executable links, as
# dpkg-shlibdeps finds them among the ARCH libraries installed here.
set -euo pipefail

[ $# -ge 3 ] || { echo "usage: $0 BINARY ARCH OUTDIR [VERSION]" >&2; exit 2; }
binary=$1 arch=$2 outdir=$3
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
version=${4:-$(sed -n 's/^project(hls_relay VERSION \([0-9.]*\).*/\1/p' "$top/CMakeLists.txt")}
[ -n "$version" ] || { echo "no version in $top/CMakeLists.txt" >&2; exit 1; }
[ -x "$binary" ] || { echo "not an executable: $binary" >&2; exit 1; }

case "$arch" in
  amd64) triplet=x86_64-linux-gnu ;;
  i386) triplet=i686-linux-gnu ;;
  armhf) triplet=arm-linux-gnueabihf ;;
  arm64) triplet=aarch64-linux-gnu ;;
  *) echo "unknown architecture: $arch" >&2; exit 1 ;;
esac
# The build machine's own tools for its own architecture, the cross tools
# otherwise.
tool() {
  if [ "$arch" = "$(dpkg --print-architecture)" ]; then echo "$1"; else echo "$triplet-$1"; fi
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# dpkg-shlibdeps wants a source tree: debian/control, and the files of the
# package where they are staged for it (debian/<package>/).
root=$work/debian/hls-relay
mkdir -p "$root/DEBIAN" "$root/usr/bin" "$root/lib/systemd/system" "$root/usr/share/doc/hls-relay"
printf 'Source: hls-relay\n\nPackage: hls-relay\nArchitecture: any\n' >"$work/debian/control"

install -m 755 "$binary" "$root/usr/bin/hls-relay"
"$(tool strip)" --strip-unneeded "$root/usr/bin/hls-relay"
sed 's#/usr/local/bin/hls-relay#/usr/bin/hls-relay#g' "$here/hls-relay.service" >"$root/lib/systemd/system/hls-relay.service"
chmod 644 "$root/lib/systemd/system/hls-relay.service"
install -m 644 "$top/README.md" "$root/usr/share/doc/hls-relay/README.md"

depends=$(cd "$work" && DEB_HOST_ARCH=$arch DEB_HOST_GNU_TYPE=$triplet OBJDUMP="$(tool objdump)" \
  dpkg-shlibdeps -O debian/hls-relay/usr/bin/hls-relay | sed -n 's/^shlibs:Depends=//p')
[ -n "$depends" ] || { echo "dpkg-shlibdeps found no dependencies" >&2; exit 1; }
size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)

cat >"$root/DEBIAN/control" <<EOF
Package: hls-relay
Version: $version
Architecture: $arch
Maintainer: hls-relay developers <hls-relay@localhost>
Installed-Size: $size
Depends: $depends
Section: net
Priority: optional
Description: HTTP/HTTPS relay for HLS streams
 Relays HLS playlists, segments, keys and subtitles between players and
 origins over HTTP/1.1 and HTTP/2, rewriting playlist URIs to pass through
 the relay. The systemd unit hls-relay.service is installed but not enabled;
 flags go in /etc/default/hls-relay (HLS_RELAY_ARGS).
EOF

mkdir -p "$outdir"
deb="$outdir/hls-relay_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "$deb"
