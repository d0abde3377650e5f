@ Entry of the firmware-path test kernel: records the registers and the
@ processor state it was entered with, before anything changes them, adds
@ its load displacement to the global offset table (libfdt reaches its
@ stack guard through it), takes a stack inside its own extent and calls
@ fw_kernel_main with the record.  Linked at 0 and entered at its first
@ byte, so the running address of that byte is the displacement.

        .syntax unified
        .arch   armv7-a
        .arch_extension virt
        .arm

        .equ    MODE_MASK, 0x1f
        .equ    MODE_HYP, 0x1a

        .section .text.start, "ax", %progbits
        .global fw_kernel_start
fw_kernel_start:
        adr     r12, entry_record
        stmia   r12, {r0, r1, r2}
        mrs     r3, cpsr
        mrc     p15, 0, r4, c1, c0, 0   @ SCTLR
        mov     r5, #0
        mov     r8, #0
        and     r6, r3, #MODE_MASK
        cmp     r6, #MODE_HYP
        mrceq   p15, 4, r5, c1, c0, 0   @ HSCTLR
        mrceq   p15, 4, r8, c12, c0, 0  @ HVBAR
        adr     r7, fw_kernel_start
        add     r12, r12, #12
        stmia   r12, {r3, r4, r5, r7, r8}

        @ r7: the displacement.  Every GOT slot holds a link address.
        adr     r2, layout
        ldmia   r2, {r0, r1, r3}
        add     r0, r0, r2              @ the GOT's running bounds
        add     r1, r1, r2
        add     sp, r3, r2              @ the stack's running top
1:      cmp     r0, r1
        bhs     2f
        ldr     r2, [r0]
        add     r2, r2, r7
        str     r2, [r0], #4
        b       1b
2:      adr     r0, entry_record
        bl      fw_kernel_main
        @ fw_kernel_main ends QEMU; nothing else is left to do.
3:      b       3b

@ Self-relative offsets, so that no word holds a link address.
layout:
        .word   got_start - layout
        .word   got_end - layout
        .word   stack_top - layout

@ r0, r1, r2, CPSR, SCTLR, HSCTLR, entry address, HVBAR (both HYP
@ registers 0 outside HYP mode): the layout of struct entry_record in
@ fw_kernel.cpp.
        .balign 4
        .global entry_record
entry_record:
        .space  8 * 4
