#include "stub/services/files.h"

#include "lib/lib.h"
#include "stub/support/console.h"
#include "stub/support/memory.h"
#include "stub/support/system_table.h"
#include "stub/support/uefi/file.h"

namespace stub {
namespace {

// The files loaded so far: total bytes in a block of whole pages at base
// (0 until the first allocation).
struct file_block {
  uint32_t base;
  uint32_t total;
};

uint64_t round_up_to_page(uint64_t bytes) {
  return (bytes + EFI_PAGE_SIZE - 1) & ~static_cast<uint64_t>(EFI_PAGE_SIZE - 1);
}

uint8_t* block_bytes(uint32_t address) {
  return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address));
}

bool is_path_separator(CHAR16 unit) { return unit == '\\' || unit == '/'; }

bool ends_name(CHAR16 unit) { return unit == 0 || unit == ' ' || unit == '\n'; }

// The position of the first occurrence of the option word among the units
// left that has at least one unit after it, or -1.
int64_t find_option_word(const CHAR16* text, uint32_t units_left, const CHAR16* word,
                         uint32_t word_bytes) {
  const uint32_t word_units = word_bytes / 2;
  for (uint32_t p = 0; static_cast<uint64_t>(p) + word_units < units_left; ++p) {
    if (memcmp(text + p, word, word_bytes) == 0) return p;
  }
  return -1;
}

// Copies the path that starts at unit i into name: leading separators
// dropped, slashes made backslashes, at most FILE_NAME_MAX_UNITS units, up
// to and consuming a NUL, space or line feed.  Returns the index of the
// first unit not consumed.
uint32_t take_file_name(const CHAR16* text, uint32_t units_left, uint32_t i, CHAR16* name) {
  while (i < units_left && is_path_separator(text[i])) ++i;
  uint32_t copied = 0;
  while (copied < FILE_NAME_MAX_UNITS && i < units_left) {
    const CHAR16 unit = text[i++];
    if (ends_name(unit)) break;
    name[copied++] = unit == '/' ? '\\' : unit;
  }
  name[copied] = 0;
  return i;
}

EFI_STATUS open_volume(const EFI_LOADED_IMAGE_PROTOCOL* image, EFI_FILE_PROTOCOL** root) {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* fs_proto = nullptr;
  EFI_STATUS status = boot_services()->HandleProtocol(
      image->DeviceHandle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, reinterpret_cast<void**>(&fs_proto));
  if (efi_error(status)) {
    console_print(MSG_ERROR "ERROR: Failed to handle fs_proto\n");
    return status;
  }
  status = fs_proto->OpenVolume(fs_proto, root);
  if (efi_error(status)) console_print(MSG_ERROR "ERROR: Failed to open volume\n");
  return status;
}

// Below the soft limit first when it is the lower one, and below the hard
// limit only when that found no room.
EFI_STATUS allocate_file_block(uint32_t size, uint32_t* addr, uint32_t soft_limit,
                               uint32_t hard_limit) {
  if (soft_limit < hard_limit) {
    const EFI_STATUS status = allocate_pages_below(size, addr, soft_limit);
    if (status != EFI_OUT_OF_RESOURCES) return status;
  }
  return allocate_pages_below(size, addr, hard_limit);
}

// Reads size bytes of file to dest.  A read that succeeds with nothing
// delivered, or that claims more than was asked, cannot be continued safely:
// it fails the read.
EFI_STATUS read_file(EFI_FILE_PROTOCOL* file, uint8_t* dest, uint32_t size) {
  uint32_t remaining = size;
  while (remaining != 0) {
    UINTN chunk = remaining;
    const EFI_STATUS status = file->Read(file, &chunk, dest);
    if (efi_error(status)) return status;
    if (chunk == 0 || chunk > remaining) return EFI_LOAD_ERROR;
    dest += chunk;
    remaining -= chunk;
  }
  return EFI_SUCCESS;
}

