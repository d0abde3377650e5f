@ The first 4 KiB of the image: at once the first ARM instructions that a
@ bootloader runs and the DOS stub, PE signature, COFF header, optional header
@ and section table that UEFI firmware reads.  Every field that depends on
@ the build is a symbol of the link (image/image.ld), so no byte is patched
@ after the link.

#include "startup/layout.h"
#include "startup/asm_macros.inc"
#include "image/pe_header.inc"

        .syntax unified
        .arm
        @ The first instructions run on every core the image supports.
        .arch   armv4
        .section .boot_header, "ax", %progbits

        .global boot_image_header
boot_image_header:
        @ eor r5, r5, #0x4d000, twice: r5 is back to its entry value, and the
        @ first two bytes spell the DOS signature "MZ".
        .word   0xe2255a4d
        .word   0xe2255a4d
        .rept   6
        mov     r0, r0
        .endr
        b       startup_entry                   @ 0x20
        .word   0x016f2818                      @ 0x24 magic
        .word   0                               @ 0x28 image start
        .word   image_end                       @ 0x2c image end = file length
        .word   0x04030201                      @ 0x30 byte order
        .word   0x45454545                      @ 0x34
        .word   boot_image_table                @ 0x38
        .word   pe_header - boot_image_header   @ 0x3c e_lfanew

pe_header:                                      @ 0x40
        PE32_HEADERS pe, firmware_entry

        .word   NOP_WORD, NOP_WORD
        @ Zero bytes up to SizeOfHeaders.
        .org    IMAGE_HEADER_SIZE, 0

@ For whatever loads the image: seven words whose offset stands at 0x38.
        .section .boot_image_table, "a", %progbits
        .balign 4
        .global boot_image_table
boot_image_table:
        .word   6                       @ words in this entry
        .word   0x5a534c4b              @ "KLSZ"
        .word   unpacked_size_trailer   @ offset of the unpacked size
        .word   image_memory_needed     @ bytes needed past the image end
        .word   KERNEL_IMAGE_OFFSET
        .word   ARENA_SIZE
        .word   0                       @ end of the table
        .byte   0xff, 0x0d, 0x0a, 0x00
