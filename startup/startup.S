@ The start-up sequence: from the image's first instruction (or from the UEFI
@ stub) to the jump into the unpacked kernel.
@
@ The image is position independent and linked at 0.  Until the global
@ offset table is displaced, nothing here or in what it calls may reach a
@ global: the sequence finds its data pc-relatively and through
@ startup_literals.  It keeps its values in registers (sequence_registers.inc) and
@ uses no stack of its own; the stack it sets up is for the C++ routines it
@ calls.
@
@ The pieces lie in this order, which the self-move relies on: everything
@ before startup_resume_point is not copied by a move, everything the unpack
@ needs lies at or above startup_fixup_and_unpack.

#include "startup/layout.h"
#include "startup/asm_macros.inc"
#include "startup/sequence_registers.inc"

        .syntax unified
        .arm
        @ The sequence runs on every core from ARMv4 on: it is assembled for
        @ ARMv4, and the few HYP-mode instructions are allowed only around
        @ the paths that run in HYP mode (HYP_CODE ... END_HYP_CODE).
        .arch   armv4

@ Byte offsets of the words of startup_literals.  The self-relative words
@ hold the distance from their own address (word 5 serves words 5 and 6).
@ Global, so that the layout check finds them in the linked image.
        .equ    STARTUP_LIT_OWN_ADDRESS, 0
        .equ    STARTUP_LIT_ZERO_INIT_START, 4
        .equ    STARTUP_LIT_ZERO_INIT_END, 8
        .equ    STARTUP_LIT_GOT_START, 12
        .equ    STARTUP_LIT_GOT_END, 16
        .equ    STARTUP_LIT_STACK_TOP, 20
        .equ    STARTUP_LIT_IMAGE_END, 24
        .equ    STARTUP_LIT_CACHES_HEADROOM, 28
        .equ    STARTUP_LIT_UNPACKED_SIZE, 32
        .equ    STARTUP_LIT_COUNT, 9
        .global STARTUP_LIT_OWN_ADDRESS, STARTUP_LIT_ZERO_INIT_START
        .global STARTUP_LIT_ZERO_INIT_END, STARTUP_LIT_GOT_START
        .global STARTUP_LIT_GOT_END, STARTUP_LIT_STACK_TOP
        .global STARTUP_LIT_IMAGE_END, STARTUP_LIT_CACHES_HEADROOM
        .global STARTUP_LIT_UNPACKED_SIZE, STARTUP_LIT_COUNT

@ One word of startup_literals, placed at its named offset or refused.
        .macro  STARTUP_LITERAL offset, value
        .ifne   . - startup_literals - \offset
        .error  "startup_literals word out of place"
        .endif
        .word   \value
        .endm

@ reg := running address of sym, for a symbol in another section.
        .macro  ADR_FAR reg, sym
        ldr     \reg, 8f
7:      add     \reg, pc, \reg
        b       9f
8:      .word   \sym - (7b + 8)
9:
        .endm

