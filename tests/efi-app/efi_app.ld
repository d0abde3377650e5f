/* Layout of the EFI test application, in the image's PE form: linked at 0,
 * the headers in the first IMAGE_HEADER_SIZE bytes, .text from there padded
 * to a page of that size, .data after it padded to IMAGE_FILE_ALIGNMENT,
 * every byte's link address its file offset.  Run through the C
 * preprocessor for those two values (startup/layout.h). */
#include "startup/layout.h"

OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(efi_app_entry)

SECTIONS
{
  . = 0;
  .header : { KEEP(*(.efi_header)) }
  ASSERT(SIZEOF(.header) == IMAGE_HEADER_SIZE, "the headers must fill exactly their page")

  .text IMAGE_HEADER_SIZE : {
    app_text_start = .;
    *(.text .text.*)
    *(.rodata .rodata.*)
    . = ALIGN(IMAGE_HEADER_SIZE);
  }
  app_text_size = SIZEOF(.text);

  .data : {
    app_data_start = .;
    *(.data .data.*)
    *(.bss .bss.* COMMON)
    . = ALIGN(IMAGE_FILE_ALIGNMENT);
  }
  /* Globals are reached relative to the program counter: nothing may need
   * a GOT slot, whose contents the firmware would not relocate. */
  .got : { *(.got .got.plt) }
  ASSERT(SIZEOF(.got) == 0, "no code may reach a global through the GOT")
  app_data_fsize = SIZEOF(.data);
  app_data_vsize = SIZEOF(.data);
  app_image_size = app_data_start + app_data_vsize;

  /DISCARD/ : {
    *(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.note .note.*)
    *(.interp) *(.dynamic) *(.dynsym) *(.dynstr) *(.hash) *(.gnu.hash)
    *(.init_array*) *(.fini_array*) *(.ctors*) *(.dtors*)
  }
  .ARM.attributes 0 : { KEEP(*(.ARM.attributes)) }
}

ASSERT(ADDR(.data) % IMAGE_HEADER_SIZE == 0, ".data must start on a page")
