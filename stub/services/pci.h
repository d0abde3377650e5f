// Keeping PCI devices from starting DMA while control passes from the
// firmware to the kernel ("efi=disable_early_pci_dma").
#pragma once

#include <stdint.h>

namespace stub {

// Configuration-space fields read and written, with the values that matter.
constexpr uint32_t PCI_COMMAND_OFFSET = 0x04;
constexpr uint16_t PCI_COMMAND_BUS_MASTER = 0x0004;
constexpr uint32_t PCI_CLASS_OFFSET = 0x0a;  // sub-class, then base class
constexpr uint16_t PCI_CLASS_DISPLAY_VGA = 0x0300;
constexpr uint16_t PCI_CLASS_BRIDGE_PCI = 0x0604;

// First disconnects the firmware's drivers from every PCI function outside
// bus 0 except VGA-compatible display controllers, then clears bus
// mastering on every PCI-to-PCI bridge.  Reports only through console
// messages; nothing here stops the boot.
void disable_pci_bridge_bus_mastering();

}  // namespace stub
