// Shared set-up of the stub-support tests: a fresh fake firmware and the
// option flags at their load-time values for every test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "stub/support/graphics_request.h"
#include "stub/support/options.h"
#include "tests/fakefw/fakefw.h"

namespace stub_test {

inline void reset_stub_flags() {
  stub::log_level = stub::LOG_LEVEL_DEFAULT;
  stub::opt_no_randomize = 1;
  stub::opt_unused_efi_flag = 0;
  stub::opt_no_initrd = 0;
  stub::opt_no_chunk = 0;
  stub::opt_no_virtual_map = 0;
  stub::opt_disable_pci_dma = 0;
  stub::graphics_request = {};
}

class FirmwareTest : public ::testing::Test {
 protected:
  FirmwareTest() { reset_stub_flags(); }
  fakefw::FakeFirmware fw;
};

// Renders UTF-16 console output for failure messages: ASCII as is, other
// units as \uXXXX.
inline std::string printable(const std::u16string& s) {
  std::string out;
  for (char16_t u : s) {
    if (u >= 0x20 && u < 0x7f) {
      out.push_back(static_cast<char>(u));
    } else {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(u));
      out += buf;
    }
  }
  return out;
}

}  // namespace stub_test
