@ Until the image carries its UEFI stub, the PE entry point refuses to run:
@ it hands the firmware EFI_UNSUPPORTED instead of entering the bootloader
@ path with the firmware's arguments.
        .syntax unified
        .arm
        .arch   armv4
        .text
        .global firmware_entry_unavailable
        .type   firmware_entry_unavailable, %function
firmware_entry_unavailable:
        mov     r0, #0x80000000
        orr     r0, r0, #3
        mov     pc, lr
        .size   firmware_entry_unavailable, . - firmware_entry_unavailable
