@ The hypervisor-mode stub.
@
@ An image entered in HYP mode must enter the kernel in HYP mode, but the
@ start-up does its work in supervisor mode.  hyp_stub_install, run in HYP
@ mode, leaves the hypervisor neutral (no traps, HYP MMU off) and installs
@ hyp_stub_vectors, whose HYP-trap entry serves a tiny HVC interface:
@
@   r0 = HYP_STUB_SET_VECTORS (0)  HVBAR := r1; returns r0 = 0
@   r0 = HYP_STUB_JUMP (1)         continues at r1 in HYP mode
@   any other r0                   returns r0 = HYP_STUB_ERROR
@
@ The handler uses only r0 and r1 and no stack (the HYP stack pointer is
@ never set).  Every other HYP exception stops in its entry's loop.
@
@ Register rules: hyp_stub_install overwrites only r0, r3 and the flags
@ (the start-up holds r1, r2 and the entry CPSR in r9 across it);
@ hyp_set_vectors overwrites only r0 and r1 and returns with MOV pc, lr;
@ hyp_jump does not return.  None of them touches an SPSR, the mode or the
@ interrupt masks, except the HVC handler, which runs in HYP mode and goes
@ back with ERET.
@
@ hyp_stub_install runs on every core the image supports, in whatever mode
@ it was entered, so the file is assembled for ARMv4.  Later cores'
@ instructions are allowed only in its HYP blocks: the install after its
@ mode test, the HVC handler, and the two HVC calls, which run only once
@ the stub is installed.  No system register is touched outside HYP mode.

#include "startup/asm_macros.inc"

        .syntax unified
        .arm
        .arch   armv4

        .equ    HYP_STUB_SET_VECTORS, 0
        .equ    HYP_STUB_JUMP, 1
        .equ    HYP_STUB_ERROR, 0x0badca11

        .section .startup.hyp, "ax", %progbits

@ No arguments.  Outside HYP mode: returns at once.  In HYP mode: installs
@ the stub and returns, still in HYP mode (leaving it is the caller's work).
ROUTINE hyp_stub_install
        TEST_PSR_HYP_MODE r0, cpsr
        movne   pc, lr

        HYP_CODE

        adr     r0, hyp_stub_vectors
        mcr     p15, 4, r0, c12, c0, 0  @ HVBAR

        @ No traps, no virtualization, HYP MMU and caches off, exceptions
        @ taken to HYP mode in ARM state.
        mov     r0, #0
        mcr     p15, 4, r0, c1, c1, 0   @ HCR
        mcr     p15, 4, r0, c1, c1, 2   @ HCPTR
        mcr     p15, 4, r0, c1, c1, 3   @ HSTR
        mcr     p15, 4, r0, c1, c0, 0   @ HSCTLR

        @ No debug or performance-monitor traps; the number of event
        @ counters left to the other modes (HPMN) stays.
        mrc     p15, 4, r0, c1, c1, 1   @ HDCR
        and     r0, r0, #0x1f
        mcr     p15, 4, r0, c1, c1, 1

        @ Supervisor-level control: CP15 barriers on, IT and SETEND
        @ allowed, no write-implies-execute-never.
        mrc     p15, 0, r0, c1, c0, 0   @ SCTLR
        orr     r0, r0, #0x20           @ CP15BEN
        bic     r0, r0, #0x180          @ ITD, SED
        bic     r0, r0, #0x180000       @ WXN, UWXN
        mcr     p15, 0, r0, c1, c0, 0

        @ The other modes read the processor's real identification.
        mrc     p15, 0, r0, c0, c0, 0   @ MIDR
        mcr     p15, 4, r0, c0, c0, 0   @ VPIDR
        mrc     p15, 0, r0, c0, c0, 5   @ MPIDR
        mcr     p15, 4, r0, c0, c0, 5   @ VMPIDR

        @ With the interrupt controller's system-register interface: let
        @ the lower modes use it, and its virtual interface stays off.
        mrc     p15, 0, r0, c0, c1, 1   @ ID_PFR1
        tst     r0, #0xf0000000
        moveq   pc, lr
        mrc     p15, 4, r0, c12, c9, 5  @ ICC_HSRE
        orr     r0, r0, #0x9            @ SRE, Enable
        mcr     p15, 4, r0, c12, c9, 5
        isb
        mrc     p15, 4, r0, c12, c9, 5
        tst     r0, #1
        moveq   pc, lr                  @ SRE did not stick
        mov     r0, #0
        mcr     p15, 4, r0, c12, c11, 0 @ ICH_HCR
        mov     pc, lr
        END_HYP_CODE
END_ROUTINE hyp_stub_install

@ The HYP vector table.  HVBAR ignores the low five bits, so it lies on 32
@ bytes of the image (the load address is a multiple of 32 in HYP mode).
        ALIGN32_NOP
        .global hyp_stub_vectors
        .type   hyp_stub_vectors, %object
hyp_stub_vectors:
        b       .                       @ 0x00 not used
        b       .                       @ 0x04 undefined instruction in HYP
        b       .                       @ 0x08 HVC executed in HYP mode
        b       .                       @ 0x0c prefetch abort in HYP
        b       .                       @ 0x10 data abort in HYP
        b       hyp_stub_hvc            @ 0x14 HYP trap: HVC from PL1
        b       .                       @ 0x18 IRQ
        b       .                       @ 0x1c FIQ
        .size   hyp_stub_vectors, . - hyp_stub_vectors

@ The HVC handler, in HYP mode: r0 = function, r1 = argument.
        HYP_CODE
ROUTINE hyp_stub_hvc
        teq     r0, #HYP_STUB_SET_VECTORS
        mcreq   p15, 4, r1, c12, c0, 0  @ HVBAR := r1
        ereteq                          @ r0 is already 0
        teq     r0, #HYP_STUB_JUMP
        moveq   pc, r1                  @ on in HYP mode
        movw    r0, #(HYP_STUB_ERROR & 0xffff)
        movt    r0, #(HYP_STUB_ERROR >> 16)
        eret
END_ROUTINE hyp_stub_hvc

@ r0 = new HYP vector base.  Called from a PL1 mode while hyp_stub_vectors
@ is installed; returns r0 = 0.  (Called in HYP mode with
@ hyp_reentry_vectors installed, the HVC is taken at that table's 0x08
@ entry and does not return.)
ROUTINE hyp_set_vectors
        mov     r1, r0
        mov     r0, #HYP_STUB_SET_VECTORS
        hvc     #0
        mov     pc, lr
END_ROUTINE hyp_set_vectors

@ r0 = address: continues there in HYP mode; does not return.
ROUTINE hyp_jump
        mov     r1, r0
        mov     r0, #HYP_STUB_JUMP
        hvc     #0
1:      b       1b
END_ROUTINE hyp_jump
        END_HYP_CODE
