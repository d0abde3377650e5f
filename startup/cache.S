@ Cache and MMU control for every processor the image runs on, from cores
@ older than the ARM7 family to ARMv7 and later.
@
@ Three entry points serve the start-up sequence:
@   enable_caches           caches and write buffer on; with an MMU, first a
@                           flat 1 MiB section map and the MMU; with a
@                           protection unit, one region over everything
@   disable_caches          MMU or protection unit and data cache off
@   clean_caches_for_range  r0 = start, r1 = end: memory brought up to date
@                           with the data cache, instruction cache invalidated
@ Each picks the routine for the running processor from cpu_cache_op_table
@ by the main ID register.
@
@ Calling rules.  No stack and no memory besides the section map (and the
@ region caches_clean_v4_by_reading reads).  Every routine may overwrite
@ r0-r3, r5, r9-r12, lr and the flags, nothing else: r4 (kernel destination
@ with the caches-not-yet-on mark in bit 0), r6 (the self-move's
@ displacement), r7, r8 and sp belong to the start-up.  A routine that calls
@ another keeps its return address in r11.  No SPSR, mode or interrupt mask
@ is touched.
@
@ Inside this file:
@   r3  slot offset while dispatching (8 on, 12 off, 16 clean)
@   r9  the MIDR that the dispatch read, for the chosen routine
@   r11 the return address of a routine that calls build_section_map
@
@ Instruction sets.  Every instruction on a path that a core executes must
@ exist on that core: returns are MOV pc, lr (no BX on ARMv4), and the
@ routines of the CPUID-scheme row, which ARMv6 cores of the ARM11 family
@ (arm1176, arm11mpcore) also reach, use the CP15 forms of the barriers
@ (c7,c5,4 flush prefetch buffer, c7,c10,4 drain write buffer), which ARMv6
@ has and ARMv7 executes once SCTLR.CP15BEN is set.
@
@ Why each step's maintenance is there (no emulator models caches, so this
@ is argued, not observed):
@ - Before the MMU goes on, the write buffer is drained so that the section
@   map is in memory when the table walker reads it (the walker reads
@   memory, not the data cache; on ARMv7 TTBR0's walk attributes say
@   uncached), and the TLBs are invalidated so that no
@   stale translation from the bootloader's regime survives.  After it, the
@   TLBs are invalidated once more against entries fetched speculatively
@   while the table was being switched.
@ - Turning caches off does not clean: the start-up cleans first.  The off
@   routines invalidate what must not be used by the kernel (stale lines,
@   TLB entries of the flat map, branch predictions).
@ - A clean writes the data cache back (the kernel, or the moved image, must
@   reach memory before it is fetched as instructions or read with the
@   caches off) and invalidates the instruction cache, which may hold what
@   was at those addresses before.  With the mark set the start-up has not
@   turned the data cache on itself, so there is nothing of ours in it; the
@   instruction side is invalidated anyway where the routine does so
@   unconditionally.

#include "startup/layout.h"
#include "startup/asm_macros.inc"
#include "startup/sequence_registers.inc"

        .syntax unified
        .arm
        @ Everything here must run on ARMv4: assembling for it lets nothing
        @ later slip in (the later cores' operations are all CP15 transfers).
        .arch   armv4

@ SCTLR bits the routines change.
        .equ    CR_M, 0x1               @ MMU or protection unit
        .equ    CR_A, 0x2               @ alignment checking
        .equ    CR_C, 0x4               @ data or unified cache
        .equ    CR_W, 0x8               @ write buffer
        .equ    CR_P, 0x10              @ 32-bit exception handlers (ARMv4/v5)
        .equ    CR_D, 0x20              @ 32-bit data addresses; CP15BEN on ARMv7
        .equ    CR_I, 0x1000            @ instruction cache
        .equ    CR_RR, 0x4000           @ round-robin replacement
        .equ    CR_U, 0x400000          @ unaligned access
        .equ    CR_TRE, 0x10000000      @ TEX remap

@ Section descriptor pieces: full access, domain 0, section type; inside
@ the window the caller's attribute value, outside it 0x10 (not cacheable,
@ not bufferable; execute-never on ARMv7).
        .equ    SECTION_AP, 0xc00
        .equ    SECTION_TYPE, 0x02
        .equ    SECTION_OUTSIDE, 0x10
        .equ    SECTION_B, 0x04
        .equ    ATTR_V4, 0x1e           @ bufferable, cacheable, bit 4 set
        .equ    ATTR_V7, 0x0e           @ normal write-back, executable

