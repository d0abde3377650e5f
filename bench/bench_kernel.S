@ The target benchmark's kernel: this short routine followed by the
@ benchmark's payload (real ARM code, carried only as data).  It sums every
@ word of the kernel, itself included, prints "sum AAAAAAAA BBBBBBBB" over
@ semihosting and ends QEMU, so that a run under the image shows that the
@ image unpacked the kernel it was given.  Position-independent; uses no
@ stack.  PAYLOAD_SIZE (a multiple of 16) is given to the assembler.
        .arch   armv4
        .syntax unified
        .arm
        .text
        .global _start
_start:
        adr     r4, _start
        ldr     r5, kernel_size
        add     r5, r4, r5
        mov     r6, #0                  @ sum of the words
        mov     r7, #0                  @ sum of the running sums
1:      ldmia   r4!, {r0-r3}
        add     r6, r6, r0
        add     r7, r7, r6
        add     r6, r6, r1
        add     r7, r7, r6
        add     r6, r6, r2
        add     r7, r7, r6
        add     r6, r6, r3
        add     r7, r7, r6
        cmp     r4, r5
        blo     1b

        adr     r1, message + 4
        mov     r0, r6
        bl      put_hex
        add     r1, r1, #1
        mov     r0, r7
        bl      put_hex
        mov     r0, #4                  @ SYS_WRITE0
        adr     r1, message
        svc     0x123456
        mov     r0, #0x18               @ SYS_EXIT
        ldr     r1, exit_success
        svc     0x123456
2:      b       2b

@ Writes r0 as eight hexadecimal digits at r1 and advances r1.
put_hex:
        mov     r3, #8
3:      mov     r2, r0, lsr #28
        cmp     r2, #10
        addlo   r2, r2, #'0'
        addhs   r2, r2, #('a' - 10)
        strb    r2, [r1], #1
        mov     r0, r0, lsl #4
        subs    r3, r3, #1
        bne     3b
        mov     pc, lr

exit_success:
        .word   0x20026                 @ ADP_Stopped_ApplicationExit
kernel_size:
        .word   end - _start + PAYLOAD_SIZE
message:
        .ascii  "sum xxxxxxxx xxxxxxxx\n\0"
        .balign 16
end:
