#!/bin/sh
# Makes the benchmarks' input: about 20 MiB of real 32-bit ARM machine code
# (Debian armel shared libraries), compressed the way the image's payload is,
# and a kernel for the target benchmark that carries the same code.
#   bench/make-arm-payload.sh DIR  ->  DIR/payload.bin, DIR/payload.xz,
#                                      DIR/kernel.bin
# kernel.bin is bench/bench_kernel.S followed by payload.bin.
# Needs the armel architecture in apt (tools/install-deps.sh adds it) and
# the arm-none-eabi assembler.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
# The payload's compressor settings, from the payload step itself.
tools=$(cd "$here/../tools" && pwd)
dir=${1:?usage: $0 DIR}
mkdir -p "$dir"
cd "$dir"
[ -f libgtk-3-0_*_armel.deb ] || apt-get download libgtk-3-0:armel
[ -f libllvm14_*_armel.deb ] || apt-get download libllvm14:armel
for deb in libgtk-3-0_*_armel.deb libllvm14_*_armel.deb; do dpkg-deb -x "$deb" x; done
lib=x/usr/lib/arm-linux-gnueabi
size=20971520
cat "$lib"/libgtk-3.so.0.* "$lib"/libgdk-3.so.0.* > payload.bin
# The rest from the code section of libLLVM.
text=$(LC_ALL=C readelf -SW "$lib"/libLLVM-14.so.1 | awk '$2 == ".text" { print $5 }')
rest=$((size - $(stat -c %s payload.bin)))
tail -c +$((0x$text + 1)) "$lib"/libLLVM-14.so.1 | head -c "$rest" >> payload.bin
xz $(python3 -c "import sys; sys.path.insert(0, sys.argv[1]); import make_payload; print(\" \".join(make_payload.XZ_OPTIONS))" "$tools") -c payload.bin > payload.xz

arm-none-eabi-as --defsym PAYLOAD_SIZE="$size" -o bench_kernel.o "$here/bench_kernel.S"
arm-none-eabi-objcopy -O binary bench_kernel.o bench_kernel.bin
cat bench_kernel.bin payload.bin > kernel.bin
ls -l payload.bin payload.xz kernel.bin
