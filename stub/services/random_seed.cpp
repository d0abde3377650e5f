#include "stub/services/random_seed.h"

#include "lib/lib.h"
#include "stub/support/config_table.h"
#include "stub/support/console.h"
#include "stub/support/kernel_guids.h"
#include "stub/support/system_table.h"
#include "stub/support/uefi/rng.h"

namespace stub {
namespace {

// Overwrites seed material with zeros before its memory goes back to the
// firmware.  The barrier keeps the stores from being dropped as dead: the
// memory is only ever freed afterwards.
void wipe(void* bytes, uint32_t size) {
  memset(bytes, 0, size);
  __asm__ __volatile__("" : : "r"(bytes) : "memory");
}

// A failed install leaves the earlier table, if any, as the kernel's seed.
void warn_failure(const char* warning, const random_seed_table* earlier) {
  console_print(warning);
  if (earlier != nullptr) console_print(MSG_WARNING "WARNING: Retaining bootloader-supplied seed only");
}

EFI_STATUS locate_rng(EFI_RNG_PROTOCOL** rng) {
  return boot_services()->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr,
                                         reinterpret_cast<void**>(rng));
}

}  // namespace

EFI_STATUS read_firmware_random_bytes(uint32_t size, uint8_t* buffer) {
  EFI_RNG_PROTOCOL* rng = nullptr;
  const EFI_STATUS status = locate_rng(&rng);
  if (efi_error(status)) return status;
  return rng->GetRNG(rng, nullptr, size, buffer);
}

EFI_STATUS install_random_seed_table() {
  EFI_BOOT_SERVICES* bs = boot_services();
  EFI_RNG_PROTOCOL* rng = nullptr;
  EFI_STATUS status = locate_rng(&rng);
  if (efi_error(status)) return status;

  auto* earlier = static_cast<random_seed_table*>(
      get_configuration_table(TALVO_EFI_RANDOM_SEED_TABLE_GUID));
  const uint32_t inherited =
      earlier != nullptr && earlier->count <= RANDOM_SEED_MAX_INHERITED ? earlier->count : 0;
  const uint32_t total = RANDOM_SEED_FRESH_BYTES + inherited;
  const uint32_t block_size = RANDOM_SEED_HEADER_SIZE + total;

  random_seed_table* seed = nullptr;
  status = bs->AllocatePool(EfiACPIReclaimMemory, block_size, reinterpret_cast<void**>(&seed));
  if (efi_error(status)) {
    warn_failure(MSG_WARNING "WARNING: Failed to allocate memory for RNG seed.\n", earlier);
    return status;
  }

  // The raw algorithm first, as the purest source; a provider without it
  // gives its default.
  status = rng->GetRNG(rng, &EFI_RNG_ALGORITHM_RAW, RANDOM_SEED_FRESH_BYTES, random_seed_bytes(seed));
  if (status == EFI_UNSUPPORTED) {
    status = rng->GetRNG(rng, nullptr, RANDOM_SEED_FRESH_BYTES, random_seed_bytes(seed));
  }
  if (!efi_error(status)) {
    seed->count = total;
    if (inherited != 0) {
      memcpy(random_seed_bytes(seed) + RANDOM_SEED_FRESH_BYTES, random_seed_bytes(earlier), inherited);
    }
    status = bs->InstallConfigurationTable(&TALVO_EFI_RANDOM_SEED_TABLE_GUID, seed);
  }
  if (efi_error(status)) {
    wipe(seed, block_size);
    bs->FreePool(seed);
    warn_failure(MSG_WARNING "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL\n", earlier);
    return status;
  }

  // The earlier seed now lives on in the new table only.
  if (inherited != 0) {
    wipe(random_seed_bytes(earlier), inherited);
    bs->FreePool(earlier);
  }
  return EFI_SUCCESS;
}

}  // namespace stub
