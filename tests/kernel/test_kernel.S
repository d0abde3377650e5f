@ The test kernel: a bare-metal program that the boot image carries and
@ enters in place of the real kernel.  It records the state it was entered
@ in, checks its own body against the checksum sealed into it at build time,
@ prints one machine-readable line over ARM semihosting and stops QEMU.
@
@ It runs on ARMv4 and every later core, wherever it was placed (everything
@ is addressed relative to the program counter), as a raw binary entered at
@ its first byte.  It uses no stack and no memory outside itself, apart from
@ reading the 16 KiB below its entry address where the start-up leaves its
@ section map.
@
@ File layout (offsets from the first byte):
@   0x000  branch to kernel_main
@   0x004  magic "TKRN" (0x4e524b54)
@   0x008  body length: bytes from 0x200 to the end of the file (any
@          length; the file need not end on a word)
@   0x00c  body checksum over those bytes (see hash_words)
@   0x010  record: the values gathered at entry (100 bytes)
@   0x074  line buffer (396 bytes)
@   0x200  body: this code, then filler (real ARM code, or generated words)
@ The length and the checksum are filled in by seal_kernel.py; the record
@ and the line buffer lie outside the checksummed body, so writing them does
@ not disturb the check.
@
@ The report line, one line, fields separated by single spaces, every value
@ eight lower-case hex digits:
@   TALVO-TEST-KERNEL r0= r1= r2= cpsr= sctlr= midr= hsctlr= hvbar=
@     entry= size= map= mapm= mapm255= mapm256= maptab= hcr= hcptr= hstr=
@     hdcr= vpidr= vmpidr= mpidr= hsre= ichhcr= body=ok|bad
@ r0-r2, cpsr: as at entry.  sctlr, midr: CP15 c1 and c0 as read at entry.
@ hsctlr, hvbar: the HYP control register and vector base when entered in
@ HYP mode, 0 otherwise.  entry: the address of the first byte.  size: the
@ whole file's length.  maptab: the section map's address, (entry - SECTION_MAP_SIZE)
@ rounded down to 16 KiB; map: hash_words over its 16 KiB; mapm, mapm255,
@ mapm256: its entries for the MiB that holds entry, and the 255th and 256th
@ MiB above it (indices taken modulo 4096).  With entry below the map's size there
@ is no such place: maptab and the four map fields are 0.
@ hcr, hcptr, hstr, hdcr, vpidr, vmpidr, mpidr: the hypervisor registers
@ the start-up's HYP stub sets, and the processor's own MPIDR, when entered
@ in HYP mode, 0 otherwise.  hsre, ichhcr: the interrupt controller's
@ ICC_HSRE and ICH_HCR when in HYP mode on a core with the controller's
@ system-register interface (ID_PFR1[31:28] not 0; ICH_HCR only once
@ ICC_HSRE.SRE is set), 0 otherwise.
@
@ Exit: SYS_EXIT with ADP_Stopped_ApplicationExit (QEMU exits with status
@ 0) when the body checksum matches, ADP_Stopped_RunTimeErrorUnknown
@ (status 1) when it does not.

#include "startup/layout.h"
#include "tests/kernel/put_field.inc"

        .syntax unified
        .arch   armv4
        .arm

        .equ    KERNEL_MAGIC, 0x4e524b54
        .equ    BODY_OFFSET, 0x200
        .equ    RECORD, 0x10
        .equ    LINE, 0x74

        @ Record slots (byte offsets from the first byte of the file).
        .equ    R_R0, RECORD + 0
        .equ    R_R1, RECORD + 4
        .equ    R_R2, RECORD + 8
        .equ    R_CPSR, RECORD + 12
        .equ    R_SCTLR, RECORD + 16
        .equ    R_MIDR, RECORD + 20
        .equ    R_HSCTLR, RECORD + 24
        .equ    R_HVBAR, RECORD + 28
        .equ    R_ENTRY, RECORD + 32
        .equ    R_SIZE, RECORD + 36
        .equ    R_SUM, RECORD + 40
        .equ    R_MAP, RECORD + 44
        .equ    R_MAPM, RECORD + 48
        .equ    R_MAPM255, RECORD + 52
        .equ    R_MAPM256, RECORD + 56
        .equ    R_MAPTAB, RECORD + 60
        .equ    R_HCR, RECORD + 64
        .equ    R_HCPTR, RECORD + 68
        .equ    R_HSTR, RECORD + 72
        .equ    R_HDCR, RECORD + 76
        .equ    R_VPIDR, RECORD + 80
        .equ    R_VMPIDR, RECORD + 84
        .equ    R_MPIDR, RECORD + 88
        .equ    R_HSRE, RECORD + 92
        .equ    R_ICHHCR, RECORD + 96
        .equ    RECORD_END, RECORD + 100

        .equ    MODE_MASK, 0x1f
        .equ    MODE_HYP, 0x1a

        .equ    SYS_WRITE0, 0x04
        .equ    SYS_EXIT, 0x18
        .equ    ADP_STOPPED_APPLICATION_EXIT, 0x20026
        .equ    ADP_STOPPED_RUNTIME_ERROR, 0x20023

