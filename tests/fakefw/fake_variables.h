// Firmware variables for host tests: GetVariable over a set of named
// variables with their attributes and data, each of which can be made to
// fail, with every call recorded.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "stub/support/uefi.h"
#include "tests/fakefw/fakefw.h"

namespace fakefw {

struct GetVariableCall {
  std::u16string name;
  EFI_GUID vendor;
  bool attributes_asked;
  UINTN size_in;  // the data size the caller offered
};

class FakeVariables {
 public:
  // Puts GetVariable in the runtime-services slot (one at a time).
  explicit FakeVariables(FakeFirmware& fw);
  ~FakeVariables();
  FakeVariables(const FakeVariables&) = delete;
  FakeVariables& operator=(const FakeVariables&) = delete;

  void set(const std::u16string& name, const EFI_GUID& vendor, UINT32 attributes,
           std::vector<uint8_t> data);
  // Reading the variable returns status whether or not it exists.
  void fail(const std::u16string& name, const EFI_GUID& vendor, EFI_STATUS status);

  const std::vector<GetVariableCall>& calls() const { return calls_; }

 private:
  struct Variable {
    std::u16string name;
    EFI_GUID vendor;
    UINT32 attributes;
    std::vector<uint8_t> data;
    EFI_STATUS status;
  };
  static EFI_STATUS GetVariable(const CHAR16* name, const EFI_GUID* vendor, UINT32* attributes,
                                UINTN* data_size, void* data);
  Variable& entry(const std::u16string& name, const EFI_GUID& vendor);

  FakeFirmware& fw_;
  std::vector<Variable> variables_;
  std::vector<GetVariableCall> calls_;
};

}  // namespace fakefw
