@ The first page (IMAGE_HEADER_SIZE bytes) of the test application: a DOS
@ header reduced to its signature and e_lfanew, then the PE signature, COFF
@ header, optional header and section table of a 32-bit ARM EFI
@ application.  Every field that depends on the build is a symbol of the
@ link (efi_app.ld).  The two sections have VirtualAddress equal to
@ PointerToRawData and there is no relocation directory: the code is
@ position independent and the firmware patches nothing.

#include "startup/layout.h"
#include "image/pe_header.inc"

        .syntax unified
        .arm
        @ Only data: the headers of an application that the firmware runs on
        @ ARMv7-A, the stub's architecture.
        .arch   armv7-a
        .section .efi_header, "a", %progbits

        .global efi_app_header
efi_app_header:
        .ascii  "MZ"
        .org    0x3c, 0
        .word   pe_header - efi_app_header      @ e_lfanew

pe_header:                                      @ 0x40
        PE32_HEADERS app, efi_app_entry

        .org    IMAGE_HEADER_SIZE, 0
