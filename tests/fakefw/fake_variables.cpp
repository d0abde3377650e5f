/*
 * Serves GetVariable from a list of variables held in memory. set() and fail() prepare entries
 * through entry(), and the static GetVariable reaches the list through current_variables. Each
 * entry carries a status that decides whether its data is served at all.
 */
#include "tests/fakefw/fake_variables.h"

#include <stdlib.h>
#include <string.h>

namespace fakefw {
namespace {

FakeVariables* current_variables = nullptr;

}  // namespace

FakeVariables::FakeVariables(FakeFirmware& fw) : fw_(fw) {
  if (current_variables != nullptr) abort();
  current_variables = this;
  fw_.runtime_services().GetVariable = GetVariable;
}

FakeVariables::~FakeVariables() {
  // The slot is cleared, not restored to what it held before.
  fw_.runtime_services().GetVariable = nullptr;
  current_variables = nullptr;
}

FakeVariables::Variable& FakeVariables::entry(const std::u16string& name, const EFI_GUID& vendor) {
  for (Variable& v : variables_) {
    if (v.name == name && memcmp(&v.vendor, &vendor, sizeof vendor) == 0) return v;
  }
  // A new entry starts as not found until set() or fail() gives it another status. The reference
  // returned is good only until the next insertion.
  variables_.push_back({name, vendor, 0, {}, EFI_NOT_FOUND});
  return variables_.back();
}

void FakeVariables::set(const std::u16string& name, const EFI_GUID& vendor, UINT32 attributes,
                        std::vector<uint8_t> data) {
  Variable& v = entry(name, vendor);
  v.attributes = attributes;
  v.data = std::move(data);
  v.status = EFI_SUCCESS;
}

void FakeVariables::fail(const std::u16string& name, const EFI_GUID& vendor, EFI_STATUS status) {
  // Attributes and data stay as they were; a later set() makes the variable readable again.
  entry(name, vendor).status = status;
}

EFI_STATUS FakeVariables::GetVariable(const CHAR16* name, const EFI_GUID* vendor,
                                      UINT32* attributes, UINTN* data_size, void* data) {
  FakeVariables& self = *current_variables;
  if (name == nullptr || vendor == nullptr || data_size == nullptr) return EFI_INVALID_PARAMETER;
  std::u16string text;
  for (const CHAR16* p = name; *p != 0; ++p) text.push_back(static_cast<char16_t>(*p));
  // Logged before *data_size is overwritten, so size_in is what the caller offered.
  self.calls_.push_back({text, *vendor, attributes != nullptr, *data_size});

  for (const Variable& v : self.variables_) {
    if (v.name != text || memcmp(&v.vendor, vendor, sizeof *vendor) != 0) continue;
    if (v.status != EFI_SUCCESS) return v.status;
    const UINTN size = static_cast<UINTN>(v.data.size());
    // Supports the usual size query: offering 0 for a 5-byte variable stores 5 and copies nothing,
    // even with data null.
    if (*data_size < size) {
      *data_size = size;
      return EFI_BUFFER_TOO_SMALL;
    }
    if (data == nullptr) return EFI_INVALID_PARAMETER;
    if (size != 0) memcpy(data, v.data.data(), size);
    *data_size = size;
    if (attributes != nullptr) *attributes = v.attributes;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

}  // namespace fakefw