@ base: the kernel's first byte, for the whole program.
base    .req    r11
@ cursor: the next free byte of the line buffer while the line is built.
cursor  .req    r10

        .section .text.kernel, "ax", %progbits
        .global kernel_start
kernel_start:
        b       kernel_main
        .word   KERNEL_MAGIC
        .word   0                       @ body length, sealed at build time
        .word   0                       @ body checksum, sealed at build time
        .space  BODY_OFFSET - RECORD    @ record and line buffer

        .type   kernel_main, %function
kernel_main:
        @ Nothing but the program counter has changed since entry.
        adr     base, kernel_start
        add     r3, base, #R_R0
        stmia   r3, {r0, r1, r2}
        mrs     r0, cpsr
        mrc     p15, 0, r1, c1, c0, 0   @ SCTLR
        mrc     p15, 0, r2, c0, c0, 0   @ MIDR
        add     r3, base, #R_CPSR
        stmia   r3, {r0, r1, r2}

        @ HYP mode only: the HYP control register and vector base (generic
        @ coprocessor encodings, so the file still assembles for ARMv4).
        mov     r1, #0
        mov     r2, #0
        and     r0, r0, #MODE_MASK
        cmp     r0, #MODE_HYP
        mrceq   p15, 4, r1, c1, c0, 0   @ HSCTLR
        mrceq   p15, 4, r2, c12, c0, 0  @ HVBAR
        str     r1, [base, #R_HSCTLR]
        str     r2, [base, #R_HVBAR]

        @ HYP mode only: what the HYP stub leaves in the hypervisor registers.
        add     r3, base, #R_HCR
        add     r2, base, #RECORD_END
        mov     r1, #0
1:      str     r1, [r3], #4
        cmp     r3, r2
        blo     1b
        cmp     r0, #MODE_HYP
        bne     2f
        @ slot := the CP15 register (opc1, CRn, CRm, opc2).
        .macro  RECORD_CP15 slot, opc1, crn, crm, opc2
        mrc     p15, \opc1, r1, \crn, \crm, \opc2
        str     r1, [base, #\slot]
        .endm
        RECORD_CP15 R_HCR, 4, c1, c1, 0
        RECORD_CP15 R_HCPTR, 4, c1, c1, 2
        RECORD_CP15 R_HSTR, 4, c1, c1, 3
        RECORD_CP15 R_HDCR, 4, c1, c1, 1
        RECORD_CP15 R_VPIDR, 4, c0, c0, 0
        RECORD_CP15 R_VMPIDR, 4, c0, c0, 5
        RECORD_CP15 R_MPIDR, 0, c0, c0, 5
        mrc     p15, 0, r1, c0, c1, 1   @ ID_PFR1
        tst     r1, #0xf0000000
        beq     2f
        mrc     p15, 4, r1, c12, c9, 5  @ ICC_HSRE
        str     r1, [base, #R_HSRE]
        tst     r1, #1
        mrcne   p15, 4, r1, c12, c11, 0 @ ICH_HCR
        strne   r1, [base, #R_ICHHCR]
2:

        str     base, [base, #R_ENTRY]
        ldr     r1, [base, #8]
        add     r0, r1, #BODY_OFFSET
        str     r0, [base, #R_SIZE]

        @ The body checksum.
        add     r0, base, #BODY_OFFSET
        bl      hash_words
        str     r0, [base, #R_SUM]

        @ The section map 16 KiB below the entry, rounded down to 16 KiB.
        mov     r0, #0
        str     r0, [base, #R_MAPTAB]
        str     r0, [base, #R_MAP]
        str     r0, [base, #R_MAPM]
        str     r0, [base, #R_MAPM255]
        str     r0, [base, #R_MAPM256]
        cmp     base, #SECTION_MAP_SIZE
        blo     format_line
        sub     r4, base, #SECTION_MAP_SIZE
        mov     r4, r4, lsr #14
        mov     r4, r4, lsl #14
        str     r4, [base, #R_MAPTAB]
        mov     r0, r4
        mov     r1, #SECTION_MAP_SIZE
        bl      hash_words
        str     r0, [base, #R_MAP]
        mov     r0, base, lsr #20
        ldr     r1, [r4, r0, lsl #2]
        str     r1, [base, #R_MAPM]
        add     r1, r0, #255
        mov     r1, r1, lsl #20
        mov     r1, r1, lsr #20
        ldr     r1, [r4, r1, lsl #2]
        str     r1, [base, #R_MAPM255]
        add     r1, r0, #256
        mov     r1, r1, lsl #20
        mov     r1, r1, lsr #20
        ldr     r1, [r4, r1, lsl #2]
        str     r1, [base, #R_MAPM256]

format_line:
        add     cursor, base, #LINE
        adr     r0, kernel_tag
1:      ldrb    r2, [r0], #1
        cmp     r2, #0
        strbne  r2, [cursor], #1
        bne     1b

        @ One " name=value" field from a record slot.
        .macro  FIELD name, slot
        adr     r0, 8f
        ldr     r1, [base, #\slot]
        bl      put_field
        b       9f
8:      .asciz  "\name"
        .balign 4
9:
        .endm

        FIELD   r0, R_R0
        FIELD   r1, R_R1
        FIELD   r2, R_R2
        FIELD   cpsr, R_CPSR
        FIELD   sctlr, R_SCTLR
        FIELD   midr, R_MIDR
        FIELD   hsctlr, R_HSCTLR
        FIELD   hvbar, R_HVBAR
        FIELD   entry, R_ENTRY
        FIELD   size, R_SIZE
        FIELD   map, R_MAP
        FIELD   mapm, R_MAPM
        FIELD   mapm255, R_MAPM255
        FIELD   mapm256, R_MAPM256
        FIELD   maptab, R_MAPTAB
        FIELD   hcr, R_HCR
        FIELD   hcptr, R_HCPTR
        FIELD   hstr, R_HSTR
        FIELD   hdcr, R_HDCR
        FIELD   vpidr, R_VPIDR
        FIELD   vmpidr, R_VMPIDR
        FIELD   mpidr, R_MPIDR
        FIELD   hsre, R_HSRE
        FIELD   ichhcr, R_ICHHCR

        ldr     r0, [base, #R_SUM]
        ldr     r1, [base, #12]
        cmp     r0, r1
        adreq   r0, body_ok
        adrne   r0, body_bad
        moveq   r5, #0                  @ r5: 0 when the body is intact
        movne   r5, #1
1:      ldrb    r2, [r0], #1
        strb    r2, [cursor], #1
        cmp     r2, #0
        bne     1b

        mov     r0, #SYS_WRITE0
        add     r1, base, #LINE
        svc     #0x123456

        mov     r0, #SYS_EXIT
        cmp     r5, #0
        ldreq   r1, =ADP_STOPPED_APPLICATION_EXIT
        ldrne   r1, =ADP_STOPPED_RUNTIME_ERROR
        svc     #0x123456
        @ Without semihosting there is nowhere to go.
2:      b       2b
        .size   kernel_main, . - kernel_main

@ hash_words: r0 = address (word aligned), r1 = length in bytes.  Returns
@ in r0, for every word w in order starting from h = 0x811c9dc5:
@ h = (h XOR w) * 0x01000193 (mod 2^32); a last partial word counts as its
@ bytes zero-extended (little-endian), so a body may end at any byte and no
@ byte after it is read.  Clobbers r1-r3, r5.
        .type   hash_words, %function
hash_words:
        ldr     r3, =0x811c9dc5
        ldr     r5, =0x01000193
        add     r1, r0, r1
1:      add     r2, r0, #4
        cmp     r2, r1
        bhi     2f
        ldr     r2, [r0], #4
        eor     r3, r3, r2
        mul     r2, r5, r3
        mov     r3, r2
        b       1b
2:      cmp     r0, r1
        beq     4f
        mov     r2, #0                  @ the tail, gathered from its last byte
3:      ldrb    r5, [r1, #-1]!
        orr     r2, r5, r2, lsl #8
        cmp     r1, r0
        bhi     3b
        eor     r3, r3, r2
        ldr     r5, =0x01000193
        mul     r2, r5, r3
        mov     r3, r2
4:      mov     r0, r3
        mov     pc, lr
        .size   hash_words, . - hash_words

        PUT_FIELD_ROUTINE cursor

        .ltorg
kernel_tag:
        .asciz  "TALVO-TEST-KERNEL"
        .balign 4                       @ in reach of adr from far away
body_ok:
        .asciz  " body=ok\n"
        .balign 4
body_bad:
        .asciz  " body=bad\n"
        .balign 4