// Appends the file named name to the block, moving the block to a larger
// one when its pages are full.  On failure *block is what the caller must
// free.
EFI_STATUS load_file(EFI_FILE_PROTOCOL* root, const CHAR16* name, uint32_t soft_limit,
                     uint32_t hard_limit, file_block* block) {
  EFI_FILE_PROTOCOL* file = nullptr;
  EFI_STATUS status = root->Open(root, &file, name, EFI_FILE_MODE_READ, 0);
  if (efi_error(status)) {
    console_print(MSG_ERROR "ERROR: Failed to open file: %ls\n", name);
    return status;
  }

  // Zeroed first: an answer shorter than the fixed part leaves a size of
  // 0, not whatever the stack held.
  alignas(8) uint8_t info[FILE_INFO_BUFFER_SIZE];
  memset(info, 0, sizeof info);
  UINTN info_size = sizeof info;
  status = file->GetInfo(file, &EFI_FILE_INFO_ID, &info_size, info);
  if (efi_error(status)) {
    console_print(MSG_ERROR "ERROR: Failed to get file info\n");
    file->Close(file);
    return status;
  }
  // A directory reads as its listing, one record a Read, and a record's
  // length can leave the next one's destination misaligned: it is not a
  // file that can be loaded.
  UINT64 attributes;
  memcpy(&attributes, info + offsetof(EFI_FILE_INFO, Attribute), sizeof attributes);
  if ((attributes & EFI_FILE_DIRECTORY) != 0) {
    console_print(MSG_ERROR "ERROR: Failed to read file\n");
    file->Close(file);
    return EFI_LOAD_ERROR;
  }
  UINT64 reported_size;
  memcpy(&reported_size, info + offsetof(EFI_FILE_INFO, FileSize), sizeof reported_size);
  // A file of 4 GiB or more cannot be held: its low 32 bits alone would
  // load a piece of it, or nothing, as if it were the whole file.  Held at
  // 4 GiB, it makes the total below too large.
  const uint64_t file_size = reported_size > UINT32_MAX ? uint64_t{1} << 32 : reported_size;

  // Counted in 64 bits: a total past 4 GiB cannot be held, and its 32-bit
  // remainder would seem to fit the pages already there.
  const uint64_t new_total = static_cast<uint64_t>(block->total) + file_size;
  if (round_up_to_page(new_total) > round_up_to_page(block->total)) {
    uint32_t new_base = 0;
    status = new_total > UINT32_MAX
                 ? EFI_OUT_OF_RESOURCES
                 : allocate_file_block(static_cast<uint32_t>(new_total), &new_base, soft_limit,
                                       hard_limit);
    if (efi_error(status)) {
      console_print(MSG_ERROR "ERROR: Failed to allocate memory for files\n");
      file->Close(file);
      return status;
    }
    if (block->base != 0) {
      memcpy(block_bytes(new_base), block_bytes(block->base), block->total);
      free_pages(block->total, block->base);
    }
    block->base = new_base;
  }

  status = read_file(file, block_bytes(block->base) + block->total,
                     static_cast<uint32_t>(file_size));
  file->Close(file);
  block->total = static_cast<uint32_t>(new_total);
  if (efi_error(status)) console_print(MSG_ERROR "ERROR: Failed to read file\n");
  return status;
}

}  // namespace

void load_options_hook(const void** load_options, uint32_t* load_options_size) {
  (void)load_options;
  (void)load_options_size;
}

EFI_STATUS load_files_named_by_option(const EFI_LOADED_IMAGE_PROTOCOL* image,
                                      const CHAR16* option, int32_t option_size,
                                      uint32_t soft_limit, uint32_t hard_limit,
                                      uint32_t* load_addr, uint32_t* load_size) {
  // A negative length would be compared as a length near 4 GiB.
  if (load_addr == nullptr || load_size == nullptr || option_size < 0) {
    return EFI_INVALID_PARAMETER;
  }

  const void* options = image->LoadOptions;
  uint32_t options_size = image->LoadOptionsSize;
  load_options_hook(&options, &options_size);
  const CHAR16* cursor = static_cast<const CHAR16*>(options);
  uint32_t units_left = cursor == nullptr ? 0 : options_size / 2;
  const uint32_t word_bytes = static_cast<uint32_t>(option_size);

  EFI_FILE_PROTOCOL* root = nullptr;
  file_block block = {0, 0};
  for (;;) {
    const int64_t found = find_option_word(cursor, units_left, option, word_bytes);
    if (found < 0) break;
    CHAR16 name[FILE_NAME_MAX_UNITS + 1];
    const uint32_t consumed =
        take_file_name(cursor, units_left, static_cast<uint32_t>(found) + word_bytes / 2, name);
    cursor += consumed;
    units_left -= consumed;

    if (root == nullptr) {
      const EFI_STATUS status = open_volume(image, &root);
      if (efi_error(status)) return status;
    }
    const EFI_STATUS status = load_file(root, name, soft_limit, hard_limit, &block);
    if (efi_error(status)) {
      root->Close(root);
      free_pages(block.total, block.base);
      return status;
    }
  }

  *load_addr = block.base;
  *load_size = block.total;
  if (root != nullptr) root->Close(root);
  return EFI_SUCCESS;
}

}  // namespace stub
