@ The first 4 KiB of the test application: a DOS header reduced to its
@ signature and e_lfanew, then the PE signature, COFF header, optional header
@ and section table of a 32-bit ARM EFI application.  Every field that
@ depends on the build is a symbol of the link (efi_app.ld).  The two
@ sections have VirtualAddress equal to PointerToRawData and there is no
@ relocation directory: the code is position independent and the firmware
@ patches nothing.

        .syntax unified
        .section .efi_header, "a", %progbits

        .global efi_app_header
efi_app_header:
        .ascii  "MZ"
        .org    0x3c, 0
        .word   pe_header - efi_app_header      @ e_lfanew

pe_header:                                      @ 0x40
        .ascii  "PE\0\0"
        .short  0x01c2          @ Machine: 32-bit ARM/Thumb (the code is ARM)
        .short  2               @ NumberOfSections
        .word   0               @ TimeDateStamp
        .word   0               @ PointerToSymbolTable
        .word   0               @ NumberOfSymbols
        .short  section_table - optional_header  @ SizeOfOptionalHeader
        .short  0x0306          @ executable, no line numbers, 32-bit, no debug info

optional_header:                                @ 0x58
        .short  0x010b          @ PE32
        .byte   0x02, 0x14      @ linker version
        .word   app_text_size   @ SizeOfCode
        .word   app_data_vsize  @ SizeOfInitializedData
        .word   0               @ SizeOfUninitializedData
        .word   efi_app_entry   @ AddressOfEntryPoint
        .word   app_text_start  @ BaseOfCode
        .word   app_data_start  @ BaseOfData
        .word   0               @ ImageBase
        .word   0x1000          @ SectionAlignment
        .word   0x200           @ FileAlignment
        .short  0, 0            @ operating-system version
        .short  1, 0            @ image version
        .short  0, 0            @ subsystem version
        .word   0               @ Win32VersionValue
        .word   app_image_size  @ SizeOfImage
        .word   app_text_start  @ SizeOfHeaders
        .word   0               @ CheckSum
        .short  10              @ Subsystem: EFI application
        .short  0               @ DllCharacteristics
        .word   0, 0, 0, 0      @ stack and heap reserve and commit
        .word   0               @ LoaderFlags
        .word   6               @ NumberOfRvaAndSizes
        @ export, import, resource, exception, certificate, base relocation
        .rept   12
        .word   0
        .endr

section_table:                                  @ 0xe8
        .ascii  ".text\0\0\0"
        .word   app_text_size   @ VirtualSize
        .word   app_text_start  @ VirtualAddress
        .word   app_text_size   @ SizeOfRawData
        .word   app_text_start  @ PointerToRawData
        .word   0, 0            @ relocations, line numbers
        .short  0, 0
        .word   0x60000020      @ code, execute, read

        .ascii  ".data\0\0\0"
        .word   app_data_vsize  @ VirtualSize
        .word   app_data_start  @ VirtualAddress
        .word   app_data_fsize  @ SizeOfRawData
        .word   app_data_start  @ PointerToRawData
        .word   0, 0
        .short  0, 0
        .word   0xc0000040      @ initialised data, read, write

        .org    0x1000, 0
