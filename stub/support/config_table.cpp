/*
 * Walks the system table's configuration entries in order, comparing GUIDs bytewise, and hands
 * back the first match's table pointer.
 */
#include "stub/support/config_table.h"

#include "lib/lib.h"
#include "stub/support/system_table.h"

namespace stub {

void* get_configuration_table(EFI_GUID guid) {
  const EFI_CONFIGURATION_TABLE* tables = system_table->ConfigurationTable;
  for (UINTN i = 0; i < system_table->NumberOfTableEntries; ++i) {
    if (memcmp(&tables[i].VendorGuid, &guid, sizeof(guid)) == 0) return tables[i].VendorTable;
  }
  return nullptr;
}

}  // namespace stub
