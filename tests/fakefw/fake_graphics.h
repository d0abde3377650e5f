// Graphics Output doubles for the fake firmware: instances on handles of
// their own, with scripted modes, and a Stall that records its calls.
#pragma once

#include <set>
#include <vector>

#include "stub/support/uefi/graphics.h"
#include "tests/fakefw/fakefw.h"

namespace fakefw {

// A mode as a test writes it down.  Masks matter for PixelBitMask only.
struct FakeMode {
  UINT32 width;
  UINT32 height;
  EFI_GRAPHICS_PIXEL_FORMAT format;
  EFI_PIXEL_BITMASK masks;
  UINT32 pixels_per_scan_line;  // 0: the width
};

// One Graphics Output instance, installed on its own handle when
// constructed, with the console-out device protocol beside it when asked.
// QueryMode hands out a pool block (freed by the caller through FreePool,
// so the firmware's leak counters see it); SetMode switches the current
// mode.  A test breaks either through the fields below, and can empty the
// Mode record (mode()) to show an instance that describes nothing.
class FakeGraphicsOutput {
 public:
  FakeGraphicsOutput(FakeFirmware& fw, std::vector<FakeMode> modes, UINT32 current,
                     bool console_out, EFI_PHYSICAL_ADDRESS frame_buffer_base = 0x80000000u);
  FakeGraphicsOutput(const FakeGraphicsOutput&) = delete;
  FakeGraphicsOutput& operator=(const FakeGraphicsOutput&) = delete;

  EFI_HANDLE handle() { return &handle_tag_; }
  EFI_GRAPHICS_OUTPUT_PROTOCOL* protocol() { return &instance_.protocol; }
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE& mode() { return mode_; }

  // QueryMode of these mode numbers fails with EFI_DEVICE_ERROR.
  std::set<UINT32> failing_queries;
  // QueryMode of these mode numbers succeeds with a block of only
  // short_info_size bytes (the start of the information record).
  std::set<UINT32> short_queries;
  UINTN short_info_size = 20;
  // QueryMode of these mode numbers succeeds without handing out a block.
  std::set<UINT32> blockless_queries;
  // When not EFI_SUCCESS, SetMode returns it and changes nothing.
  EFI_STATUS set_mode_status = EFI_SUCCESS;

  const std::vector<UINT32>& set_mode_calls() const { return set_mode_calls_; }

 private:
  struct Instance {
    EFI_GRAPHICS_OUTPUT_PROTOCOL protocol;  // first: the firmware's self pointer
    FakeGraphicsOutput* owner;
  };
  static EFI_STATUS QueryMode(EFI_GRAPHICS_OUTPUT_PROTOCOL* self, UINT32 mode_number,
                              UINTN* size_of_info, EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** info);
  static EFI_STATUS SetMode(EFI_GRAPHICS_OUTPUT_PROTOCOL* self, UINT32 mode_number);
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info_of(UINT32 mode_number) const;

  FakeFirmware& fw_;
  std::vector<FakeMode> modes_;
  Instance instance_{};
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode_{};
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION current_info_{};
  std::vector<UINT32> set_mode_calls_;
  char handle_tag_ = 0;
};

// Stall in the boot services, recording the microseconds of every call.
// One at a time, like the firmware.
class FakeStall {
 public:
  explicit FakeStall(FakeFirmware& fw);
  ~FakeStall();
  const std::vector<UINTN>& calls() const { return calls_; }

 private:
  static EFI_STATUS Stall(UINTN microseconds);
  FakeFirmware& fw_;
  std::vector<UINTN> calls_;
};

}  // namespace fakefw
