#!/bin/sh
# Installs everything the build and the tests need, from Debian's packages.
# Run as root (or through sudo) on Debian 12.
set -eu
export DEBIAN_FRONTEND=noninteractive
# The image links the armel build of libfdt and the 32-bit host tests its
# i386 build; the build fetches both with apt-get download.
for arch in armel i386; do
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    dpkg --add-architecture "$arch"
  fi
done
apt-get update -q
apt-get install -y -q --no-install-recommends \
  cmake make g++ g++-multilib python3 clang libclang-rt-14-dev \
  googletest libgtest-dev liblzma-dev libfdt-dev \
  gcc-arm-none-eabi binutils-arm-none-eabi libnewlib-arm-none-eabi \
  xz-utils device-tree-compiler \
  qemu-system-arm u-boot-qemu u-boot-tools qemu-efi-arm \
  mtools dosfstools swtpm swtpm-tools
# The target benchmark (bench/target_bench.py) runs the armel reference
# decoder in user mode.
apt-get install -y -q --no-install-recommends qemu-user
