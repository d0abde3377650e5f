// The Secure Boot state from "SecureBoot", "SetupMode" and "MokSBStateRT".
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "services_test.h"
#include "stub/services/secure_boot.h"
#include "tests/fakefw/fake_variables.h"

namespace {

using namespace stub;
using fakefw::FakeVariables;

// Runs query_secure_boot_state() against fake firmware variables and checks three things: the
// state returned, the console text, and the reads the query made. Each case builds a FakeVariables
// on the fixture's firmware, presents its variables, and calls the query after that. The recorded
// reads show where the decision stopped, so a right answer reached by reading too much or in
// another order still fails. The log level and the console outlast a single case, so the loops set
// or clear them on each pass.
constexpr UINT32 VOLATILE = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 STORED = VOLATILE | EFI_VARIABLE_NON_VOLATILE;

// How a test presents one variable: absent, failing with a status, or
// holding bytes with attributes.
struct Var {
  // The default kind is what makes an empty initializer mean an absent variable.
  enum Kind { ABSENT, FAILS, HOLDS } kind = ABSENT;
  EFI_STATUS status = EFI_SUCCESS;
  std::vector<uint8_t> data;
  UINT32 attributes = STORED;
};
Var absent() { return {}; }
Var fails(EFI_STATUS status) { return {Var::FAILS, status, {}, 0}; }
// Stored is the default here, so a row has to name VOLATILE to get a variable without the
// non-volatile bit.
Var holds(std::vector<uint8_t> data, UINT32 attributes = STORED) {
  return {Var::HOLDS, EFI_SUCCESS, std::move(data), attributes};
}

// Both messages end in a bare line feed; leveled_output() adds the prefix and the carriage return
// when a test compares them.
const char* const ENABLED_MESSAGE = "UEFI Secure Boot is enabled.\n";
const char* const UNDETERMINED_MESSAGE = "ERROR: Could not determine UEFI Secure Boot status.\n";

class SecureBootState : public stub_test::FirmwareTest {
 protected:
  // An absent variable matches neither branch, so the fake is told nothing about that name.
  void present(FakeVariables& vars, const std::u16string& name, const EFI_GUID& vendor,
               const Var& v) {
    if (v.kind == Var::FAILS) vars.fail(name, vendor, v.status);
    if (v.kind == Var::HOLDS) vars.set(name, vendor, v.attributes, v.data);
  }
};

TEST_F(SecureBootState, DecisionTable) {
  struct Row {
    const char* what;
    Var secure_boot, setup_mode, mok_state;
    secure_boot_state result;
    const char* message;                 // nullptr: nothing printed
    std::vector<std::u16string> reads;   // the variables read, in order
  };
  // These are the three points where the query may stop. Even with SecureBoot at 0 it reads
  // SetupMode before it answers, while MokSBStateRT is read only when the first two leave Secure
  // Boot on.
  const std::vector<std::u16string> first = {u"SecureBoot"};
  const std::vector<std::u16string> two = {u"SecureBoot", u"SetupMode"};
  const std::vector<std::u16string> all = {u"SecureBoot", u"SetupMode", u"MokSBStateRT"};
  // An empty SecureBoot and a missing one both give the disabled state, but they differ in reads:
  // the empty one counts as 0 and goes on to SetupMode, the missing one ends the query at once.
  const Row rows[] = {
      {"no SecureBoot variable", absent(), holds({0}), holds({1}, VOLATILE), SECURE_BOOT_DISABLED,
       nullptr, first},
      {"SecureBoot unreadable", fails(EFI_DEVICE_ERROR), holds({0}), absent(),
       SECURE_BOOT_UNDETERMINED, UNDETERMINED_MESSAGE, first},
      {"SecureBoot of two bytes", holds({1, 0}), holds({0}), absent(), SECURE_BOOT_UNDETERMINED,
       UNDETERMINED_MESSAGE, first},
      {"SecureBoot of no bytes", holds({}), holds({0}), absent(), SECURE_BOOT_DISABLED, nullptr,
       two},
      {"off", holds({0}), holds({0}), absent(), SECURE_BOOT_DISABLED, nullptr, two},
      {"off in setup mode", holds({0}), holds({1}), absent(), SECURE_BOOT_DISABLED, nullptr, two},
      {"on in setup mode", holds({1}), holds({1}), absent(), SECURE_BOOT_DISABLED, nullptr, two},
      {"on, no MokSBStateRT", holds({1}), holds({0}), absent(), SECURE_BOOT_ENABLED,
       ENABLED_MESSAGE, all},
      {"2 counts as on", holds({2}), holds({0}), absent(), SECURE_BOOT_ENABLED, ENABLED_MESSAGE, all},
      {"SetupMode 2 is not setup mode", holds({1}), holds({2}), absent(), SECURE_BOOT_ENABLED,
       ENABLED_MESSAGE, all},
      {"SetupMode unreadable counts as 0", holds({1}), fails(EFI_DEVICE_ERROR), absent(),
       SECURE_BOOT_ENABLED, ENABLED_MESSAGE, all},
      {"SetupMode absent", holds({1}), absent(), absent(), SECURE_BOOT_ENABLED, ENABLED_MESSAGE, all},
      {"volatile MokSBStateRT 1", holds({1}), holds({0}), holds({1}, VOLATILE),
       SECURE_BOOT_DISABLED, nullptr, all},
      {"stored MokSBStateRT 1", holds({1}), holds({0}), holds({1}, STORED), SECURE_BOOT_ENABLED,
       ENABLED_MESSAGE, all},
      {"volatile MokSBStateRT 2", holds({1}), holds({0}), holds({2}, VOLATILE), SECURE_BOOT_ENABLED,
       ENABLED_MESSAGE, all},
      {"volatile MokSBStateRT 0", holds({1}), holds({0}), holds({0}, VOLATILE), SECURE_BOOT_ENABLED,
       ENABLED_MESSAGE, all},
      {"MokSBStateRT unreadable", holds({1}), holds({0}), fails(EFI_DEVICE_ERROR),
       SECURE_BOOT_ENABLED, ENABLED_MESSAGE, all},
      {"MokSBStateRT of two bytes", holds({1}), holds({0}), holds({1, 0}, VOLATILE),
       SECURE_BOOT_ENABLED, ENABLED_MESSAGE, all},
      // A two-byte SetupMode leaves the size at 2 after its read: each read
      // must offer one byte afresh, or the next would fill two bytes of a
      // one-byte variable and take this variable as volatile 1.
      {"long SetupMode, then long MokSBStateRT", holds({1}), holds({1, 1}), holds({1, 1}, VOLATILE),
       SECURE_BOOT_ENABLED, ENABLED_MESSAGE, all},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The firmware is shared by all rows, so text from an earlier row would otherwise be compared
    // with this one.
    fw.clear_console();
    // A new object for each row keeps calls() down to the reads of that row.
    FakeVariables vars(fw);
    present(vars, u"SecureBoot", EFI_GLOBAL_VARIABLE, row.secure_boot);
    present(vars, u"SetupMode", EFI_GLOBAL_VARIABLE, row.setup_mode);
    present(vars, u"MokSBStateRT", MOK_VARIABLE_VENDOR_GUID, row.mok_state);

    EXPECT_EQ(query_secure_boot_state(), row.result);

    // The null check comes first because a std::string must not be built from a null pointer.
    EXPECT_EQ(fw.console_output(),
              row.message == nullptr ? u"" : services_test::leveled_output(row.message));
    std::vector<std::u16string> reads;
    for (const fakefw::GetVariableCall& call : vars.calls()) {
      reads.push_back(call.name);
      // One byte is offered for each variable, which is why a two-byte SecureBoot counts as
      // unreadable and ends undetermined.
      EXPECT_EQ(call.size_in, 1u) << stub_test::printable(call.name);
      const EFI_GUID& vendor = call.name == u"MokSBStateRT" ? MOK_VARIABLE_VENDOR_GUID : EFI_GLOBAL_VARIABLE;
      EXPECT_EQ(memcmp(&call.vendor, &vendor, sizeof vendor), 0) << stub_test::printable(call.name);
      // Only the attributes of "MokSBStateRT" matter.
      EXPECT_EQ(call.attributes_asked, call.name == u"MokSBStateRT") << stub_test::printable(call.name);
    }
    // Comparing whole lists catches a repeated or reordered read as well as a missing one.
    EXPECT_EQ(reads, row.reads);
  }
}

// The error is shown whenever errors are (log level 4, "quiet"), the notice
// of an enabled state only at the default level and above: each is printed
// from one level above its own, and not at its own.
TEST_F(SecureBootState, MessagesCarryTheirLevels) {
  struct Row {
    Var secure_boot;
    secure_boot_state result;
    const char* message;
    int32_t level;
  };
  // The levels are the messages' own. SecureBoot at 1 is enough for the enabled row, since an
  // absent SetupMode and an absent MokSBStateRT leave the state enabled.
  const Row rows[] = {
      {fails(EFI_DEVICE_ERROR), SECURE_BOOT_UNDETERMINED, UNDETERMINED_MESSAGE, 3},
      {holds({1}), SECURE_BOOT_ENABLED, ENABLED_MESSAGE, 6},
  };
  for (const Row& row : rows) {
    // The error is tried at levels 3 and 4 and the notice at 6 and 7, so both sides of each
    // threshold are covered.
    for (const int32_t log_level : {row.level, row.level + 1}) {
      SCOPED_TRACE(::testing::Message() << row.message << " at log level " << log_level);
      stub::log_level = log_level;
      fw.clear_console();
      FakeVariables vars(fw);
      present(vars, u"SecureBoot", EFI_GLOBAL_VARIABLE, row.secure_boot);
      // The state must be the same whether or not the message is printed.
      EXPECT_EQ(query_secure_boot_state(), row.result);
      EXPECT_EQ(fw.console_output(),
                log_level > row.level ? services_test::leveled_output(row.message) : u"");
    }
  }
}

// A volatile MokSBStateRT of 1 disables Secure Boot in the decision table. Here the same bytes and
// attributes sit under the global vendor, so the lookup by the Mok vendor must miss them and the
// state stays enabled.
TEST_F(SecureBootState, MokStateUnderAnotherVendorCountsForNothing) {
  FakeVariables vars(fw);
  vars.set(u"SecureBoot", EFI_GLOBAL_VARIABLE, STORED, {1});
  vars.set(u"SetupMode", EFI_GLOBAL_VARIABLE, STORED, {0});
  vars.set(u"MokSBStateRT", EFI_GLOBAL_VARIABLE, VOLATILE, {1});
  EXPECT_EQ(query_secure_boot_state(), SECURE_BOOT_ENABLED);
}

}  // namespace