@ size := the unpacked size, read a byte at a time from
@ unpacked_size_trailer (which the stream's length leaves unaligned).
@ Overwrites t1 and t2.
        .macro  READ_UNPACKED_SIZE size, t1, t2
        adr     \t1, startup_literals + STARTUP_LIT_UNPACKED_SIZE
        ldr     \t2, [\t1]
        add     \t1, \t1, \t2
        ldrb    \size, [\t1, #3]
        ldrb    \t2, [\t1, #2]
        orr     \size, \t2, \size, lsl #8
        ldrb    \t2, [\t1, #1]
        orr     \size, \t2, \size, lsl #8
        ldrb    \t2, [\t1]
        orr     \size, \t2, \size, lsl #8
        .endm

@ reg := running top of the start-up stack.
        .macro  STACK_TOP reg, tmp
        adr     \reg, startup_literals + STARTUP_LIT_STACK_TOP
        ldr     \tmp, [\reg]
        add     \reg, \reg, \tmp
        .endm

        .section .startup.head, "ax", %progbits

@ Runs on, through the caches-on decision, into startup_resume_point.
ROUTINE startup_entry
        mrs     r9, cpsr                @ the entry CPSR
        bl      hyp_stub_install        @ acts only in HYP mode; keeps r1, r2, r9
        mov     machid, r1
        mov     bootdata, r2

        @ User mode (mode bits 1..0 both clear): ask the debugger or monitor
        @ for supervisor mode.  Its result is not used.
        tst     r9, #3
        moveq   r0, #0x17
        svceq   0x123456

        @ Supervisor mode with IRQ and FIQ masked, ARM state; the other CPSR
        @ bits are kept.  From HYP mode through an exception return.
        SVC_MASKED_PSR r0
        TEST_PSR_HYP_MODE r3, cpsr
        msrne   cpsr_c, r0
        bne     1f
        DROP_HYP_TO_SVC r0, r1, 1f
1:
        @ The entry-mode record: from here on the SPSR of supervisor mode
        @ holds the program status at entry, and nothing changes it.
        msr     spsr_cxsf, r9

        @ Provisional RAM start: the running address rounded down to 128 MiB;
        @ the device tree may correct it.
        mov     r0, pc
        and     r0, r0, #PROVISIONAL_RAM_START_MASK
        STACK_TOP sp, r1
        mov     r1, bootdata
        bl      memory_start_from_device_tree
        add     kdest, r0, #KERNEL_IMAGE_OFFSET

        @ Caches on now, unless the section map (the 16 KiB below the
        @ destination) could land on the code still to run or on the image's
        @ memory above it: with P < destination < H the caches wait until
        @ after the fix-up (and so after any move), and the mark says so.
        @ Execution runs through this fill: zero words, which execute as
        @ ANDEQ r0, r0, r0 on every core.
        .balign 32, 0
startup_caches_decision:
        mov     r0, pc                  @ P
        adr     r1, startup_resume_point - 8
        ldr     r2, startup_literals + STARTUP_LIT_CACHES_HEADROOM
        add     r1, r1, r2              @ H: running end of zero_init_area + CACHES_ON_HEADROOM
        cmp     r0, kdest
        cmpcc   kdest, r1
        orrcc   kdest, kdest, #1
        blcs    enable_caches

        @ A moved copy comes in here.
        .global startup_resume_point
startup_resume_point:
        STACK_TOP sp, r1
        READ_UNPACKED_SIZE r3, r1, r2
        @ No move when the destination is at or above the arena's end plus
        @ the section map, or when the kernel ends at or below the code the
        @ unpack runs.
        add     r0, sp, #NO_MOVE_MARGIN
        cmp     kdest, r0
        bhs     startup_no_move
        add     r0, kdest, r3
        adr     r1, startup_fixup_and_unpack
        cmp     r0, r1
        bls     startup_no_move

        .global startup_self_move
startup_self_move:
        @ Target T: past the kernel's end plus the gap, on 256 bytes.  Source
        @ S: the resume point rounded down to 32 bytes.  D = T - S keeps the
        @ copy's 32-byte alignment, which the HYP vector tables need.
        add     r0, kdest, r3
        add     r0, r0, #STARTUP_MOVE_GAP
        bic     r0, r0, #0xff
        adr     r1, startup_resume_point
        bic     r1, r1, #31
        sub     movedisp, r0, r1

        @ Entered in HYP mode: the stub's vectors must be the copy's before
        @ the copy can overwrite anything.
        TEST_PSR_HYP_MODE r2, spsr
        bne     2f
        ADR_FAR r0, hyp_stub_vectors
        add     r0, r0, movedisp
        bl      hyp_set_vectors         @ keeps r6
2:
        @ Copy [S, S + L) to [T, T + L) from the top down, 32 bytes a step;
        @ T is above S, so an overlap is copied correctly.  L is the length to
        @ the image end rounded up to 32 bytes.
        adr     r5, startup_literals + STARTUP_LIT_STACK_TOP
        ldr     r0, [r5, #(STARTUP_LIT_IMAGE_END - STARTUP_LIT_STACK_TOP)]
        add     r11, r5, r0             @ running image end
        adr     r0, startup_resume_point
        bic     r0, r0, #31             @ S
        sub     r11, r11, r0
        add     r11, r11, #31
        bic     r11, r11, #31           @ L
        add     r11, r11, r0            @ source cursor: S + L
        add     r12, r11, movedisp      @ target cursor: T + L
        mov     movedisp, r0            @ S, the loop's bound
3:      ldmdb   r11!, {r0-r3, r5, r9, r10, lr}
        stmdb   r12!, {r0-r3, r5, r9, r10, lr}
        cmp     r11, movedisp
        bhi     3b
        sub     movedisp, r12, r11      @ D again

        @ Make the copy visible to instruction fetch: from its start to its
        @ stack top.
        mov     r0, r12
        STACK_TOP r1, r2
        add     r1, r1, movedisp
        bl      clean_caches_for_range  @ keeps r6
        adr     r0, startup_resume_point
        add     r0, r0, movedisp
        mov     pc, r0

        @ On the bootloader path the arena lies right above the stack top.
startup_no_move:
        STACK_TOP arena, r1

        @ The firmware entry joins here, with its own arena start in r6.
ROUTINE startup_fixup_and_unpack
        adr     r5, startup_literals
        ldr     r0, [r5, #STARTUP_LIT_OWN_ADDRESS]
        subs    r0, r5, r0              @ load displacement
        ldr     r2, [r5, #STARTUP_LIT_GOT_START]   @ global offset table, link bounds
        ldr     r3, [r5, #STARTUP_LIT_GOT_END]
        beq     5f
        add     r2, r2, r0
        add     r3, r3, r0
4:      cmp     r2, r3
        ldrlo   r1, [r2]
        addlo   r1, r1, r0
        strlo   r1, [r2], #4
        blo     4b
5:
        @ Clear the zero-initialised area, word by word, to its end and no
        @ further: the stack's bottom lies right after it.
        ldr     r2, [r5, #STARTUP_LIT_ZERO_INIT_START]
        ldr     r3, [r5, #STARTUP_LIT_ZERO_INIT_END]
        add     r2, r2, r0
        add     r3, r3, r0
        mov     r1, #0
6:      cmp     r2, r3
        strlo   r1, [r2], #4
        blo     6b

        @ Caches deferred until now.
        tst     kdest, #1
        bicne   kdest, kdest, #1
        blne    enable_caches

        STACK_TOP sp, r0
        mov     r0, kdest
        mov     r1, arena
        add     r2, arena, #ARENA_SIZE
        mov     r3, machid
        bl      unpack_kernel_image

        @ Write the kernel back to memory and make it fetchable, then caches
        @ and MMU off for the kernel.
        READ_UNPACKED_SIZE r1, r2, r3
        mov     r0, kdest
        add     r1, r1, r0
        bl      clean_caches_for_range
        bl      disable_caches

        @ Entered in HYP mode: go back up through an HVC.  From supervisor mode
        @ the stub sets the vectors to hyp_reentry_vectors, and the next HVC
        @ traps to its 0x14 entry; from HYP mode (the firmware's HYP with its
        @ translation on) the HVC inside hyp_set_vectors is taken at 0x08.
        TEST_PSR_HYP_MODE r0, spsr
        bne     hand_over_to_kernel
        ADR_FAR r0, hyp_reentry_vectors
        bl      hyp_set_vectors
        HYP_CODE
        hvc     #0
        END_HYP_CODE
8:      b       8b
END_ROUTINE startup_fixup_and_unpack

        .balign 4
        .global startup_literals
startup_literals:
        @ Link addresses: its own (the load displacement is the running
        @ address less this), then the bounds of the zero-initialised area
        @ and of the global offset table.
        STARTUP_LITERAL STARTUP_LIT_OWN_ADDRESS, startup_literals
        STARTUP_LITERAL STARTUP_LIT_ZERO_INIT_START, zero_init_start
        STARTUP_LITERAL STARTUP_LIT_ZERO_INIT_END, zero_init_end
        STARTUP_LITERAL STARTUP_LIT_GOT_START, global_offset_table
        STARTUP_LITERAL STARTUP_LIT_GOT_END, global_offset_table_end
        @ Offsets from the stack-top word's own address.
        STARTUP_LITERAL STARTUP_LIT_STACK_TOP, startup_stack_top - (startup_literals + STARTUP_LIT_STACK_TOP)
        STARTUP_LITERAL STARTUP_LIT_IMAGE_END, image_end - (startup_literals + STARTUP_LIT_STACK_TOP)
        @ Added to the running address 8 bytes below startup_resume_point:
        @ the deferral bound H lies CACHES_ON_HEADROOM above the running end
        @ of zero_init_area.
        STARTUP_LITERAL STARTUP_LIT_CACHES_HEADROOM, zero_init_end - (startup_resume_point - 8) + CACHES_ON_HEADROOM
        STARTUP_LITERAL STARTUP_LIT_UNPACKED_SIZE, unpacked_size_trailer - (startup_literals + STARTUP_LIT_UNPACKED_SIZE)
        .ifne   . - startup_literals - 4 * STARTUP_LIT_COUNT
        .error  "startup_literals has a word too many or too few"
        .endif

        .section .startup.tail, "ax", %progbits

@ HYP vectors for the hand-over.  0x08, an HVC executed in HYP mode, drops
@ the firmware's HYP translation first; 0x14, the trap an HVC from
@ supervisor mode takes, enters the kernel directly.
        ALIGN32_NOP
        .global hyp_reentry_vectors
hyp_reentry_vectors:
        b       .
        b       .
        b       hand_over_from_hyp_with_mmu
        b       .
        b       .
        b       hand_over_to_kernel
        b       .
        b       .

ROUTINE hand_over_to_kernel
        mov     r0, #0
        mov     r1, machid
        mov     r2, bootdata
        mov     pc, kdest
END_ROUTINE hand_over_to_kernel

ROUTINE hand_over_from_hyp_with_mmu
        mrc     p15, 4, r0, c1, c0, 0   @ HSCTLR
        bic     r0, r0, #0x5            @ M and C off
        mcr     p15, 4, r0, c1, c0, 0
        HYP_CODE
        isb
        END_HYP_CODE
        b       hand_over_to_kernel
END_ROUTINE hand_over_from_hyp_with_mmu

@ From the UEFI stub, after the exit from boot services: r0 = kernel
@ destination, r1 = device tree, r2 = its total size.  Joins the bootloader
@ path at the fix-up.  Only LPAE-capable ARMv7 cores come this way.
ROUTINE startup_from_firmware_stub
        mov     kdest, r0
        mov     bootdata, r1
        mov     machid, r2              @ the tree's size, until step 6

        @ In HYP mode the CP15 barrier operations of the cache routines are
        @ enabled by HSCTLR.CP15BEN, which firmware may leave clear (the
        @ SCTLR bit the routines set governs PL1 only): set it, and
        @ synchronise with the ISB instruction, which every HYP-capable core
        @ has, before the first of them runs.
        TEST_PSR_HYP_MODE r0, cpsr
        bne     14f
        mrc     p15, 4, r0, c1, c0, 0   @ HSCTLR
        orr     r0, r0, #HSCTLR_CP15BEN
        mcr     p15, 4, r0, c1, c0, 0
        HYP_CODE
        isb
        END_HYP_CODE
14:
        @ What runs from here on must be in memory as written, whatever the
        @ firmware's caches held: clean it (the destination carries no mark,
        @ so this is done in full).
        ADR_FAR r0, cache_op_dispatch
        adr     r1, startup_from_firmware_stub_end
        bl      clean_caches_for_range

        mrs     r0, cpsr
        msr     spsr_cxsf, r0           @ the entry-mode record
        TEST_HYP_MODE r0
        bne     12f
        mrc     p15, 4, r0, c1, c0, 0   @ HSCTLR
        tst     r0, #1
        beq     11f

        @ HYP with the firmware's translation on: stay in HYP mode and unpack
        @ under its mapping; exceptions to HYP mode must run ARM code, and
        @ the hand-over's HVC must find hyp_reentry_vectors.
        bic     r0, r0, #(1 << 30)      @ TE
        mcr     p15, 4, r0, c1, c0, 0
        adr     r0, hyp_reentry_vectors
        mcr     p15, 4, r0, c12, c0, 0  @ HVBAR
        HYP_CODE
        isb
        END_HYP_CODE
        b       13f

        @ HYP with translation off: install the stub and go down to
        @ supervisor mode as the bootloader path does; the record is then the
        @ bare HYP mode value.  The caches are turned on after the fix-up.
11:     bl      hyp_stub_install
        SVC_MASKED_PSR r0
        DROP_HYP_TO_SVC r0, r1, 10f
10:     mov     r0, #MODE_HYP
        msr     spsr_cxsf, r0
        orr     kdest, kdest, #1
        b       13f

        @ Outside HYP mode: mode and masks as the stub left them; caches on
        @ after the fix-up only if the MMU is off.
12:     mrc     p15, 0, r0, c1, c0, 0   @ SCTLR
        tst     r0, #1
        orreq   kdest, kdest, #1

13:     mov     r0, bootdata
        add     r1, r0, machid
        bl      clean_caches_for_range

        adr     r1, startup_from_firmware_stub_end
        ldr     r0, [r1]
        add     sp, r1, r0
        mvn     machid, #0              @ 0xffffffff

        @ The arena: beyond the image's memory size lies memory that nobody
        @ reserved, so on this path the arena takes the top ARENA_SIZE bytes
        @ of the region the stub reserved for the kernel (KERNEL_RESERVE_SIZE
        @ from KERNEL_RESERVE_OFFSET above the aligned kernel base, the
        @ destination being KERNEL_IMAGE_OFFSET above it).  The firmware
        @ allocated that region to the stub alone, so nothing the stub hands
        @ to the kernel can lie there, and the build refuses a kernel that
        @ would reach into it.  Two steps: the offset is not one immediate.
        bic     arena, kdest, #1
        add     arena, arena, #KERNEL_RESERVE_SIZE
        sub     arena, arena, #(KERNEL_RESERVE_SIZE - FIRMWARE_ARENA_OFFSET)
        b       startup_fixup_and_unpack
startup_from_firmware_stub_end:
        .word   startup_stack_top - startup_from_firmware_stub_end
END_ROUTINE startup_from_firmware_stub
