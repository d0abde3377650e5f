#!/bin/sh
# Boots a boot image under QEMU's own loader (-kernel) on the virt board.
# The sample kernel reports over semihosting and ends QEMU itself; the
# timeout ends a kernel that does not.
set -eu
image=${1:-build/image.bin}
exec timeout 60 qemu-system-arm -M virt -cpu cortex-a15 -m 512M -nographic -nic none \
  -monitor none -serial none -semihosting -kernel "$image" </dev/null
