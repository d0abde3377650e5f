/* Layout of the EFI test application, in the image's PE form: linked at 0,
 * headers in the first 4 KiB, .text from 0x1000 padded to a page, .data
 * after it padded to 0x200, every byte's link address its file offset. */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(efi_app_entry)

SECTIONS
{
  . = 0;
  .header : { KEEP(*(.efi_header)) }
  ASSERT(SIZEOF(.header) == 0x1000, "the headers must fill exactly 4 KiB")

  .text 0x1000 : {
    app_text_start = .;
    *(.text .text.*)
    *(.rodata .rodata.*)
    . = ALIGN(0x1000);
  }
  app_text_size = SIZEOF(.text);

  .data : {
    app_data_start = .;
    *(.data .data.*)
    *(.bss .bss.* COMMON)
    . = ALIGN(0x200);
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

ASSERT(ADDR(.data) % 0x1000 == 0, ".data must start on a page")
