/* Layout of the boot image.  Linked at 0, and every byte's link address is
 * its file offset, so a bootloader's flat copy and the firmware's mapping of
 * the two PE sections look the same.  The start-up relies on the order of
 * its pieces and on the bounds defined here.
 *
 * The build runs this file through the C preprocessor (-P -x c -undef), so
 * that it takes the layout facts from the one header that the assembly and
 * the C++ include too. */
#include "startup/layout.h"

OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(boot_image_header)

/* Every layout fact as an absolute symbol of the same name (quoted, so that
 * the preprocessor leaves the name alone), for the host tools and the tests
 * to read from the linked image. */
#define EXPORT_LAYOUT(name) #name = name;
EXPORT_LAYOUT(IMAGE_HEADER_SIZE)
EXPORT_LAYOUT(IMAGE_FILE_ALIGNMENT)
EXPORT_LAYOUT(KERNEL_IMAGE_OFFSET)
EXPORT_LAYOUT(ARENA_SIZE)
EXPORT_LAYOUT(STARTUP_STACK_SIZE)
EXPORT_LAYOUT(PROVISIONAL_RAM_START_MASK)
EXPORT_LAYOUT(SECTION_MAP_SIZE)
EXPORT_LAYOUT(CACHES_ON_HEADROOM)
EXPORT_LAYOUT(NO_MOVE_MARGIN)
EXPORT_LAYOUT(STARTUP_MOVE_GAP)
EXPORT_LAYOUT(KERNEL_BASE_ALIGNMENT)
EXPORT_LAYOUT(KERNEL_RESERVE_OFFSET)
EXPORT_LAYOUT(KERNEL_RESERVE_SIZE)
EXPORT_LAYOUT(KERNEL_ALLOCATION_SIZE)
EXPORT_LAYOUT(FIRMWARE_RESERVE_END)
EXPORT_LAYOUT(FIRMWARE_ARENA_OFFSET)
EXPORT_LAYOUT(KERNEL_ROOM)

SECTIONS
{
  . = 0;
  .header : {
    KEEP(*(.boot_header))
  }
  ASSERT(SIZEOF(.header) == IMAGE_HEADER_SIZE, "the headers must fill exactly their page")

  .text IMAGE_HEADER_SIZE : {
    pe_text_start = .;
    /* The start-up first, in the order its moves and cleans depend on. */
    startup_code_start = .;
    KEEP(*(.startup.head))
    startup_cache_start = .;
    KEEP(*(.startup.cache))
    startup_cache_end = .;
    KEEP(*(.startup.tail))
    KEEP(*(.startup.hyp))
    *(.text .text.*)
    /* Zero fill from here on: constant data and the payload. */
    FILL(0);
    . = ALIGN(4);
    KEEP(*(.boot_image_table))
    constant_data_start = .;
    *(.rodata .rodata.*)
    constant_data_end = .;
    /* The XZ stream and its unpacked size, at the first byte after the
     * constant data, with no alignment. */
    payload_start = .;
    KEEP(*(.payload))
    payload_end = .;
    . = ALIGN(IMAGE_HEADER_SIZE);
  } =0x00f020e3  /* gaps between routines: the no-op word 0xe320f000 */
  unpacked_size_trailer = payload_end - 4;
  pe_text_size = SIZEOF(.text);

  .data : {
    pe_data_start = .;
    /* Link addresses of the decompression side's globals, displaced by the
     * start-up before they are used. */
    global_offset_table = .;
    *(.got)
    global_offset_table_end = .;
    *(.got.plt)
    /* The stub's initialised globals and the stack guard: file-backed, never
     * cleared by the start-up. */
    *(.data .data.*)
    . = ALIGN(IMAGE_FILE_ALIGNMENT);
  }
  image_end = .;
  pe_data_fsize = SIZEOF(.data);

  /* Memory only: the decompression side's zero-initialised globals, then
   * the start-up stack.  The arena follows the stack top. */
  .bss image_end (NOLOAD) : {
    zero_init_start = .;
    *(.bss .bss.* COMMON)
    . = ALIGN(8);
    zero_init_end = .;
    startup_stack_bottom = .;
    . += STARTUP_STACK_SIZE;
    startup_stack_top = .;
  }
  arena_base = startup_stack_top;
  pe_data_vsize = ALIGN(startup_stack_top - pe_data_start, IMAGE_FILE_ALIGNMENT);
  pe_image_size = pe_data_start + pe_data_vsize;
  image_memory_needed = startup_stack_top + ARENA_SIZE - image_end;

  /* No unwinding, no dynamic linking. */
  /DISCARD/ : {
    *(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.note .note.*)
    *(.interp) *(.dynamic) *(.dynsym) *(.dynstr) *(.hash) *(.gnu.hash)
  }
  /* Nothing runs constructors: there must be none. */
  .constructors (NOLOAD) : { *(.init_array*) *(.fini_array*) *(.ctors*) *(.dtors*) }
  ASSERT(SIZEOF(.constructors) == 0, "static constructors are not supported")

  .ARM.attributes 0 : { KEEP(*(.ARM.attributes)) }
  .debug_info 0 : { *(.debug_info .gnu.linkonce.wi.*) }
  .debug_abbrev 0 : { *(.debug_abbrev) }
  .debug_line 0 : { *(.debug_line .debug_line.*) }
  .debug_str 0 : { *(.debug_str) }
  .debug_line_str 0 : { *(.debug_line_str) }
  .debug_aranges 0 : { *(.debug_aranges) }
  .debug_rnglists 0 : { *(.debug_rnglists) }
  .debug_loclists 0 : { *(.debug_loclists) }
  .debug_frame 0 : { *(.debug_frame) }
  .debug_ranges 0 : { *(.debug_ranges) }
  .debug_loc 0 : { *(.debug_loc) }
}

ASSERT(startup_entry == IMAGE_HEADER_SIZE, "startup_entry must open .text")
ASSERT(ADDR(.data) == ALIGN(ADDR(.data), IMAGE_HEADER_SIZE), ".data must start on a page")
ASSERT(zero_init_start % 4 == 0 && zero_init_end % 4 == 0, "zero-init bounds must be words")
ASSERT(hyp_reentry_vectors % 32 == 0, "hyp_reentry_vectors must lie on 32 bytes")
/* The self-move's gap must keep the copy clear of the old copy's code that
 * still runs after it: from startup_fixup_and_unpack to the end of the cache
 * routines, plus the target's rounding. */
ASSERT(startup_cache_end - startup_fixup_and_unpack + 255 <= STARTUP_MOVE_GAP,
       "the self-move gap is too small for the cache routines")