@ Slot offsets within a row of cpu_cache_op_table.
        .equ    SLOT_ON, 8
        .equ    SLOT_OFF, 12
        .equ    SLOT_CLEAN, 16

@ SCTLR.CP15BEN on, so that the CP15 barrier forms may be used.  When the
@ bit was clear the write is synchronised before any such form runs: on
@ ARMv7 (a cache type register of the ARMv7 format) with the ISB
@ instruction, since the CP15 form is what the bit has just enabled; a core
@ without that format (ARMv6, whose CP15 barriers need no enable) flushes
@ the prefetch buffer with the CP15 form, the ISB instruction not existing
@ there.  Overwrites \tmp and \zero.
        .macro  CP15_BARRIERS_ON tmp, zero
        mrc     p15, 0, \tmp, c1, c0, 0
        tst     \tmp, #CR_D
        bne     .Lcp15_barriers_on\@
        orr     \tmp, \tmp, #CR_D
        mcr     p15, 0, \tmp, c1, c0, 0
        mrc     p15, 0, \tmp, c0, c0, 1         @ CTR
        and     \tmp, \tmp, #0xe0000000
        teq     \tmp, #0x80000000               @ ARMv7 format?
        movne   \zero, #0
        mcrne   p15, 0, \zero, c7, c5, 4        @ flush prefetch buffer
        bne     .Lcp15_barriers_on\@
armv7_only_isb_\@:                             @ checked by the cache tests
        .arch   armv7-a
        isb
        .arch   armv4
.Lcp15_barriers_on\@:
        .endm

@ Return at once when the caches-not-yet-on mark is set: the start-up has
@ not turned the data cache on, so nothing of ours is waiting in it.
        .macro  RETURN_IF_CACHES_NOT_ON
        tst     kdest, #1
        movne   pc, lr
        .endm

@ MMU (or protection unit), data cache and write buffer off; the
@ instruction-cache enable bit stays as it is.  Overwrites r0.
        .macro  CONTROL_OFF_MCW
        mrc     p15, 0, r0, c1, c0, 0
        bic     r0, r0, #(CR_M | CR_C | CR_W)
        mcr     p15, 0, r0, c1, c0, 0
        .endm

        .section .startup.cache, "ax", %progbits

@ ---------------------------------------------------------------- entries

        ALIGN32_NOP
ROUTINE enable_caches
        mov     r3, #SLOT_ON
        b       cache_op_dispatch
END_ROUTINE enable_caches

        ALIGN32_NOP
ROUTINE disable_caches
        mov     r3, #SLOT_OFF
        b       cache_op_dispatch
END_ROUTINE disable_caches

        ALIGN32_NOP
ROUTINE clean_caches_for_range
        mov     r3, #SLOT_CLEAN
        @ falls through
END_ROUTINE clean_caches_for_range

@ r3 = slot offset.  Runs the slot of the first row whose (MIDR XOR id) AND
@ mask is 0; the last row matches everything.  Keeps r0 and r1 (the range)
@ and leaves the MIDR in r9; overwrites r2, r10 and r12.
ROUTINE cache_op_dispatch
        mrc     p15, 0, r9, c0, c0, 0   @ MIDR
        adr     r12, cpu_cache_op_table
1:      ldmia   r12, {r2, r10}          @ id, mask
        eor     r2, r2, r9
        tst     r2, r10
        addne   r12, r12, #20
        bne     1b
        add     pc, r12, r3             @ the row's slot, executed in place
END_ROUTINE cache_op_dispatch

@ ---------------------------------------------------------------- table

@ A slot: one instruction, executed in place by the dispatch: a branch to
@ the routine, or a return to the caller for none.
        .macro  SLOT routine
        .ifc    \routine, none
        mov     pc, lr
        .else
        b       \routine
        .endif
        .endm

@ One row: id, mask, then the slots for on, off and clean.
        .macro  ROW id, mask, on, off, clean
        .word   \id, \mask
        SLOT    \on
        SLOT    \off
        SLOT    \clean
        .endm

        .global cpu_cache_op_table
        .type   cpu_cache_op_table, %object
