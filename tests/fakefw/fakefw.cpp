/*
 * Stands in for UEFI firmware in a host process. The constructor fills the system, boot and
 * runtime tables with plain functions from Services, which pass each call to the one living
 * FakeFirmware. That object keeps the state: pool and page blocks backed by host memory, a memory
 * map, events, queued keys, configuration tables and installed protocols. Calls are logged and
 * status fields can force failures, so a test can steer and inspect the code it runs. Allocations,
 * frees and map changes all advance map_key_, which get_memory_map hands out.
 */
#include "tests/fakefw/fakefw.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "stub/support/system_table.h"

namespace fakefw {
namespace {

// The table functions receive no context pointer, so this is how they find the fake.
FakeFirmware* current_firmware = nullptr;

bool same_guid(const EFI_GUID& a, const EFI_GUID& b) { return memcmp(&a, &b, sizeof(a)) == 0; }

}  // namespace

// The firmware's entry points: plain functions, as the tables require, each
// handing the call to the current fake.
struct Services {
  static FakeFirmware& fw() { return FakeFirmware::current(); }

  static EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                  EFI_PHYSICAL_ADDRESS* memory) {
    return fw().allocate_pages(type, memory_type, pages, memory);
  }
  static EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
    return fw().free_pages(memory, pages);
  }
  static EFI_STATUS GetMemoryMap(UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key,
                                 UINTN* descriptor_size, UINT32* version) {
    return fw().get_memory_map(size, map, key, descriptor_size, version);
  }
  static EFI_STATUS AllocatePool(EFI_MEMORY_TYPE type, UINTN size, void** buffer) {
    return fw().allocate_pool(type, size, buffer);
  }
  static EFI_STATUS FreePool(void* buffer) { return fw().free_pool(buffer); }
  // The priority level, notify function and context are dropped, so no callback ever runs.
  static EFI_STATUS CreateEvent(UINT32 type, EFI_TPL, EFI_EVENT_NOTIFY, void*, EFI_EVENT* event) {
    return fw().create_event(type, event);
  }
  static EFI_STATUS SetTimer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 trigger) {
    return fw().set_timer(event, type, trigger);
  }
  static EFI_STATUS WaitForEvent(UINTN count, EFI_EVENT* events, UINTN* index) {
    return fw().wait_for_event(count, events, index);
  }
  static EFI_STATUS CloseEvent(EFI_EVENT event) { return fw().close_event(event); }
  static EFI_STATUS HandleProtocol(EFI_HANDLE handle, const EFI_GUID* guid, void** interface) {
    return fw().handle_protocol(handle, guid, interface);
  }
  static EFI_STATUS LocateProtocol(const EFI_GUID* guid, void*, void** interface) {
    return fw().locate_protocol(guid, interface);
  }
  static EFI_STATUS LocateHandle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* guid, void*,
                                 UINTN* size, EFI_HANDLE* buffer) {
    return fw().locate_handle(type, guid, size, buffer);
  }
  // --- device paths ---
  static EFI_STATUS LocateDevicePath(const EFI_GUID* guid, EFI_DEVICE_PATH_PROTOCOL** path,
                                     EFI_HANDLE* device) {
    return fw().locate_device_path(guid, path, device);
  }
  // --- end of device paths ---
  static EFI_STATUS InstallConfigurationTable(const EFI_GUID* guid, void* table) {
    return fw().install_configuration_table(guid, table);
  }
  static EFI_STATUS OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, const CHAR16* text) {
    // The text is copied because the caller may reuse its buffer. It is logged even when
    // output_string_status is a failure.
    std::u16string s;
    for (const CHAR16* p = text; *p != 0; ++p) s.push_back(static_cast<char16_t>(*p));
    fw().output_calls_.push_back(s);
    return fw().output_string_status;
  }
  static EFI_STATUS ReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL*, EFI_INPUT_KEY* key) {
    return fw().read_key(key);
  }
};

