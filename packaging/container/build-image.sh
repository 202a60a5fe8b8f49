#!/usr/bin/env bash
# Builds the Corvane container image from the project's own Debian package:
#
#   packaging/container/build-image.sh [corvane_VERSION_ARCH.deb]
#
# 1. the package: the one given, else packaging/build-debs.sh builds it;
# 2. the base: a Debian 12 (bookworm) root made with debootstrap, with the
#    packages that corvane depends on, as a tar kept in the cache folder
#    (one per list of packages; a later build reuses it);
# 3. buildah bud --isolation chroot with packaging/container/Containerfile.
#
# Needs root, buildah and debootstrap (Debian packages). Prints the image's
# name as its last line. Environment:
#   CORVANE_IMAGE          the image's name (default localhost/corvane:VERSION)
#   CORVANE_IMAGE_CACHE    the cache folder (default /var/cache/corvane-image)
#   CORVANE_DEBIAN_MIRROR  where debootstrap fetches (default http://deb.debian.org/debian)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
cache="${CORVANE_IMAGE_CACHE:-/var/cache/corvane-image}"
mirror="${CORVANE_DEBIAN_MIRROR:-http://deb.debian.org/debian}"
log() { echo "==> $*" >&2; }

for tool in buildah debootstrap dpkg-deb; do
    if ! command -v "$tool" >/dev/null; then
        echo "build-image: $tool is not installed (apt-get install buildah debootstrap)" >&2
        exit 1
    fi
done
if [ "$(id -u)" -ne 0 ]; then
    echo "build-image: debootstrap and buildah --isolation chroot need root" >&2
    exit 1
fi

deb="${1:-}"
if [ -z "$deb" ]; then
    deb="$("$root/packaging/build-debs.sh" | grep '/corvane_[^/]*\.deb$')"
fi
version="$(dpkg-deb -f "$deb" Version)"
image="${CORVANE_IMAGE:-localhost/corvane:$version}"

# The base root: what corvane depends on, names without versions.
depends="$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed -E 's/\(.*\)//; s/\|.*//; s/[[:space:]]//g' |
    grep . | sort -u | paste -sd, -)"
key="$(printf 'bookworm minbase %s %s' "$mirror" "$depends" | sha256sum | cut -c1-16)"
mkdir -p "$cache"
base="$cache/bookworm-$key.tar"
if [ -f "$base" ]; then
    log "base root: $base (cached)"
else
    log "base root: debootstrap bookworm with $depends"
    started=$SECONDS
    work="$(mktemp -d "$cache/debootstrap.XXXXXX")"
    trap 'rm -rf "$work"' EXIT
    debootstrap --variant=minbase --include="$depends" bookworm "$work/root" "$mirror" >"$work/log" 2>&1 || {
        tail -20 "$work/log" >&2
        echo "build-image: debootstrap failed (log above)" >&2
        exit 1
    }
    # What an image does not need: downloaded packages and package lists.
    rm -rf "$work/root/var/cache/apt/archives/"*.deb "$work/root/var/lib/apt/lists/"*
    tar --numeric-owner -C "$work/root" -cf "$work/base.tar" .
    mv "$work/base.tar" "$base"
    rm -rf "$work"
    trap - EXIT
    log "base root made in $((SECONDS - started)) s"
fi

context="$(mktemp -d "$cache/context.XXXXXX")"
trap 'rm -rf "$context"' EXIT
cp "$here/Containerfile" "$here/corvane.conf" "$here/corvane-container" "$context/"
mkdir "$context/debs"
cp "$deb" "$context/debs/"
ln "$base" "$context/rootfs.tar" 2>/dev/null || cp "$base" "$context/rootfs.tar"
# This machine's container runtime may not set resource limits.
printf '[containers]\ndefault_ulimits = []\n' >"$context/containers.conf"
export CONTAINERS_CONF="$context/containers.conf"

log "buildah bud $image"
started=$SECONDS
buildah bud --isolation chroot --layers=false -t "$image" -f "$context/Containerfile" "$context" >&2
log "image built in $((SECONDS - started)) s"
echo "$image"
