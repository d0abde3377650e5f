/*
 * Waits on the console's key event and a one-shot timer together, and tells from the index of the
 * signaled event whether to read a key or report a timeout.
 */
#include "stub/support/key_wait.h"

#include "stub/support/system_table.h"

namespace stub {

EFI_STATUS wait_for_key_or_timeout(uint32_t microseconds, EFI_INPUT_KEY* key) {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* con_in = system_table->ConIn;
  if (con_in == nullptr) return EFI_UNSUPPORTED;
  EFI_BOOT_SERVICES* bs = boot_services();

  // The key event comes first because WaitForEvent checks in array order: with both signaled, the
  // key wins.
  EFI_EVENT events[2] = {con_in->WaitForKey, nullptr};
  EFI_EVENT timer = nullptr;
  EFI_STATUS status = bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer);
  if (efi_error(status)) return status;

  // The timer counts 100 ns units; the product needs 64 bits.
  status = bs->SetTimer(timer, TimerRelative, static_cast<UINT64>(microseconds) * 10);
  if (efi_error(status)) {
    bs->CloseEvent(timer);
    return status;
  }

  events[1] = timer;
  UINTN index = 0;
  status = bs->WaitForEvent(2, events, &index);
  if (!efi_error(status)) {
    status = index == 0 ? con_in->ReadKeyStroke(con_in, key) : EFI_TIMEOUT;
  }
  bs->CloseEvent(timer);
  return status;
}

}  // namespace stub
