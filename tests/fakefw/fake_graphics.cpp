/*
 * Publishes a scripted display adapter and a recording delay to the fake firmware. The graphics
 * constructor fills a protocol table inside the object and installs its address, so later calls
 * arrive at static functions that step from the self pointer back to the owner and consult its
 * scripting fields afresh. Stall receives no self pointer, so it finds its object through a
 * file-level pointer instead.
 */
#include "tests/fakefw/fake_graphics.h"

#include <stdlib.h>
#include <string.h>

namespace fakefw {

FakeGraphicsOutput::FakeGraphicsOutput(FakeFirmware& fw, std::vector<FakeMode> modes,
                                       UINT32 current, bool console_out,
                                       EFI_PHYSICAL_ADDRESS frame_buffer_base)
    : fw_(fw), modes_(std::move(modes)) {
  instance_.protocol.QueryMode = QueryMode;
  instance_.protocol.SetMode = SetMode;
  instance_.protocol.Mode = &mode_;
  instance_.owner = this;
  // An out-of-range current mode gives an all-zero record here, while mode_.Mode still reports the
  // number asked for.
  current_info_ = info_of(current);
  mode_.MaxMode = static_cast<UINT32>(modes_.size());
  mode_.Mode = current;
  // The record points into this object, so SetMode can refresh current_info_ in place without
  // touching the pointer.
  mode_.Info = &current_info_;
  mode_.SizeOfInfo = sizeof(current_info_);
  mode_.FrameBufferBase = frame_buffer_base;
  fw.install_protocol(handle(), EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, protocol());
  if (console_out) fw.install_protocol(handle(), EFI_CONSOLE_OUT_DEVICE_GUID, nullptr);
}

EFI_GRAPHICS_OUTPUT_MODE_INFORMATION FakeGraphicsOutput::info_of(UINT32 mode_number) const {
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{};
  if (mode_number >= modes_.size()) return info;
  const FakeMode& m = modes_[mode_number];
  info.HorizontalResolution = m.width;
  info.VerticalResolution = m.height;
  info.PixelFormat = m.format;
  info.PixelInformation = m.masks;
  // With width 1366, a scan line of 0 gives 1366 and one of 1376 stays 1376.
  info.PixelsPerScanLine = m.pixels_per_scan_line != 0 ? m.pixels_per_scan_line : m.width;
  return info;
}

EFI_STATUS FakeGraphicsOutput::QueryMode(EFI_GRAPHICS_OUTPUT_PROTOCOL* self, UINT32 mode_number,
                                         UINTN* size_of_info,
                                         EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** info) {
  FakeGraphicsOutput& gop = *reinterpret_cast<Instance*>(self)->owner;
  if (mode_number >= gop.modes_.size()) return EFI_INVALID_PARAMETER;
  // The order of the checks settles overlaps: a mode in several sets fails first, then goes
  // blockless, then short.
  if (gop.failing_queries.count(mode_number) != 0) return EFI_DEVICE_ERROR;
  if (gop.blockless_queries.count(mode_number) != 0) {
    *size_of_info = sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION);
    *info = nullptr;
    return EFI_SUCCESS;
  }
  const UINTN size = gop.short_queries.count(mode_number) != 0
                         ? gop.short_info_size
                         : static_cast<UINTN>(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION));
  // Exactly the size reported, so that a read past it is caught.
  void* block = nullptr;
  // Going through the boot-services slot lets a scripted pool failure surface here, before either
  // output is written.
  EFI_STATUS status = gop.fw_.boot_services().AllocatePool(EfiBootServicesData, size, &block);
  if (status != EFI_SUCCESS) return status;
  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION full = gop.info_of(mode_number);
  // Copies only a prefix for short queries, so short_info_size must not exceed the full record.
  memcpy(block, &full, size);
  *size_of_info = size;
  *info = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION*>(block);
  return EFI_SUCCESS;
}

EFI_STATUS FakeGraphicsOutput::SetMode(EFI_GRAPHICS_OUTPUT_PROTOCOL* self, UINT32 mode_number) {
  FakeGraphicsOutput& gop = *reinterpret_cast<Instance*>(self)->owner;
  // Recorded before the checks, so refused switches are listed too.
  gop.set_mode_calls_.push_back(mode_number);
  if (gop.set_mode_status != EFI_SUCCESS) return gop.set_mode_status;
  if (mode_number >= gop.modes_.size()) return EFI_UNSUPPORTED;
  gop.current_info_ = gop.info_of(mode_number);
  gop.mode_.Mode = mode_number;
  return EFI_SUCCESS;
}

namespace {
FakeStall* current_stall = nullptr;
}

FakeStall::FakeStall(FakeFirmware& fw) : fw_(fw) {
  if (current_stall != nullptr) abort();
  current_stall = this;
  fw.boot_services().Stall = Stall;
}

FakeStall::~FakeStall() {
  // The slot is cleared, not restored, and the firmware must still exist at this point.
  fw_.boot_services().Stall = nullptr;
  current_stall = nullptr;
}

EFI_STATUS FakeStall::Stall(UINTN microseconds) {
  current_stall->calls_.push_back(microseconds);
  return EFI_SUCCESS;
}

}  // namespace fakefw
