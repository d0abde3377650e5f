/* The firmware-path test kernel: one position-independent raw binary linked
 * at 0 and entered at its first byte.  Zero-initialised data and the stack
 * are part of the file, so that the unpacked kernel owns all the memory it
 * uses; the global offset table is fixed up by the entry code. */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(fw_kernel_start)

SECTIONS
{
  . = 0;
  .text : {
    KEEP(*(.text.start))
    *(.text .text.*)
    *(.rodata .rodata.*)
    . = ALIGN(4);
  }
  .got : {
    got_start = .;
    *(.got .got.plt)
    got_end = .;
  }
  .data : {
    *(.data .data.*)
    *(.bss .bss.* COMMON)
    . = ALIGN(8);
    . += 0x4000;
    stack_top = .;
  }
  /DISCARD/ : {
    *(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.note*) *(.ARM.attributes)
    *(.interp) *(.dynamic) *(.dynsym) *(.dynstr) *(.hash) *(.gnu.hash)
    *(.init_array*) *(.fini_array*)
  }
}
