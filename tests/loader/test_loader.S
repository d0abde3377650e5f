@ The test loader: a bare-metal program that QEMU starts and that starts the
@ boot image the way a bootloader or the UEFI stub would, in a processor
@ state chosen by the test.
@
@ QEMU puts the loader anywhere (position independent: all addressing is
@ relative to the program counter), the staged files and a config block
@ with `-device loader,file=...,addr=...`.  The config block lies
@ CONFIG_OFFSET (1 MiB) above the loader's first byte.  The loader
@   1. copies the image (and, if the config names one, a device tree) from
@      its staging address to its destination (overlapping copies are fine);
@   2. prints one line, TALVO-TEST-LOADER ..., over semihosting;
@   3. optionally turns address translation on with an identity map: in
@      HYP mode an LPAE HYP map (HSCTLR.M), otherwise a short-descriptor
@      section map (SCTLR.M), both with the caches on, as firmware leaves
@      them;
@   4. for user-mode entry, points VBAR at its own vectors, which serve
@      semihosting operation 0x17 (enter supervisor mode);
@   5. switches to the requested mode and masks and branches to the image
@      at the configured offset with the configured r0, r1 and r2.
@
@ Config block (little-endian words):
@   0x00 magic "LCTF" (0x4654434c)
@   0x04 image staging address     0x08 image size     0x0c image destination
@   0x10 tree staging address      0x14 tree size (0: no copy; the tree is
@                                       then the r2 that QEMU passed us)
@   0x18 tree destination
@   0x1c entry offset into the image (0: the bootloader entry)
@   0x20 program status to enter with: mode and A, I, F masks (bits 8..0)
@   0x24 r0   0x28 r1   0x2c r2
@   0x30 flags: bit 0 r2 := tree; bit 1 firmware contract, r1 := tree and
@               r2 := the tree's total size; bit 2 translation on; bit 3
@               (HYP entry) leave the hypervisor in a state the image must
@               undo: traps in HCR, HCPTR and HSTR, high HDCR bits, made-up
@               VPIDR and VMPIDR, SCTLR ITD, SED, WXN and UWXN set, and with
@               the interrupt controller's system registers ICH_HCR.En set
@   0x34 scratch: a 64 KiB-aligned 64 KiB area for the translation tables,
@               which must survive until the image turns translation off
@   0x38 VPIDR: when not 0 (and the loader was started in HYP mode), what
@               PL1 modes read as the main ID register; the loader then goes
@               down to supervisor mode and enters the image from there, so
@               the image's start-up identifies the processor by this value
@
@ Failures (bad config, a mode the loader cannot enter from where QEMU
@ started it, an unexpected exception) print TALVO-TEST-LOADER-ERROR and
@ stop QEMU with a nonzero status.

#include "tests/kernel/put_field.inc"

        .syntax unified
        .arch   armv7-a
        .arch_extension sec
        .arch_extension virt
        .arm

        .equ    CONFIG_OFFSET, 0x100000
        .equ    CONFIG_MAGIC, 0x4654434c

        .equ    C_MAGIC, 0x00
        .equ    C_IMAGE_SRC, 0x04
        .equ    C_IMAGE_SIZE, 0x08
        .equ    C_IMAGE_DST, 0x0c
        .equ    C_TREE_SRC, 0x10
        .equ    C_TREE_SIZE, 0x14
        .equ    C_TREE_DST, 0x18
        .equ    C_ENTRY, 0x1c
        .equ    C_PSR, 0x20
        .equ    C_R0, 0x24
        .equ    C_R1, 0x28
        .equ    C_R2, 0x2c
        .equ    C_FLAGS, 0x30
        .equ    C_SCRATCH, 0x34
        .equ    C_VPIDR, 0x38

        .equ    F_R2_TREE, 1
        .equ    F_FIRMWARE, 2
        .equ    F_MMU, 4
        .equ    F_DIRTY_HYP, 8

        .equ    MODE_MASK, 0x1f
        .equ    MODE_USR, 0x10
        .equ    MODE_SVC, 0x13
        .equ    MODE_HYP, 0x1a

        .equ    SYS_WRITE0, 0x04
        .equ    SYS_EXIT, 0x18
        .equ    ADP_STOPPED_RUNTIME_ERROR, 0x20023

@ Kept across the whole loader.
base    .req    r11             @ the loader's first byte
config  .req    r10             @ the config block
tree    .req    r9              @ the device tree handed on
cursor  .req    r8              @ line buffer position while printing

        .section .text.loader, "ax", %progbits
        .global loader_start
loader_start:
        b       loader_main

@ Vectors for user-mode entry (VBAR; 32-byte aligned since the loader is
@ loaded at least 32-byte aligned).
        .balign 32
loader_vectors:
        b       vec_reset
        b       vec_undef
        b       vec_svc
        b       vec_pabort
        b       vec_dabort
        b       vec_unused
        b       vec_irq
        b       vec_fiq

@ SVC 0x123456 with r0 = 0x17 (enter supervisor mode): return to the
@ caller in supervisor mode, every register but r0 and r1 kept.  r0 is
@ tested before anything else is touched; only then are r0 and r1 free.
vec_svc:
        cmp     r0, #0x17
        bne     vec_svc_other
        ldr     r0, [lr, #-4]
        bic     r0, r0, #0xff000000
        ldr     r1, =0x123456
        cmp     r0, r1
        bne     vec_svc_other
        mrs     r1, spsr
        bic     r1, r1, #MODE_MASK
        orr     r1, r1, #MODE_SVC
        msr     spsr_cxsf, r1
        mov     r0, #0
        movs    pc, lr
vec_svc_other:
        mov     r4, #2
        b       unexpected_exception
vec_reset:
        mov     r4, #0
        b       unexpected_exception
vec_undef:
        mov     r4, #1
        b       unexpected_exception
vec_pabort:
        mov     r4, #3
        b       unexpected_exception
vec_dabort:
        mov     r4, #4
        b       unexpected_exception
vec_unused:
        mov     r4, #5
        b       unexpected_exception
vec_irq:
        mov     r4, #6
        b       unexpected_exception
vec_fiq:
        mov     r4, #7
unexpected_exception:
        @ r4 = vector number, lr = the exception's return address.
        mov     r5, lr
        adrl    base, loader_start
        adrl    cursor, line_buffer
        adrl    r0, msg_exception
        bl      put_string
        adrl    r0, name_vector
        mov     r1, r4
        bl      put_field
        adrl    r0, name_lr
        mov     r1, r5
        bl      put_field
        b       fail_with_line

loader_main:
        mov     tree, r2                @ QEMU's device tree, if any
        adr     base, loader_start
        add     config, base, #CONFIG_OFFSET
        ldr     r0, [config, #C_MAGIC]
        ldr     r1, =CONFIG_MAGIC
        cmp     r0, r1
        adrlne  r0, msg_bad_config
        bne     fail_with_message

        @ The image to its destination.
        ldr     r0, [config, #C_IMAGE_DST]
        ldr     r1, [config, #C_IMAGE_SRC]
        ldr     r2, [config, #C_IMAGE_SIZE]
        bl      move_words

        @ The device tree, when one was staged.
        ldr     r2, [config, #C_TREE_SIZE]
        cmp     r2, #0
        beq     1f
        ldr     r0, [config, #C_TREE_DST]
        ldr     r1, [config, #C_TREE_SRC]
        mov     tree, r0
        bl      move_words
1:
        @ The report line.
        adrl    cursor, line_buffer
        adrl    r0, msg_loader
        bl      put_string
        adrl    r0, name_image
        ldr     r1, [config, #C_IMAGE_DST]
        bl      put_field
        adrl    r0, name_entry
        ldr     r1, [config, #C_IMAGE_DST]
        ldr     r2, [config, #C_ENTRY]
        add     r1, r1, r2
        bl      put_field
        adrl    r0, name_psr
        ldr     r1, [config, #C_PSR]
        bl      put_field
        adrl    r0, name_tree
        mov     r1, tree
        bl      put_field
        adrl    r0, name_flags
        ldr     r1, [config, #C_FLAGS]
        bl      put_field
        adrl    r0, name_cpsr
        mrs     r1, cpsr
        bl      put_field
        bl      print_line

        @ Where we are decides what we can enter: HYP only from HYP, every
        @ other mode only from a PL1 mode.
        mrs     r0, cpsr
        and     r0, r0, #MODE_MASK
        ldr     r1, [config, #C_PSR]
        and     r1, r1, #MODE_MASK
        cmp     r0, #MODE_HYP
        beq     from_hyp
from_pl1:
        ldr     r1, [config, #C_PSR]
        and     r1, r1, #MODE_MASK
        cmp     r1, #MODE_HYP
        adrleq  r0, msg_no_hyp
        beq     fail_with_message

        cmp     r1, #MODE_USR
        bne     1f
        add     r0, base, #(loader_vectors - loader_start)
        mcr     p15, 0, r0, c12, c0, 0  @ VBAR
        mrc     p15, 0, r0, c1, c0, 0
        bic     r0, r0, #(1 << 13)      @ SCTLR.V: vectors at VBAR
        mcr     p15, 0, r0, c1, c0, 0
        isb
1:
        ldr     r0, [config, #C_FLAGS]
        tst     r0, #F_MMU
        blne    pl1_translation_on
        b       enter_image

from_hyp:
        @ A made-up main ID register: set it, then continue from supervisor
        @ mode with everything masked.
        ldr     r0, [config, #C_VPIDR]
        cmp     r0, #0
        beq     1f
        mcr     p15, 4, r0, c0, c0, 0   @ VPIDR
        mrs     r0, cpsr
        bic     r0, r0, #0xff
        orr     r0, r0, #0xd3
        orr     r0, r0, #0x100
        msr     spsr_cxsf, r0
        adr     r0, from_pl1
        msr     elr_hyp, r0
        eret
1:      cmp     r1, #MODE_HYP
        adrlne  r0, msg_need_pl1
        bne     fail_with_message
        ldr     r0, [config, #C_FLAGS]
        tst     r0, #F_DIRTY_HYP
        blne    dirty_hypervisor
        ldr     r0, [config, #C_FLAGS]
        tst     r0, #F_MMU
        blne    hyp_translation_on

enter_image:
        @ Registers for the image, then the mode switch (r0-r3 and r12 are
        @ not banked), then the branch.
        ldr     r2, [config, #C_R2]
        ldr     r1, [config, #C_R1]
        ldr     r0, [config, #C_FLAGS]
        tst     r0, #F_R2_TREE
        movne   r2, tree
        tst     r0, #F_FIRMWARE
        beq     1f
        mov     r1, tree
        ldr     r2, [tree, #4]          @ the big-endian total size
        eor     r3, r2, r2, ror #16     @ byte swap, ARMv4 instructions only
        bic     r3, r3, #0xff0000
        mov     r2, r2, ror #8
        eor     r2, r2, r3, lsr #8
1:      ldr     r3, [config, #C_IMAGE_DST]
        ldr     r0, [config, #C_ENTRY]
        add     r3, r3, r0
        ldr     r12, [config, #C_PSR]
        ldr     r0, [config, #C_R0]
        msr     cpsr_cx, r12
        mov     pc, r3

@ HYP mode: the hypervisor state that F_DIRTY_HYP asks for.
dirty_hypervisor:
        mov     r0, #0x18               @ HCR: FMO, IMO
        mcr     p15, 4, r0, c1, c1, 0
        mov     r0, #0xc00              @ HCPTR: TCP10, TCP11
        mcr     p15, 4, r0, c1, c1, 2
        mov     r0, #0x2                @ HSTR: T1, PL1 access to c1 traps
        mcr     p15, 4, r0, c1, c1, 3
        mov     r0, #0xfe0              @ HDCR: every trap and enable bit,
        orr     r0, r0, #5              @ and HPMN 5
        mcr     p15, 4, r0, c1, c1, 1
        ldr     r0, =0x12345678
        mcr     p15, 4, r0, c0, c0, 0   @ VPIDR
        ldr     r0, =0x80000055
        mcr     p15, 4, r0, c0, c0, 5   @ VMPIDR
        mrc     p15, 0, r0, c1, c0, 0
        orr     r0, r0, #0x180          @ SCTLR ITD, SED
        orr     r0, r0, #0x180000       @ SCTLR WXN, UWXN
        mcr     p15, 0, r0, c1, c0, 0
        mrc     p15, 0, r0, c0, c1, 1   @ ID_PFR1
        tst     r0, #0xf0000000
        beq     1f
        mrc     p15, 4, r0, c12, c9, 5  @ ICC_HSRE
        orr     r0, r0, #1              @ SRE, so that ICH_HCR can be written
        mcr     p15, 4, r0, c12, c9, 5
        isb
        mov     r0, #1
        mcr     p15, 4, r0, c12, c11, 0 @ ICH_HCR: En
1:      isb
        mov     pc, lr

@ HYP mode: an identity LPAE map of 1 GiB blocks at scratch (the first GiB
@ device memory, the rest normal write-back memory), then HSCTLR M, C, I.
hyp_translation_on:
        ldr     r0, [config, #C_SCRATCH]
        ldr     r1, =0x00000445         @ block, AttrIndx 1, AP RW, AF
        mov     r2, #0
        str     r1, [r0, #0]
        str     r2, [r0, #4]
        ldr     r1, =0x40000741         @ block, AttrIndx 0, inner shareable, AF
        str     r1, [r0, #8]
        str     r2, [r0, #12]
        add     r1, r1, #0x40000000
        str     r1, [r0, #16]
        str     r2, [r0, #20]
        add     r1, r1, #0x40000000
        str     r1, [r0, #24]
        str     r2, [r0, #28]
        dsb
        ldr     r1, =0x000004ff         @ attr0 normal write-back, attr1 device
        mcr     p15, 4, r1, c10, c2, 0  @ HMAIR0
        ldr     r1, =0x80803500         @ T0SZ 0, walks inner shareable write-back
        mcr     p15, 4, r1, c2, c0, 2   @ HTCR
        mcrr    p15, 4, r0, r2, c2      @ HTTBR
        isb
        mcr     p15, 4, r0, c8, c7, 0   @ TLBIALLH
        dsb
        isb
        mrc     p15, 4, r0, c1, c0, 0   @ HSCTLR
        orr     r0, r0, #0x5            @ M, C
        orr     r0, r0, #0x1000         @ I
        mcr     p15, 4, r0, c1, c0, 0
        isb
        mov     pc, lr

@ PL1: an identity short-descriptor section map at scratch (the first GiB
@ strongly ordered, the rest normal write-back), then SCTLR M, C, I.
pl1_translation_on:
        ldr     r0, [config, #C_SCRATCH]
        mov     r1, #0
1:      cmp     r1, #0x400
        ldrlo   r2, =0x00000c12         @ section, full access, strongly ordered, XN
        ldrhs   r2, =0x00000c0e         @ section, full access, write-back
        orr     r2, r2, r1, lsl #20
        str     r2, [r0, r1, lsl #2]
        add     r1, r1, #1
        cmp     r1, #0x1000
        blo     1b
        dsb
        mov     r1, #0
        mcr     p15, 0, r1, c2, c0, 2   @ TTBCR: short descriptors, TTBR0 only
        mcr     p15, 0, r0, c2, c0, 0   @ TTBR0
        ldr     r1, =0x55555555         @ every domain client
        mcr     p15, 0, r1, c3, c0, 0   @ DACR
        mov     r1, #0
        mcr     p15, 0, r1, c8, c7, 0   @ TLBIALL
        dsb
        isb
        mrc     p15, 0, r0, c1, c0, 0
        orr     r0, r0, #0x5            @ M, C
        orr     r0, r0, #0x1000         @ I
        mcr     p15, 0, r0, c1, c0, 0
        isb
        mov     pc, lr

@ move_words: r0 = destination, r1 = source, r2 = size in bytes (rounded
@ up to whole words).  Copies downward when the destination lies above the
@ source, so overlapping areas are copied correctly.  Clobbers r0-r3.
move_words:
        add     r2, r2, #3
        bic     r2, r2, #3
        cmp     r0, r1
        bhi     2f
1:      subs    r2, r2, #4
        movlo   pc, lr
        ldr     r3, [r1], #4
        str     r3, [r0], #4
        b       1b
2:      add     r0, r0, r2
        add     r1, r1, r2
3:      subs    r2, r2, #4
        movlo   pc, lr
        ldr     r3, [r1, #-4]!
        str     r3, [r0, #-4]!
        b       3b

@ put_string: r0 = NUL-terminated text, appended at cursor.  Clobbers r0, r2.
put_string:
1:      ldrb    r2, [r0], #1
        cmp     r2, #0
        strbne  r2, [cursor], #1
        bne     1b
        mov     pc, lr

        PUT_FIELD_ROUTINE cursor

@ print_line: ends the text at cursor with a line feed and a NUL and writes
@ the line buffer over semihosting.  Clobbers r0, r1.
print_line:
        mov     r0, #'\n'
        strb    r0, [cursor], #1
        mov     r0, #0
        strb    r0, [cursor]
        mov     r0, #SYS_WRITE0
        adrl    r1, line_buffer
        svc     #0x123456
        mov     pc, lr

@ fail_with_message: r0 = text.  Prints it after the error tag and stops
@ QEMU with a failure status.
fail_with_message:
        mov     r4, r0
        adrl    base, loader_start
        adrl    cursor, line_buffer
        adrl    r0, msg_error
        bl      put_string
        mov     r0, r4
        bl      put_string
fail_with_line:
        bl      print_line
        mov     r0, #SYS_EXIT
        ldr     r1, =ADP_STOPPED_RUNTIME_ERROR
        svc     #0x123456
1:      b       1b

        .ltorg
msg_loader:     .asciz  "TALVO-TEST-LOADER"
msg_error:      .asciz  "TALVO-TEST-LOADER-ERROR "
msg_exception:  .asciz  "TALVO-TEST-LOADER-ERROR exception"
msg_bad_config: .asciz  "no config block"
msg_no_hyp:     .asciz  "HYP entry needs a loader started in HYP mode"
msg_need_pl1:   .asciz  "entry outside HYP needs a loader started in a PL1 mode"
name_image:     .asciz  "image"
name_entry:     .asciz  "entry"
name_psr:       .asciz  "psr"
name_tree:      .asciz  "tree"
name_flags:     .asciz  "flags"
name_cpsr:      .asciz  "cpsr"
name_vector:    .asciz  "vector"
name_lr:        .asciz  "lr"
        .balign 4
line_buffer:
        .space  256
