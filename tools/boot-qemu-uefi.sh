#!/bin/sh
# Boots a boot image as a UEFI application under the UEFI firmware for
# 32-bit ARM (Debian's qemu-efi-arm) on the virt board: the firmware's shell
# starts it from a FAT boot volume with the given load options (the kernel
# command line).  The sample kernel reports over semihosting and ends QEMU
# itself; should the image return to the shell, the shell shuts the machine
# down; the timeout ends a kernel that does neither.
#
#   tools/boot-qemu-uefi.sh [IMAGE [OPTIONS...]]
set -eu
image=${1:-build/image.bin}
[ $# -gt 0 ] && shift
code=/usr/share/AAVMF/AAVMF32_CODE.fd
vars=/usr/share/AAVMF/AAVMF32_VARS.fd
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/esp"
cp "$image" "$work/esp/image.efi"
cp "$vars" "$work/vars.fd"
printf 'fs0:\r\nimage.efi %s\r\nreset -s\r\n' "$*" > "$work/esp/startup.nsh"
timeout 120 qemu-system-arm -M virt -cpu cortex-a15 -m 1G -nographic -nic none \
  -monitor none -no-reboot -semihosting-config enable=on,target=native \
  -drive if=pflash,format=raw,unit=0,readonly=on,file="$code" \
  -drive if=pflash,format=raw,unit=1,file="$work/vars.fd" \
  -drive if=none,id=esp,format=raw,file=fat:rw:"$work/esp" \
  -device virtio-blk-pci,drive=esp </dev/null
