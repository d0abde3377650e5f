/* The test kernel is one position-independent blob linked at 0: the header
 * words first, then the code.  Filler is appended to the raw binary by
 * seal_kernel.py, which also writes the body length and checksum. */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(kernel_start)

SECTIONS
{
  . = 0;
  .text : {
    KEEP(*(.text.kernel))
    *(.text .text.*)
    . = ALIGN(4);
  }
  /DISCARD/ : { *(.ARM.attributes) *(.ARM.exidx*) *(.comment) *(.note*) }
}
