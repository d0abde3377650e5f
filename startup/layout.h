/* The layout facts of the boot image, each written once.  Plain #defines
 * only: the start-up assembly, the C++ of the start-up and the stub, and the
 * preprocessed linker script all include this file, and the linker script
 * exports each value as an absolute symbol of the same name, from which the
 * host tools and the tests read it in the linked image. */
#pragma once

/* The headers fill the image's first page, where .text begins; the PE
 * sections are aligned to it in memory and to IMAGE_FILE_ALIGNMENT in the
 * file, which is also where the image's file ends. */
#define IMAGE_HEADER_SIZE 0x1000
#define IMAGE_FILE_ALIGNMENT 0x200

/* The kernel is unpacked this far above the RAM start (bootloader path) or
 * the 2 MiB-aligned kernel base (firmware path). */
#define KERNEL_IMAGE_OFFSET 0x8000
/* The decoder's allocation arena above the start-up stack. */
#define ARENA_SIZE 0x10000
#define STARTUP_STACK_SIZE 0x1000

/* The provisional RAM start is the running address rounded down to 128 MiB
 * (the device tree may correct it). */
#define PROVISIONAL_RAM_START_MASK 0xf8000000
/* enable_caches builds its section map in the 16 KiB below the kernel
 * destination. */
#define SECTION_MAP_SIZE 0x4000
/* The caches wait for the fix-up when the destination lies above the code
 * still to run and below this bound, counted from the running end of the
 * zero-initialised area (1 MiB + 16 KiB - 8). */
#define CACHES_ON_HEADROOM 0x103ff8
/* No self-move when the destination lies this far above the stack top: the
 * arena and the section map then fit below it. */
#define NO_MOVE_MARGIN (ARENA_SIZE + SECTION_MAP_SIZE)
/* A self-move puts the copy this far past the kernel's end (then rounds down
 * to 256 bytes), clear of the old copy's code that still runs after the
 * copy; the link checks that it is large enough. */
#define STARTUP_MOVE_GAP 0x900

/* The region the UEFI stub reserves for the kernel: it begins
 * KERNEL_RESERVE_OFFSET above the kernel base and is KERNEL_RESERVE_SIZE
 * long; the first allocation is one 2 MiB block larger, so that a 2 MiB
 * aligned base fits inside it. */
#define KERNEL_BASE_ALIGNMENT 0x200000
#define KERNEL_RESERVE_OFFSET 0x3000
#define KERNEL_RESERVE_SIZE 0x2000000
#define KERNEL_ALLOCATION_SIZE (KERNEL_RESERVE_SIZE + KERNEL_BASE_ALIGNMENT)

/* On the firmware path the arena is the top ARENA_SIZE bytes of the
 * reserved region; offsets from the kernel destination. */
#define FIRMWARE_RESERVE_END (KERNEL_RESERVE_OFFSET + KERNEL_RESERVE_SIZE - KERNEL_IMAGE_OFFSET)
#define FIRMWARE_ARENA_OFFSET (FIRMWARE_RESERVE_END - ARENA_SIZE)
/* The room for the unpacked kernel: from the destination to that arena. */
#define KERNEL_ROOM FIRMWARE_ARENA_OFFSET
