/* The test loader: one position-independent blob linked at 0. */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(loader_start)

SECTIONS
{
  . = 0;
  .text : {
    KEEP(*(.text.loader))
    *(.text .text.*)
    . = ALIGN(4);
  }
  /DISCARD/ : { *(.ARM.attributes) *(.ARM.exidx*) *(.comment) *(.note*) }
}
