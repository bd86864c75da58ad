#!/bin/sh
# Makes a signed apt repository of the kelmor-poll packages of one
# architecture, as a user's apt reaches one: pool/ with the packages,
# dists/kelmor/main/binary-ARCH/Packages and the Release file, signed
# (InRelease, Release.gpg) with a key made for this run alone, whose public
# part is key.gpg. Written with Debian's apt-ftparchive and gpg, as the
# archive FOLDER.tar (paths under repo/) for the emulated Pi.
# Usage: make-repository.sh ARCH FOLDER DEB...
set -eu
arch=$1
out=$2
shift 2

rm -rf "$out"
repo=$out/repo
mkdir -p "$repo/pool" "$repo/dists/kelmor/main/binary-$arch" "$out/gnupg"
cp "$@" "$repo/pool/"
chmod 700 "$out/gnupg"
export GNUPGHOME="$out/gnupg"
gpg --batch --quiet --passphrase '' \
  --quick-generate-key "kelmor-poll test repository <test@kelmor-poll.invalid>" ed25519 sign 1d
gpg --batch --export >"$repo/key.gpg"
(
  cd "$repo"
  apt-ftparchive packages pool >"dists/kelmor/main/binary-$arch/Packages"
  apt-ftparchive -o APT::FTPArchive::Release::Suite=kelmor \
    -o APT::FTPArchive::Release::Codename=kelmor \
    -o APT::FTPArchive::Release::Components=main \
    -o APT::FTPArchive::Release::Architectures="$arch" release dists/kelmor >Release
  mv Release dists/kelmor/Release
  gpg --batch --yes --clearsign -o dists/kelmor/InRelease dists/kelmor/Release
  gpg --batch --yes --detach-sign -o dists/kelmor/Release.gpg dists/kelmor/Release
)
gpgconf --kill all
rm -rf "$out/gnupg"
tar -C "$out" -cf "$out.tar" repo