FakeFirmware::FakeFirmware() {
  if (current_firmware != nullptr) abort();  // one fake at a time
  current_firmware = this;

  boot_services_.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  boot_services_.Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
  boot_services_.AllocatePages = Services::AllocatePages;
  boot_services_.FreePages = Services::FreePages;
  boot_services_.GetMemoryMap = Services::GetMemoryMap;
  boot_services_.AllocatePool = Services::AllocatePool;
  boot_services_.FreePool = Services::FreePool;
  boot_services_.CreateEvent = Services::CreateEvent;
  boot_services_.SetTimer = Services::SetTimer;
  boot_services_.WaitForEvent = Services::WaitForEvent;
  boot_services_.CloseEvent = Services::CloseEvent;
  boot_services_.HandleProtocol = Services::HandleProtocol;
  boot_services_.LocateProtocol = Services::LocateProtocol;
  boot_services_.LocateHandle = Services::LocateHandle;
  boot_services_.InstallConfigurationTable = Services::InstallConfigurationTable;
  boot_services_.LocateDevicePath = Services::LocateDevicePath;  // device paths

  runtime_services_.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  runtime_services_.Hdr.HeaderSize = sizeof(EFI_RUNTIME_SERVICES);

  con_out_.OutputString = Services::OutputString;
  con_in_.ReadKeyStroke = Services::ReadKeyStroke;
  // The address serves as the key event's identity. It never enters created_events_, so set_timer
  // and close_event refuse it.
  con_in_.WaitForKey = &key_event_;

  system_table_.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  system_table_.Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
  system_table_.ConIn = &con_in_;
  system_table_.ConOut = &con_out_;
  // Both streams share one object, so error text lands in output_calls_ in order with normal
  // output.
  system_table_.StdErr = &con_out_;
  system_table_.RuntimeServices = &runtime_services_;
  system_table_.BootServices = &boot_services_;
  publish_configuration_tables();

  loaded_image_.SystemTable = &system_table_;
  // Makes the image handle answer handle_protocol, through which load options set later become
  // visible.
  install_protocol(image_handle(), EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded_image_);

  // A small map of a 1 GiB machine at 0x40000000.
  set_memory_map({
      {EfiRuntimeServicesCode, 0x40000000, 0, 16, EFI_MEMORY_RUNTIME},
      {EfiConventionalMemory, 0x40010000, 0, 0x3fff0, 0},
      {EfiBootServicesData, 0x80000000, 0, 64, 0},
  });

  // Set last, once every table behind the pointer is filled in.
  stub::system_table = &system_table_;
}

FakeFirmware::~FakeFirmware() {
  // Blocks still held at the end are released here, so a test that leaves some allocated on
  // purpose does not leak host memory.
  for (auto& block : pool_) free(const_cast<void*>(block.first));
  for (auto& block : pages_) free(reinterpret_cast<void*>(static_cast<uintptr_t>(block.first)));
  // close_event only marks an event, so closed and open ones alike are deleted here.
  for (Event* event : created_events_) delete event;
  stub::system_table = nullptr;
  current_firmware = nullptr;
}

FakeFirmware& FakeFirmware::current() {
  if (current_firmware == nullptr) abort();
  return *current_firmware;
}

// --- pool -----------------------------------------------------------------

void FakeFirmware::fail_pool_allocation(size_t nth, EFI_STATUS status) {
  // Counts from the next call: after 5 calls, nth 0 makes call number 5, the very next one, fail.
  pool_failures_[pool_calls_ + nth] = status;
}

bool FakeFirmware::pool_block(const void* ptr, EFI_MEMORY_TYPE* type, size_t* size) const {
  auto it = pool_.find(ptr);
  if (it == pool_.end()) return false;
  if (type != nullptr) *type = it->second.type;
  if (size != nullptr) *size = it->second.size;
  return true;
}

