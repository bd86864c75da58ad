#!/usr/bin/env bash
# Builds the Debian source package of kelmor-poll from the tracked files of
# this checkout, then its binary packages for 32-bit (armhf) and 64-bit
# (arm64) Raspberry Pi OS with dpkg-buildpackage, cross-compiled with
# Debian's cross compilers (profile nocheck: the tests cannot run here).
# Writes to dist/ (KELMOR_DIST_DIR if set):
#   kelmor-poll_<upstream>.orig.tar.gz, kelmor-poll_<version>.dsc,
#   kelmor-poll_<version>.debian.tar.xz    the source package
#   kelmor-poll_<version>_armhf.deb, kelmor-poll_<version>_arm64.deb
#   kelmor-poll-dbgsym_<version>_<arch>.deb  their debugging symbols
# <version> is debian/changelog's newest, e.g. 1.0.0-1; KELMOR_DEB_VERSION
# builds the same sources as another Debian revision of that upstream
# version instead (the install tests' older release). The build folder is
# KELMOR_DEB_BUILD_DIR, else build-deb; it is made afresh.
set -euo pipefail
cd "$(dirname "$0")/.."

[ -n "${KELMOR_SKIP_DEPS:-}" ] || tools/install-deps.sh

dist=${KELMOR_DIST_DIR:-$PWD/dist}
work=${KELMOR_DEB_BUILD_DIR:-$PWD/build-deb}
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
version=$(dpkg-parsechangelog -SVersion)
upstream=${version%-*}
new_version=${KELMOR_DEB_VERSION:-$version}
[ "${new_version%-*}" = "$upstream" ] ||
  { echo "package.sh: $new_version is not a Debian revision of $upstream" >&2; exit 2; }
# The newest entry's time: the orig tarball's file times, and through
# dpkg-buildpackage every time stamp in the packages.
export SOURCE_DATE_EPOCH
SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -STimestamp)
epoch=$SOURCE_DATE_EPOCH
# Folders made while unpacking the trees take their modes from the umask;
# dpkg-buildpackage sets this one itself, dpkg-source does not.
umask 022
tree=kelmor-poll-$upstream

# tracked_tar PATHSPEC...: the tracked files as they are now, in an archive
# whose bytes depend on nothing but their contents and executable bits.
tracked_tar() {
  git ls-files -z -- "$@" |
    tar --create --null --files-from=- --sort=name --mtime="@$epoch" \
      --owner=0 --group=0 --numeric-owner --mode=u=rwX,go=rX \
      --transform="s,^,$tree/," --format=gnu
}

rm -rf "$work"
mkdir -p "$work" "$dist"
tracked_tar . ':!:debian' | gzip -9n >"$work/kelmor-poll_$upstream.orig.tar.gz"
tar -C "$work" -xzf "$work/kelmor-poll_$upstream.orig.tar.gz"
tracked_tar debian | tar -C "$work" -xf -
if [ "$new_version" != "$version" ]; then
  sed -i "1s/(\([^)]*\))/($new_version)/" "$work/$tree/debian/changelog"
fi
(cd "$work" && dpkg-source --build "$tree")

for arch in armhf arm64; do
  # Each from the source package, unpacked anew: no build leaves a trace in
  # the other.
  (cd "$work" && dpkg-source --extract "kelmor-poll_$new_version.dsc" "$arch")
  (cd "$work/$arch" &&
    DEB_BUILD_OPTIONS="nocheck parallel=$jobs" dpkg-buildpackage --host-arch="$arch" \
      --build-profiles=nocheck --build=any --no-sign)
done

cp "$work"/kelmor-poll_"$upstream".orig.tar.gz "$work"/kelmor-poll_"$new_version".{dsc,debian.tar.xz} \
  "$work"/kelmor-poll*_"$new_version"_*.deb "$dist/"
ls -l "$dist"/kelmor-poll*_"$new_version"*
