@ The stack-protector guard that libfdt's functions check, and the pin that
@ lets them run before the start-up has displaced the global offset table.
@
@ libfdt is position-independent code that reads __stack_chk_guard through a
@ GOT slot.  Until the start-up's fix-up that slot holds the guard's link
@ address, which is only right for an image running at address 0.  Callers
@ that run earlier (the memory-start check, the UEFI stub) bracket their libfdt
@ calls with stack_guard_pin, which writes the guard's running address into
@ the slot and returns what was there, and stack_guard_unpin, which puts that
@ value back, so that the fix-up (or a move before it) still finds the link
@ address there.  Both reach the slot and the guard pc-relatively and use no
@ GOT slot themselves.

        .syntax unified
        .arm
        @ Called before the processor is known (the memory-start check).
        .arch   armv4
        .text
        .section .text.stack_guard, "ax", %progbits

@ uint32_t stack_guard_pin(void)
        .global stack_guard_pin
        .type   stack_guard_pin, %function
stack_guard_pin:
        ldr     r1, 1f                  @ GOT base, pc-relative
2:      add     r1, pc, r1
        ldr     r2, 3f                  @ slot offset within the GOT
        add     r1, r1, r2              @ running address of the slot
        ldr     r2, 4f                  @ the guard, pc-relative
5:      add     r2, pc, r2
        ldr     r0, [r1]                @ value to restore
        str     r2, [r1]
        mov     pc, lr
1:      .word   _GLOBAL_OFFSET_TABLE_ - (2b + 8)
3:      .word   __stack_chk_guard(GOT)
4:      .word   __stack_chk_guard - (5b + 8)
        .size   stack_guard_pin, . - stack_guard_pin

@ void stack_guard_unpin(uint32_t previous)
        .global stack_guard_unpin
        .type   stack_guard_unpin, %function
stack_guard_unpin:
        ldr     r1, 1f
2:      add     r1, pc, r1
        ldr     r2, 3f
        str     r0, [r1, r2]
        mov     pc, lr
1:      .word   _GLOBAL_OFFSET_TABLE_ - (2b + 8)
3:      .word   __stack_chk_guard(GOT)
        .size   stack_guard_unpin, . - stack_guard_unpin

@ Called by a libfdt function whose frame guard no longer matches.
        .global __stack_chk_fail
        .type   __stack_chk_fail, %function
__stack_chk_fail:
        b       halt_on_stack_corruption
        .size   __stack_chk_fail, . - __stack_chk_fail

@ The guard lives in the file-backed data, which the start-up never clears,
@ so its value is the same before and after the fix-up.
        .section .data.stack_guard, "aw", %progbits
        .balign 4
        .global __stack_chk_guard
        .type   __stack_chk_guard, %object
__stack_chk_guard:
        .word   0x5a3c96e1
        .size   __stack_chk_guard, 4