cpu_cache_op_table:
        @ ARM, identification older than ARM7: nothing.
        ROW 0x41000000, 0xff00f000, none, none, none
        @ ARM7 format, ARMv3, parts 0x700-0x71f: nothing.
        ROW 0x41007000, 0xfff8fe00, none, none, none
        @ ARM720T.
        ROW 0x41807200, 0xffffff00, caches_on_vmsa_v4, caches_off_vmsa_v4, none
        @ ARM740T: protection unit, unified cache.
        ROW 0x41007400, 0xff00ff00, caches_on_pmsa_v3, caches_off_pmsa_v3, caches_clean_pmsa_v3
        @ ARM940T, ARM946E-S: protection unit, separate caches.
        ROW 0x41009400, 0xff00ff00, caches_on_pmsa_v4, caches_off_pmsa_v4, caches_clean_pmsa_v4
        @ ARM926EJ-S.
        ROW 0x41069260, 0xff0ffff0, caches_on_vmsa_v4, caches_off_vmsa_v4, caches_clean_v5tej
        @ Any other ARM7-format identification: nothing.
        ROW 0x00007000, 0x0000f000, none, none, none
        @ StrongARM SA-110 and SA-1100.
        ROW 0x4401a100, 0xffffffe0, caches_on_vmsa_v4, caches_off_vmsa_v4, caches_clean_v4_by_reading
        @ StrongARM SA-1110.
        ROW 0x6901b110, 0xfffffff0, caches_on_vmsa_v4, caches_off_vmsa_v4, caches_clean_v4_by_reading
        @ Implementer 0x56, ARMv5TE, parts 0x690-0x69f.
        ROW 0x56056900, 0xffffff00, caches_on_vmsa_v4, caches_off_vmsa_v4, caches_clean_v4_by_reading
        @ Implementer 0x56, variant 1, ARMv5TE, parts 0x800-0x8ff.
        ROW 0x56158000, 0xfffff000, caches_on_vmsa_v4, caches_off_vmsa_v4, caches_clean_v5tej
        @ Implementer 0x56, any other ARMv5TE.
        ROW 0x56050000, 0xff0f0000, caches_on_vmsa_v4, caches_off_vmsa_v4, caches_clean_v5tej
        @ Implementer 0x66, part 0x526.
        ROW 0x66015261, 0xff01fff1, caches_on_fa526_core, caches_off_vmsa_v4, caches_clean_fa526_core
        @ Any ARMv4T.
        ROW 0x00020000, 0x000f0000, caches_on_vmsa_v4, caches_off_vmsa_v4, caches_clean_v4_by_reading
        @ Any ARMv5TE.
        ROW 0x00050000, 0x000f0000, caches_on_vmsa_v4, caches_off_vmsa_v4, caches_clean_v4_by_reading
        @ Any ARMv5TEJ.
        ROW 0x00060000, 0x000f0000, caches_on_vmsa_v4, caches_off_vmsa_v4, caches_clean_v5tej
        @ ARMv6, ARM11 part numbers.
        ROW 0x0007b000, 0x000ff000, caches_on_vmsa_v6, caches_off_vmsa_v4, caches_clean_v6
        @ CPUID scheme: ARMv7 and later, and the later ARM11 cores.
        ROW 0x000f0000, 0x000f0000, caches_on_v7, caches_off_v7, caches_clean_v7
        @ Everything else: caches and MMU as found.
        ROW 0x00000000, 0x00000000, none, none, none
        .size   cpu_cache_op_table, . - cpu_cache_op_table

@ ---------------------------------------------------------------- section map

@ r5 = attribute value for cacheable sections.  Writes the flat map of
@ 4096 one-MiB sections into the 16 KiB at (kernel destination - 16 KiB)
@ rounded down to 16 KiB, and returns its address in r3.  Cacheable are
@ the sections whose base lies in the 256 MiB window from the table's
@ address rounded down to 256 KiB (the end computed in 32 bits: a window
@ from 0xf0000000 up wraps and holds nothing), and the MiB holding this
@ code and the next one, wherever they lie, so that the decoder runs
@ cached.  Keeps r5, r10 and r11; overwrites r0-r3, r9 and r12.
ROUTINE build_section_map
        sub     r3, kdest, #SECTION_MAP_SIZE
        mov     r3, r3, lsr #14
        mov     r3, r3, lsl #14         @ table
        mov     r9, r3, lsr #18
        mov     r9, r9, lsl #18         @ window start w
        add     r12, r9, #0x10000000    @ window end e
        mov     r1, #0                  @ section base i << 20
        mov     r2, r3