EFI_STATUS FakeFirmware::allocate_pool(EFI_MEMORY_TYPE type, UINTN size, void** buffer) {
  // Failed calls also take a number and log their size, so the position used by
  // fail_pool_allocation counts attempts, not successes.
  const size_t call = pool_calls_++;
  pool_requests_.push_back(size);
  auto failure = pool_failures_.find(call);
  if (failure != pool_failures_.end()) return failure->second;
  // Pool memory is 8-byte aligned, as the firmware's is.
  void* block = aligned_alloc(8, size == 0 ? 8 : (size + 7) & ~size_t{7});
  if (block == nullptr) return EFI_OUT_OF_RESOURCES;
  // The size asked for is kept, not the rounded one: a 13-byte request occupies 16 bytes, yet
  // pool_block reports 13. A request for 0 bytes still gets a real 8-byte block and so an address
  // of its own.
  pool_[block] = {type, size};
  ++pool_allocations_;
  // The new block changes the map, so a key handed out earlier no longer matches.
  ++map_key_;
  *buffer = block;
  return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::free_pool(void* buffer) {
  // Looked up before free(), so a pointer that is unknown or already freed is counted and refused
  // instead of corrupting the host heap. Null is never in pool_ and counts as well.
  auto it = pool_.find(buffer);
  if (it == pool_.end()) {
    ++bad_frees_;
    return EFI_INVALID_PARAMETER;
  }
  free(buffer);
  pool_.erase(it);
  ++map_key_;
  return EFI_SUCCESS;
}

// --- pages ----------------------------------------------------------------

EFI_STATUS FakeFirmware::allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type,
                                        UINTN pages, EFI_PHYSICAL_ADDRESS* memory) {
  // *memory is read on entry for every type, so it must be initialised and not null. The log keeps
  // this input value, which success overwrites below.
  allocate_calls_.push_back({type, memory_type, pages, *memory});
  if (allocate_pages_status != EFI_SUCCESS) return allocate_pages_status;
  if (pages == 0) return EFI_INVALID_PARAMETER;
  if (type == AllocateAddress) return EFI_NOT_FOUND;  // host memory cannot be placed
  const uint64_t bytes = static_cast<uint64_t>(pages) * EFI_PAGE_SIZE;
  // One request may take up to 1 GiB: 0x40000 pages of 4 KiB pass, 0x40001 do not.
  if (bytes > 0x40000000) return EFI_OUT_OF_RESOURCES;
  void* block = aligned_alloc(EFI_PAGE_SIZE, static_cast<size_t>(bytes));
  if (block == nullptr) return EFI_OUT_OF_RESOURCES;
  const uint64_t address = reinterpret_cast<uintptr_t>(block);
  // The limit is the highest address the last byte may have. Two pages at 0x10000 end at 0x11fff,
  // so a limit of 0x11fff accepts them and 0x11ffe refuses them. The host allocator picks the
  // address, and no second attempt is made.
  if (type == AllocateMaxAddress && address + bytes - 1 > *memory) {
    free(block);
    return EFI_NOT_FOUND;
  }
  pages_[address] = {pages, memory_type};
  ++map_key_;
  *memory = address;
  return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  free_calls_.push_back({memory, pages});
  auto it = pages_.find(memory);
  // Only a whole allocation can be freed, by its start address and exact page count; part of one
  // is refused. A refusal is still in free_calls_ but, unlike in free_pool, does not raise
  // bad_frees_.
  if (it == pages_.end() || it->second.pages != pages) return EFI_NOT_FOUND;
  free(reinterpret_cast<void*>(static_cast<uintptr_t>(memory)));
  pages_.erase(it);
  ++map_key_;
  return EFI_SUCCESS;
}

// --- memory map -----------------------------------------------------------

void FakeFirmware::set_memory_map(const std::vector<EFI_MEMORY_DESCRIPTOR>& descriptors,
                                  UINTN descriptor_size, UINT32 descriptor_version) {
  memory_map_ = descriptors;
  descriptor_size_ = descriptor_size;
  descriptor_version_ = descriptor_version;
  // Replacing the map outdates earlier keys, just as an allocation does.
  ++map_key_;
}

UINTN FakeFirmware::memory_map_size() const {
  size_t count = memory_map_.size();
  // Each live block adds one descriptor, so allocating a buffer for the map can itself make the
  // map outgrow that buffer. With 3 base descriptors, 2 pool blocks and 1 page block the size is 6
  // descriptors.
  if (map_grows_with_allocations) count += pool_.size() + pages_.size();
  return static_cast<UINTN>(count * descriptor_size_);
}

