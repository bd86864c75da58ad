#!/usr/bin/env bash
# Runs piuparts on a kelmor-poll package of a foreign architecture (arm64 or
# armhf): installs it into a minimal Debian system with systemd, purges it
# and looks for what it left; then installs the older package from a local
# repository, upgrades it to the newer one and purges again. The system's
# programs run under qemu-user, in a user namespace with a binfmt_misc of its
# own (Linux 6.7 or later), so the host's binfmt_misc stays untouched.
#
# usage: tools/piuparts.sh ARCH NEWER_DEB OLDER_DEB
# The release is KELMOR_PIUPARTS_RELEASE (bookworm). Its base system is built
# once from Debian's mirror (mmdebstrap) and cached in
# ${XDG_CACHE_HOME:-~/.cache}/kelmor-poll/piuparts, a folder per version of
# this script. piuparts' log goes to standard output. Needs root.
set -euo pipefail
if [ $# -ne 3 ]; then
  sed -n 's/^# \(usage: .*\)/\1/p' "$0" >&2
  exit 2
fi
arch=$1
newer=$(realpath "$2")
older=$(realpath "$3")
release=${KELMOR_PIUPARTS_RELEASE:-bookworm}
mirror=http://deb.debian.org/debian
root_cache=${XDG_CACHE_HOME:-$HOME/.cache}/kelmor-poll/piuparts
cache=$root_cache/$(sha256sum "$0" | cut -c1-16)
base=$cache/$release-$arch.tar.gz

fail() { echo "piuparts.sh: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "needs root (the system's files belong to many users)"

work=$(mktemp -d "${TMPDIR:-/tmp}/kelmor-piuparts.XXXXXX")
trap 'rm -rf --one-file-system -- "$work"' EXIT

# in_namespace CMD...: CMD as root of a user namespace that maps every id to
# itself, with a private binfmt_misc where qemu-user runs ARM programs
# (tools/emulated-pi/system-image does the same).
in_namespace() {
  # shellcheck disable=SC2016 # the inner shell expands them
  unshare --user --mount --pid --fork -- bash -c '
    set -e
    while ! grep -q . /proc/self/uid_map; do sleep 0.01; done
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
    cat /usr/lib/binfmt.d/qemu-arm.conf /usr/lib/binfmt.d/qemu-aarch64.conf |
      while read -r format; do echo "$format" >/proc/sys/fs/binfmt_misc/register; done
    exec "$@"' in_namespace "$@" &
  local pid=$!
  until [ "$(readlink "/proc/$pid/ns/user")" != "$(readlink /proc/self/ns/user)" ]; do
    sleep 0.01
  done
  echo "0 0 4294967295" >"/proc/$pid/uid_map"
  echo "0 0 4294967295" >"/proc/$pid/gid_map"
  wait "$pid"
}

# The base system: minbase and systemd, as every Raspberry Pi OS has it (the
# package's sysusers.d line needs systemd-sysusers). A user namespace may
# make no device nodes, so the archive holds none: piuparts' chroot gets the
# host's /dev (below), and /dev/ptmx is the devpts instance's.
build_base() {
  echo "piuparts.sh: the $release $arch base system" >&2
  mkdir -p "$cache" "$work/dev"
  find "$root_cache" -mindepth 1 -maxdepth 1 -type d ! -path "$cache" -exec rm -rf {} +
  in_namespace mmdebstrap --quiet --mode=root --variant=minbase --architectures="$arch" \
    --include=systemd --skip=chroot/mount/sys "$release" "$work/base.tar" "$mirror" >&2
  tar -tvf "$work/base.tar" | awk '$1 ~ /^[cb]/ { print $NF }' >"$work/nodes"
  tar --delete -f "$work/base.tar" --files-from="$work/nodes"
  ln -s pts/ptmx "$work/dev/ptmx"
  tar -rf "$work/base.tar" -C "$work" --owner=0 --group=0 ./dev/ptmx
  gzip -1 <"$work/base.tar" >"$work/base.tar.gz"
  mv "$work/base.tar.gz" "$base"
  rm -rf "${work:?}/base.tar" "${work:?}/dev"
}
[ -s "$base" ] || build_base

# piuparts binds folders into its chroot with "mount -o bind", which a user
# namespace refuses for /dev (its submounts are locked): the chroot's mount
# takes the whole tree (rbind), and its umount detaches it whole (lazy).
mkdir "$work/bin"
cat >"$work/bin/mount" <<'END'
#!/bin/sh
for word in "$@"; do
  [ "$word" != bind ] || word=rbind
  set -- "$@" "$word"
  shift
done
exec /usr/bin/mount "$@"
END
printf '#!/bin/sh\nexec /usr/bin/umount --lazy "$@"\n' >"$work/bin/umount"
chmod +x "$work/bin/mount" "$work/bin/umount"

# The older package in a repository of its own: piuparts upgrades from the
# archive's version to the package it tests.
mkdir "$work/repo"
cp "$older" "$work/repo/"
(cd "$work/repo" && apt-ftparchive packages . >Packages)

PATH=$work/bin:$PATH in_namespace piuparts --arch "$arch" --distribution "$release" \
  --mirror "$mirror" --basetgz "$base" --bindmount /dev --bindmount "$work/repo" \
  --extra-repo "deb [trusted=yes] file://$work/repo ./" --no-eatmydata \
  --tmpdir "$work" "$newer"
