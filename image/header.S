@ The first 4 KiB of the image: at once the first ARM instructions that a
@ bootloader runs and the DOS stub, PE signature, COFF header, optional header
@ and section table that UEFI firmware reads.  Every field that depends on
@ the build is a symbol of the link (image/image.ld), so no byte is patched
@ after the link.

#include "startup/startup_regs.inc"

        .syntax unified
        .arm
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
        .ascii  "PE\0\0"
        .short  0x01c2          @ Machine: 32-bit ARM/Thumb (all code is ARM)
        .short  2               @ NumberOfSections
        .word   0               @ TimeDateStamp
        .word   0               @ PointerToSymbolTable
        .word   0               @ NumberOfSymbols
        .short  section_table - optional_header  @ SizeOfOptionalHeader
        .short  0x0306          @ executable, no line numbers, 32-bit, no debug info

optional_header:                                @ 0x58
        .short  0x010b          @ PE32
        .byte   0x02, 0x14      @ linker version
        .word   pe_text_size    @ SizeOfCode
        .word   pe_data_vsize   @ SizeOfInitializedData
        .word   0               @ SizeOfUninitializedData
        .word   firmware_entry  @ AddressOfEntryPoint
        .word   pe_text_start   @ BaseOfCode
        .word   pe_data_start   @ BaseOfData
        .word   0               @ ImageBase
        .word   0x1000          @ SectionAlignment
        .word   0x200           @ FileAlignment
        .short  0, 0            @ operating-system version
        .short  1, 0            @ image version
        .short  0, 0            @ subsystem version
        .word   0               @ Win32VersionValue
        .word   pe_image_size   @ SizeOfImage
        .word   pe_text_start   @ SizeOfHeaders
        .word   0               @ CheckSum
        .short  10              @ Subsystem: EFI application
        .short  0               @ DllCharacteristics
        .word   0, 0, 0, 0      @ stack and heap reserve and commit
        .word   0               @ LoaderFlags
        .word   6               @ NumberOfRvaAndSizes
        @ export, import, resource, exception, certificate, base relocation:
        @ nothing imported, nothing to relocate, no signature.
        .rept   12
        .word   0
        .endr

section_table:                                  @ 0xe8
        .ascii  ".text\0\0\0"
        .word   pe_text_size    @ VirtualSize
        .word   pe_text_start   @ VirtualAddress
        .word   pe_text_size    @ SizeOfRawData
        .word   pe_text_start   @ PointerToRawData
        .word   0, 0            @ relocations, line numbers
        .short  0, 0
        .word   0x60000020      @ code, execute, read

        .ascii  ".data\0\0\0"
        .word   pe_data_vsize   @ VirtualSize
        .word   pe_data_start   @ VirtualAddress
        .word   pe_data_fsize   @ SizeOfRawData
        .word   pe_data_start   @ PointerToRawData
        .word   0, 0
        .short  0, 0
        .word   0xc0000040      @ initialised data, read, write

        .word   NOP_WORD, NOP_WORD
        @ Zero bytes up to SizeOfHeaders.
        .org    0x1000 - 0, 0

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