1:      orr     r0, r1, #SECTION_AP
        orr     r0, r0, #SECTION_TYPE
        cmp     r1, r9                  @ w <= base ...
        cmphs   r12, r1                 @ ... and base < e
        orrhi   r0, r0, r5
        orrls   r0, r0, #SECTION_OUTSIDE
        str     r0, [r2], #4
        adds    r1, r1, #0x100000
        bne     1b                      @ until the base wraps past 4 GiB

        @ The running code's MiB and the next (there is none after the
        @ last MiB; writing it would land past the table).
        adr     r0, build_section_map
        mov     r0, r0, lsr #20
        orr     r1, r5, #SECTION_AP
        orr     r1, r1, #SECTION_B
        orr     r2, r1, r0, lsl #20
        str     r2, [r3, r0, lsl #2]
        add     r0, r0, #1
        cmp     r0, #0x1000
        orrlo   r2, r1, r0, lsl #20
        strlo   r2, [r3, r0, lsl #2]
        mov     pc, lr
END_ROUTINE build_section_map

@ r0 = control value, r3 = table.  MMU, cache and write buffer on with the
@ table, all domains manager.  The control write, its read-back and the
@ return lie in one 32-byte block, so that they come from one cache line
@ whatever the new setting does to instruction fetch; the return depends on
@ the value read back, so it waits for the write to take effect.
@ Overwrites r0 and r1.
ROUTINE mmu_enable_common
        orr     r0, r0, #(CR_M | CR_C | CR_W)
        mcr     p15, 0, r3, c2, c0, 0   @ translation table base
        mvn     r1, #0
        mcr     p15, 0, r1, c3, c0, 0   @ domain access: all manager
        b       1f
        ALIGN32_NOP
1:      mcr     p15, 0, r0, c1, c0, 0
        mrc     p15, 0, r0, c1, c0, 0
        sub     pc, lr, r0, lsr #32     @ pc := lr, after the read
END_ROUTINE mmu_enable_common

@ ---------------------------------------------------------------- caches on

@ ARMv6 ARM11: no alignment faults, unaligned access on; then as ARMv4.
ROUTINE caches_on_vmsa_v6
        mrc     p15, 0, r0, c1, c0, 0
        bic     r0, r0, #CR_A
        orr     r0, r0, #CR_U
        mcr     p15, 0, r0, c1, c0, 0
        @ falls through
END_ROUTINE caches_on_vmsa_v6

ROUTINE caches_on_vmsa_v4
        mov     r11, lr
        mov     r5, #ATTR_V4
        bl      build_section_map
        mov     r10, #(CR_I | CR_RR)
        orr     r10, r10, #(CR_P | CR_D)
vmsa_v4_mmu_on:
        @ r3 = table, r10 = control bits to add, r11 = return address.
        mov     r0, #0
        mcr     p15, 0, r0, c7, c10, 4  @ drain write buffer: table in memory
        mcr     p15, 0, r0, c8, c7, 0   @ invalidate TLBs
        mrc     p15, 0, r0, c1, c0, 0
        orr     r0, r0, r10
        bl      mmu_enable_common
        mov     r0, #0
        mcr     p15, 0, r0, c8, c7, 0   @ invalidate TLBs
        mov     pc, r11
END_ROUTINE caches_on_vmsa_v4

@ FA526: caches invalidated first, only the instruction-cache bit added.
ROUTINE caches_on_fa526_core
        mov     r11, lr
        mov     r5, #ATTR_V4
        bl      build_section_map
        mov     r0, #0
        mcr     p15, 0, r0, c7, c7, 0   @ invalidate instruction and data caches
        mov     r10, #CR_I
        b       vmsa_v4_mmu_on
END_ROUTINE caches_on_fa526_core

@ CPUID scheme.  With a VMSA (ID_MMFR0[3:0] not 0): section map, domain 0
@ client (so that execute-never is honoured), TTBCR for short descriptors
@ and TTBR0 alone, MMU on.  Without one (the R profile): caches only.
ROUTINE caches_on_v7
        mov     r11, lr
        CP15_BARRIERS_ON r0, r1
        mrc     p15, 0, r10, c0, c1, 4  @ ID_MMFR0
        ands    r10, r10, #0xf          @ r10: not 0 with a VMSA
        movne   r5, #ATTR_V7
        blne    build_section_map
        mov     r0, #0
        mcr     p15, 0, r0, c7, c10, 4  @ DSB: table in memory
        teq     r10, #0
        mcrne   p15, 0, r0, c8, c7, 0   @ TLBIALL
        mrc     p15, 0, r0, c1, c0, 0
        bic     r0, r0, #CR_TRE
        bic     r0, r0, #CR_A
        orr     r0, r0, #(CR_I | CR_RR)
        orr     r0, r0, #(CR_C | CR_W | CR_P | CR_D)
        orr     r0, r0, #CR_U
        teq     r10, #0
        orrne   r0, r0, #CR_M
        mcrne   p15, 0, r3, c2, c0, 0   @ TTBR0, walks uncached
        mvnne   r1, #2
        mcrne   p15, 0, r1, c3, c0, 0   @ DACR 0xfffffffd
        mrcne   p15, 0, r1, c2, c0, 2   @ TTBCR: EAE, PD0 and N cleared
        bicne   r1, r1, #0x80000000
        bicne   r1, r1, #0x17
        mcrne   p15, 0, r1, c2, c0, 2
        mov     r1, #0
        mcr     p15, 0, r1, c7, c5, 4   @ ISB
        mcr     p15, 0, r0, c1, c0, 0
        mrc     p15, 0, r0, c1, c0, 0
        mcr     p15, 0, r1, c7, c5, 4   @ ISB
        mov     pc, r11
END_ROUTINE caches_on_v7

@ ARM940T, ARM946E-S: region 7 over the whole address space (base 0, size
@ 4 GiB, enabled), cacheable, bufferable, full access on both sides.
ROUTINE caches_on_pmsa_v4
        mov     r0, #0x3f
        mcr     p15, 0, r0, c6, c7, 0   @ region 7, data
        mcr     p15, 0, r0, c6, c7, 1   @ region 7, instruction
        mov     r0, #0x80
        mcr     p15, 0, r0, c2, c0, 0   @ data cacheable
        mcr     p15, 0, r0, c2, c0, 1   @ instruction cacheable
        mcr     p15, 0, r0, c3, c0, 0   @ write buffer
        mov     r0, #0xc000
        mcr     p15, 0, r0, c5, c0, 1   @ instruction access permissions
        mcr     p15, 0, r0, c5, c0, 0   @ data access permissions
        mov     r0, #0
        mcr     p15, 0, r0, c7, c10, 4  @ drain write buffer
        mcr     p15, 0, r0, c7, c5, 0   @ invalidate instruction cache
        mcr     p15, 0, r0, c7, c6, 0   @ invalidate data cache
        mrc     p15, 0, r0, c1, c0, 0
        orr     r0, r0, #CR_I
        orr     r0, r0, #(CR_M | CR_C | CR_W | CR_D)
        mcr     p15, 0, r0, c1, c0, 0
        mov     r0, #0
        mcr     p15, 0, r0, c7, c5, 0   @ invalidate instruction cache
        mcr     p15, 0, r0, c7, c6, 0   @ invalidate data cache
        mov     pc, lr
END_ROUTINE caches_on_pmsa_v4

@ ARM740T: the same with one unified cache; the instruction-cache bit is
@ not touched.
ROUTINE caches_on_pmsa_v3
        mov     r0, #0x3f
        mcr     p15, 0, r0, c6, c7, 0   @ region 7
        mov     r0, #0x80
        mcr     p15, 0, r0, c2, c0, 0   @ cacheable
        mcr     p15, 0, r0, c3, c0, 0   @ write buffer
        mov     r0, #0xc000
        mcr     p15, 0, r0, c5, c0, 0   @ access permissions
        mov     r0, #0
        mcr     p15, 0, r0, c7, c0, 0   @ invalidate the cache
        mrc     p15, 0, r0, c1, c0, 0
        orr     r0, r0, #(CR_M | CR_C | CR_W)
        mcr     p15, 0, r0, c1, c0, 0
        mov     r0, #0
        mcr     p15, 0, r0, c7, c0, 0   @ invalidate the cache
        mov     pc, lr
END_ROUTINE caches_on_pmsa_v3

@ ---------------------------------------------------------------- caches off

ROUTINE caches_off_vmsa_v4
        CONTROL_OFF_MCW
        mov     r0, #0
        mcr     p15, 0, r0, c7, c7, 0   @ invalidate instruction and data caches
        mcr     p15, 0, r0, c8, c7, 0   @ invalidate TLBs
        mov     pc, lr
END_ROUTINE caches_off_vmsa_v4

@ ARMv7 keeps the write buffer bit (it reads as one there).  Only a core
@ with a VMSA has TLBs to invalidate: on one without (the R profile) the TLB
@ operation is not defined.
ROUTINE caches_off_v7
        mrc     p15, 0, r0, c1, c0, 0
        bic     r0, r0, #(CR_M | CR_C)
        mcr     p15, 0, r0, c1, c0, 0
        mrc     p15, 0, r1, c0, c1, 4   @ ID_MMFR0
        mov     r0, #0
        tst     r1, #0xf                @ VMSA support
        mcrne   p15, 0, r0, c8, c7, 0   @ TLBIALL
        mcr     p15, 0, r0, c7, c5, 6   @ BPIALL
        mcr     p15, 0, r0, c7, c10, 4  @ DSB
        mcr     p15, 0, r0, c7, c5, 4   @ ISB
        mov     pc, lr
END_ROUTINE caches_off_v7

ROUTINE caches_off_pmsa_v4
        CONTROL_OFF_MCW
        mov     r0, #0
        mcr     p15, 0, r0, c7, c10, 4  @ drain write buffer
        mcr     p15, 0, r0, c7, c6, 0   @ invalidate data cache
        mcr     p15, 0, r0, c7, c5, 0   @ invalidate instruction cache
        mov     pc, lr
END_ROUTINE caches_off_pmsa_v4

ROUTINE caches_off_pmsa_v3
        CONTROL_OFF_MCW
        mov     r0, #0
        mcr     p15, 0, r0, c7, c0, 0   @ invalidate the cache
        mov     pc, lr
END_ROUTINE caches_off_pmsa_v3

@ ---------------------------------------------------------------- clean

@ CPUID scheme: r0 = start, r1 = end.  The whole data cache when the core
@ offers whole-cache maintenance (ID_MMFR1[19:16]) or reports an ARMv6
@ cache type register (whose line-length field lies elsewhere: those cores
@ all clean their whole cache with c7,c14,0); otherwise line by line over
@ the range with the smallest data-cache line.  Keeps r6.
ROUTINE caches_clean_v7
        CP15_BARRIERS_ON r2, r3
        tst     kdest, #1
        bne     3f
        mov     r3, #0
        mrc     p15, 0, r2, c0, c1, 5   @ ID_MMFR1
        tst     r2, #0xf0000
        mrceq   p15, 0, r2, c0, c0, 1   @ CTR
        andeq   r5, r2, #0xe0000000
        teqeq   r5, #0x80000000         @ ARMv7 format?
        mcrne   p15, 0, r3, c7, c14, 0  @ clean and invalidate the whole data cache
        bne     3f
        mov     r2, r2, lsr #16
        and     r2, r2, #0xf
        mov     r3, #4
        mov     r3, r3, lsl r2          @ line size
        sub     r5, r3, #1
        bic     r0, r0, r5              @ first line
        sub     r1, r1, #1
        bic     r1, r1, r5              @ last line
        cmp     r0, r1
        bhi     3f
2:      mcr     p15, 0, r0, c7, c14, 1  @ DCCIMVAC
        teq     r0, r1
        add     r0, r0, r3
        bne     2b
3:      mov     r3, #0
        mcr     p15, 0, r3, c7, c10, 4  @ DSB
        mcr     p15, 0, r3, c7, c5, 0   @ ICIALLU
        mcr     p15, 0, r3, c7, c10, 4  @ DSB
        mcr     p15, 0, r3, c7, c5, 4   @ ISB
        mov     pc, lr
END_ROUTINE caches_clean_v7

@ ARMv6 ARM11: the instruction cache and the drain always, the data-side
@ work only once the start-up turned the caches on.
ROUTINE caches_clean_v6
        mov     r2, #0
        tst     kdest, #1
        mcreq   p15, 0, r2, c7, c14, 0  @ clean and invalidate data cache
        mcr     p15, 0, r2, c7, c5, 0   @ invalidate instruction cache
        mcreq   p15, 0, r2, c7, c15, 0  @ clean and invalidate unified cache
        mcr     p15, 0, r2, c7, c10, 4  @ drain write buffer
        mov     pc, lr
END_ROUTINE caches_clean_v6

ROUTINE caches_clean_v5tej
        RETURN_IF_CACHES_NOT_ON
1:      mrc     p15, 0, APSR_nzcv, c7, c14, 3   @ test, clean and invalidate
        bne     1b                      @ until the data cache is clean
        mov     r2, #0
        mcr     p15, 0, r2, c7, c5, 0   @ invalidate instruction cache
        mcr     p15, 0, r2, c7, c10, 4  @ drain write buffer
        mov     pc, lr
END_ROUTINE caches_clean_v5tej

@ Cores without a clean operation: reading as much memory as the data
@ cache holds evicts, and so writes back, every dirty line.  The size and
@ line length come from the cache type register, or are 64 KiB and 32 bytes
@ on a core without one (it reads as the MIDR, r9 from the dispatch).
ROUTINE caches_clean_v4_by_reading
        RETURN_IF_CACHES_NOT_ON
        mov     r2, #0x10000            @ size
        mov     r3, #32                 @ step
        mrc     p15, 0, r0, c0, c0, 1   @ cache type
        teq     r0, r9
        beq     1f
        mov     r1, r0, lsr #18
        and     r1, r1, #7
        mov     r2, #1024
        mov     r2, r2, lsl r1
        tst     r0, #0x4000
        addne   r2, r2, r2, lsr #1
        mov     r1, r0, lsr #12
        and     r1, r1, #3
        mov     r3, #8
        mov     r3, r3, lsl r1
1:      adr     r0, caches_clean_v4_by_reading
        bic     r0, r0, #63
        add     r2, r2, r0
2:      ldr     r1, [r0], r3
        teq     r0, r2
        bne     2b
        mov     r1, #0
        mcr     p15, 0, r1, c7, c5, 0   @ invalidate instruction cache
        mcr     p15, 0, r1, c7, c6, 0   @ invalidate data cache
        mcr     p15, 0, r1, c7, c10, 4  @ drain write buffer
        mov     pc, lr
END_ROUTINE caches_clean_v4_by_reading

ROUTINE caches_clean_fa526_core
        RETURN_IF_CACHES_NOT_ON
        mov     r2, #0
        mcr     p15, 0, r2, c7, c14, 0  @ clean and invalidate data cache
        mcr     p15, 0, r2, c7, c5, 0   @ invalidate instruction cache
        mcr     p15, 0, r2, c7, c10, 4  @ drain write buffer
        mov     pc, lr
END_ROUTINE caches_clean_fa526_core

@ ARM940T/946E-S: clean and invalidate every entry by index and segment,
@ segments 7 down to 0, indices 63 down to 0 within each.
ROUTINE caches_clean_pmsa_v4
        RETURN_IF_CACHES_NOT_ON
        mov     r2, #(7 << 5)
1:      orr     r3, r2, #(63 << 26)
2:      mcr     p15, 0, r3, c7, c14, 2
        subs    r3, r3, #(1 << 26)
        bcs     2b
        subs    r2, r2, #(1 << 5)
        bcs     1b
        mov     r2, #0
        mcr     p15, 0, r2, c7, c5, 0   @ invalidate instruction cache
        mcr     p15, 0, r2, c7, c10, 4  @ drain write buffer
        mov     pc, lr
END_ROUTINE caches_clean_pmsa_v4

@ ARM740T: its unified cache is write-through; invalidating it is enough.
ROUTINE caches_clean_pmsa_v3
        RETURN_IF_CACHES_NOT_ON
        mov     r2, #0
        mcr     p15, 0, r2, c7, c0, 0   @ invalidate the cache
        mov     pc, lr
END_ROUTINE caches_clean_pmsa_v3