EFI_STATUS FakeFirmware::get_memory_map(UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key,
                                        UINTN* descriptor_size, UINT32* version) {
  ++get_memory_map_calls_;
  // An override answers the call completely; only the call counter above still runs.
  if (get_memory_map_override) return get_memory_map_override(size, map, key, descriptor_size, version);

  // The descriptor size is reported even when the buffer is too small, so the caller can add room
  // for more entries. The key and version are written only on success.
  const UINTN needed = memory_map_size();
  *descriptor_size = descriptor_size_;
  if (*size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::vector<EFI_MEMORY_DESCRIPTOR> all = memory_map_;
  if (map_grows_with_allocations) {
    for (auto& block : pool_) {
      // Pool blocks are listed in whole pages, rounded up: 5000 bytes give (5000 + 4095) / 4096 =
      // 2 pages. The start is the block's own address, which need not be page-aligned.
      all.push_back({block.second.type, reinterpret_cast<uintptr_t>(block.first), 0,
                     (block.second.size + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE, 0});
    }
    for (auto& block : pages_) all.push_back({block.second.type, block.first, 0, block.second.pages, 0});
  }
  uint8_t* out = reinterpret_cast<uint8_t*>(map);
  // Clears the gap after each descriptor when descriptor_size_ is larger than the structure.
  memset(out, 0, needed);
  // Entry i starts at i * descriptor_size_, so a reader must step by the reported size, not by
  // sizeof. descriptor_size_ must be at least the structure's size, or entries would overlap.
  for (size_t i = 0; i < all.size(); ++i) memcpy(out + i * descriptor_size_, &all[i], sizeof(all[i]));
  *size = needed;
  *key = map_key_;
  *version = descriptor_version_;
  return EFI_SUCCESS;
}

// --- consoles ---------------------------------------------------------------

std::u16string FakeFirmware::console_output() const {
  std::u16string all;
  for (const auto& s : output_calls_) all += s;
  return all;
}

void FakeFirmware::queue_key(UINT16 scan_code, CHAR16 unicode_char) {
  keys_.push_back({scan_code, unicode_char});
}

EFI_STATUS FakeFirmware::read_key(EFI_INPUT_KEY* key) {
  // A forced status leaves the queue alone, so the same key can be read once the status is back to
  // success.
  if (read_key_status != EFI_SUCCESS) return read_key_status;
  if (keys_.empty()) return EFI_NOT_READY;
  *key = keys_.front();
  keys_.erase(keys_.begin());
  return EFI_SUCCESS;
}

// --- events -----------------------------------------------------------------

EFI_STATUS FakeFirmware::create_event(UINT32 type, EFI_EVENT* event) {
  if (create_event_status != EFI_SUCCESS) return create_event_status;
  // A new event is open and unarmed; wait_for_event passes over it until set_timer arms it.
  Event* e = new Event{type, false, false, TimerCancel, 0};
  created_events_.push_back(e);
  *event = e;
  return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::set_timer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 trigger) {
  Event* e = static_cast<Event*>(event);
  // The pointer is looked up by value first, and only a known event is dereferenced for its closed
  // flag. Events are not deleted before the fake is, so a closed handle is still recognised and
  // refused.
  if (std::find(created_events_.begin(), created_events_.end(), e) == created_events_.end() ||
      e->closed) {
    return EFI_INVALID_PARAMETER;
  }
  if (set_timer_status != EFI_SUCCESS) return set_timer_status;
  // No clock runs: the type and trigger time are only stored for the test to look at. TimerCancel
  // disarms the event.
  e->timer_armed = type != TimerCancel;
  e->delay = type;
  e->trigger_time = trigger;
  return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::wait_for_event(UINTN count, EFI_EVENT* events, UINTN* index) {
  // The waited-on list is logged even when a forced status ends the call.
  waits_.emplace_back(events, events + count);
  if (wait_for_event_status != EFI_SUCCESS) return wait_for_event_status;
  // Keys are checked in a pass of their own, so a queued key beats an armed timer listed before
  // it: {timer, key} yields index 1. The key stays queued until read_key takes it.
  for (UINTN i = 0; i < count; ++i) {
    if (events[i] == &key_event_ && !keys_.empty()) {
      *index = i;
      return EFI_SUCCESS;
    }
  }
  for (UINTN i = 0; i < count; ++i) {
    Event* e = static_cast<Event*>(events[i]);
    // An armed timer counts as fired at once and stays armed, whatever its delay type, so the next
    // wait returns it again. Other entries must come from create_event, since they are
    // dereferenced without a lookup.
    if (e != &key_event_ && !e->closed && e->timer_armed) {
      *index = i;
      return EFI_SUCCESS;
    }
  }
  return EFI_INVALID_PARAMETER;  // nothing could ever fire: a real wait would hang
}

EFI_STATUS FakeFirmware::close_event(EFI_EVENT event) {
  Event* e = static_cast<Event*>(event);
  if (std::find(created_events_.begin(), created_events_.end(), e) == created_events_.end() ||
      e->closed) {
    return EFI_INVALID_PARAMETER;
  }
  // Kept and marked rather than deleted, so that a second close is refused and open_events can
  // count what was left open.
  e->closed = true;
  return EFI_SUCCESS;
}

size_t FakeFirmware::open_events() const {
  return static_cast<size_t>(std::count_if(created_events_.begin(), created_events_.end(),
                                           [](const Event* e) { return !e->closed; }));
}

// --- configuration tables ---------------------------------------------------

void FakeFirmware::publish_configuration_tables() {
  // Must run after every change to config_tables_: growing the vector may move its storage and
  // leave the table pointer dangling. An empty list is published as null with a count of 0.
  system_table_.NumberOfTableEntries = static_cast<UINTN>(config_tables_.size());
  system_table_.ConfigurationTable = config_tables_.empty() ? nullptr : config_tables_.data();
}

void FakeFirmware::add_configuration_table(const EFI_GUID& guid, void* table) {
  // Appends without looking for the GUID, so a test can publish duplicates.
  // install_configuration_table acts on the first match only.
  config_tables_.push_back({guid, table});
  publish_configuration_tables();
}

EFI_STATUS FakeFirmware::install_configuration_table(const EFI_GUID* guid, void* table) {
  auto it = std::find_if(config_tables_.begin(), config_tables_.end(),
                         [&](const EFI_CONFIGURATION_TABLE& t) { return same_guid(t.VendorGuid, *guid); });
  // A null table asks for removal, which fails when the GUID is absent. Otherwise an existing
  // entry keeps its place and gets the new pointer, or a new one is appended.
  if (table == nullptr) {
    if (it == config_tables_.end()) return EFI_NOT_FOUND;
    config_tables_.erase(it);
  } else if (it != config_tables_.end()) {
    it->VendorTable = table;
  } else {
    config_tables_.push_back({*guid, table});
  }
  publish_configuration_tables();
  return EFI_SUCCESS;
}

// --- handles ----------------------------------------------------------------

void FakeFirmware::set_load_options(const std::u16string& units, int64_t size_bytes) {
  // LoadOptions points into this copy, so the pointer is valid until the next call.
  load_options_ = units;
  loaded_image_.LoadOptions = load_options_.empty() ? nullptr : &load_options_[0];
  // The size is in bytes without a terminator: two units give 4. A size_bytes of 0 or more
  // replaces it, letting a test announce a size that disagrees with the text.
  loaded_image_.LoadOptionsSize =
      size_bytes < 0 ? static_cast<UINT32>(units.size() * 2) : static_cast<UINT32>(size_bytes);
}

void FakeFirmware::install_protocol(EFI_HANDLE handle, const EFI_GUID& guid, void* interface) {
  // Repeats are not checked; lookups scan in installation order, so the first interface installed
  // for a GUID wins.
  protocols_.push_back({handle, guid, interface});
}

void FakeFirmware::remove_handle(EFI_HANDLE handle) {
  // Drops every protocol on the handle. A handle exists only through its entries here, so
  // locate_handle stops listing it too.
  protocols_.erase(std::remove_if(protocols_.begin(), protocols_.end(),
                                  [&](const Protocol& p) { return p.handle == handle; }),
                   protocols_.end());
}

EFI_STATUS FakeFirmware::handle_protocol(EFI_HANDLE handle, const EFI_GUID* guid, void** interface) {
  for (const Protocol& p : protocols_) {
    if (p.handle == handle && same_guid(p.guid, *guid)) {
      *interface = p.interface;
      return EFI_SUCCESS;
    }
  }
  // An unknown handle gets the same answer as a known one lacking the protocol.
  return EFI_UNSUPPORTED;
}

EFI_STATUS FakeFirmware::locate_protocol(const EFI_GUID* guid, void** interface) {
  for (const Protocol& p : protocols_) {
    if (same_guid(p.guid, *guid)) {
      *interface = p.interface;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS FakeFirmware::locate_handle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* guid,
                                       UINTN* size, EFI_HANDLE* buffer) {
  if (type != AllHandles && type != ByProtocol) return EFI_UNSUPPORTED;
  std::vector<EFI_HANDLE> found;
  for (const Protocol& p : protocols_) {
    // guid is read only for ByProtocol, so it may be null for AllHandles.
    if (type == ByProtocol && !same_guid(p.guid, *guid)) continue;
    // A handle carrying several protocols is listed once, in order of its first installation.
    if (std::find(found.begin(), found.end(), p.handle) == found.end()) found.push_back(p.handle);
  }
  if (found.empty()) return EFI_NOT_FOUND;
  // Sizes are in bytes: 3 handles of 8 bytes need 24. When the buffer is too small nothing is
  // copied, and the caller learns the size to retry with.
  const UINTN needed = static_cast<UINTN>(found.size() * sizeof(EFI_HANDLE));
  if (*size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  memcpy(buffer, found.data(), needed);
  *size = needed;
  return EFI_SUCCESS;
}

// --- what is held -----------------------------------------------------------

std::vector<const void*> FakeFirmware::live_pool_pointers() const {
  std::vector<const void*> out;
  for (const auto& block : pool_) out.push_back(block.first);
  return out;
}

std::vector<std::pair<uint64_t, UINTN>> FakeFirmware::live_page_ranges() const {
  std::vector<std::pair<uint64_t, UINTN>> out;
  for (const auto& block : pages_) out.emplace_back(block.first, block.second.pages);
  return out;
}

// -----------------------------------------------------------------------------

// --- device paths -----------------------------------------------------------

namespace {

// Bytes of the path's nodes before its first end node.
size_t device_path_length(const uint8_t* path) {
  size_t length = 0;
  while (path[length] != END_DEVICE_PATH_TYPE) {
    // Bytes 2 and 3 of a node hold its length, header included, low byte first: 0x1a 0x00 is 26.
    // Nodes of 12 and 26 bytes before the end node give 38. A length below the header size is
    // rejected because 0 would loop forever.
    const size_t node = path[length + 2] | (path[length + 3] << 8);
    if (node < sizeof(EFI_DEVICE_PATH_PROTOCOL)) abort();  // a malformed path in the test
    length += node;
  }
  return length;
}

}  // namespace

// The handle with the protocol whose own device path is the longest that
// begins the path given; the path is advanced past it.
EFI_STATUS FakeFirmware::locate_device_path(const EFI_GUID* guid, EFI_DEVICE_PATH_PROTOCOL** path,
                                            EFI_HANDLE* device) {
  if (guid == nullptr || path == nullptr || *path == nullptr || device == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const uint8_t* wanted = reinterpret_cast<const uint8_t*>(*path);
  const size_t wanted_length = device_path_length(wanted);
  EFI_HANDLE best = nullptr;
  size_t best_length = 0;
  for (const Protocol& p : protocols_) {
    void* unused;
    // A candidate needs both a device path and the requested protocol on the same handle.
    if (!same_guid(p.guid, EFI_DEVICE_PATH_PROTOCOL_GUID) ||
        handle_protocol(p.handle, guid, &unused) != EFI_SUCCESS) {
      continue;
    }
    const uint8_t* own = static_cast<const uint8_t*>(p.interface);
    const size_t length = device_path_length(own);
    // Node lengths are among the bytes compared, so a matching prefix ends
    // where a node of the wanted path ends.
    if (length > wanted_length || memcmp(own, wanted, length) != 0) continue;
    // On equal lengths the handle installed first stays. The null test lets an empty path, of
    // length 0, become the match when nothing longer fits.
    if (best == nullptr || length > best_length) {
      best = p.handle;
      best_length = length;
    }
  }
  // The caller's path and device change only on success. If paths of 12 and 38 bytes both begin
  // the wanted one, the second wins and *path moves on 38 bytes, to the remaining nodes or the end
  // node.
  if (best == nullptr) return EFI_NOT_FOUND;
  *device = best;
  *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(const_cast<uint8_t*>(wanted) + best_length);
  return EFI_SUCCESS;
}

// --- end of device paths ------------------------------------------------------

std::u16string utf16(const char* utf8) {
  std::u16string out;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(utf8);
  while (*p != 0) {
    uint32_t cp = *p++;
    // The lead byte gives the sequence length, tested from the longest down. E2 82 AC becomes
    // 0x2000 | 0x80 | 0x2c = 0x20ac, and C3 A9 becomes 0xc0 | 0x29 = 0xe9. The input must be
    // well-formed UTF-8 of at most three bytes a character, since continuation bytes are not
    // checked and no surrogate pairs are produced.
    if (cp >= 0xE0) {
      cp = ((cp & 0x0F) << 12) | ((p[0] & 0x3F) << 6) | (p[1] & 0x3F);
      p += 2;
    } else if (cp >= 0xC0) {
      cp = ((cp & 0x1F) << 6) | (p[0] & 0x3F);
      p += 1;
    }
    out.push_back(static_cast<char16_t>(cp));
  }
  return out;
}

}  // namespace fakefw
