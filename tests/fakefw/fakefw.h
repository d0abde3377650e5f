// A fake UEFI firmware for host tests of the stub: a system table whose
// boot services, runtime services and consoles are C++ doubles with state a
// test can script and inspect.
//
// One FakeFirmware exists at a time.  Constructing it points
// stub::system_table at its system table; destroying it frees what the
// code under test left allocated (after the test has read the leak
// counters) and clears stub::system_table.
//
// What it models:
// - pool memory: real host blocks, counted, with the memory type of each;
//   any call can be scripted to fail;
// - pages: real host pages (4 KiB aligned, below 4 GiB in the 32-bit host
//   build), AllocateMaxAddress honoured against their host address, every
//   call recorded; AllocateAddress is refused with EFI_NOT_FOUND, since
//   host memory cannot be placed (a test that needs it puts its own
//   AllocatePages in the slot);
// - the memory map: the test's descriptors, plus one descriptor for every
//   live pool and page block while `map_grows_with_allocations` is set; the
//   map key changes on every allocation and free;
// - ConOut: OutputString calls recorded as UTF-16;
// - ConIn: queued keys; WaitForKey is an event like any other;
// - events and timers: CreateEvent, SetTimer, WaitForEvent (a key queued
//   fires the key event, else the first armed timer), CloseEvent;
// - configuration tables, with InstallConfigurationTable adding, replacing
//   and removing entries;
// - a handle database for HandleProtocol, LocateProtocol and LocateHandle
//   (AllHandles, ByProtocol), holding the image handle with its loaded
//   image and load options;
// - LocateDevicePath over the device paths installed on handles (the
//   protocol EFI_DEVICE_PATH_PROTOCOL_GUID, its interface the path's bytes).
// Slots it does not model are null; a test puts its own double in any slot
// through boot_services() or runtime_services().
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "stub/support/uefi.h"

namespace fakefw {

struct AllocatePagesCall {
  EFI_ALLOCATE_TYPE type;
  EFI_MEMORY_TYPE memory_type;
  UINTN pages;
  uint64_t address_in;  // the limit or address the caller passed
};

struct FreePagesCall {
  uint64_t address;
  UINTN pages;
};

struct Event {
  UINT32 type;
  bool closed;
  bool timer_armed;
  EFI_TIMER_DELAY delay;
  uint64_t trigger_time;  // 100 ns units, as passed to SetTimer
};

class FakeFirmware {
 public:
  FakeFirmware();
  ~FakeFirmware();
  FakeFirmware(const FakeFirmware&) = delete;
  FakeFirmware& operator=(const FakeFirmware&) = delete;

  static FakeFirmware& current();

  EFI_SYSTEM_TABLE* system_table() { return &system_table_; }
  EFI_BOOT_SERVICES& boot_services() { return boot_services_; }
  EFI_RUNTIME_SERVICES& runtime_services() { return runtime_services_; }

  // --- pool -------------------------------------------------------------
  // The status that the nth AllocatePool call from now (0: the next one)
  // returns instead of allocating.
  void fail_pool_allocation(size_t nth, EFI_STATUS status = EFI_OUT_OF_RESOURCES);
  size_t live_pool_blocks() const { return pool_.size(); }
  size_t pool_allocation_count() const { return pool_allocations_; }
  // Sizes asked for, in call order (failed calls included).
  const std::vector<UINTN>& pool_requests() const { return pool_requests_; }
  // Memory type and size of a live block; false when ptr is none.
  bool pool_block(const void* ptr, EFI_MEMORY_TYPE* type, size_t* size) const;
  // FreePool calls on pointers that are not live blocks.
  size_t bad_frees() const { return bad_frees_; }

  // --- pages ------------------------------------------------------------
  // When set, AllocatePages returns it without allocating.
  EFI_STATUS allocate_pages_status = EFI_SUCCESS;
  const std::vector<AllocatePagesCall>& allocate_pages_calls() const { return allocate_calls_; }
  const std::vector<FreePagesCall>& free_pages_calls() const { return free_calls_; }
  size_t live_page_blocks() const { return pages_.size(); }

  // --- memory map ---------------------------------------------------------
  void set_memory_map(const std::vector<EFI_MEMORY_DESCRIPTOR>& descriptors,
                      UINTN descriptor_size = 48, UINT32 descriptor_version = 1);
  bool map_grows_with_allocations = true;
  // Replaces GetMemoryMap entirely when set.
  std::function<EFI_STATUS(UINTN*, EFI_MEMORY_DESCRIPTOR*, UINTN*, UINTN*, UINT32*)>
      get_memory_map_override;
  UINTN map_key() const { return map_key_; }
  size_t get_memory_map_calls() const { return get_memory_map_calls_; }
  // The size GetMemoryMap would report now.
  UINTN memory_map_size() const;

  // --- consoles -----------------------------------------------------------
  EFI_STATUS output_string_status = EFI_SUCCESS;
  // Every OutputString argument, in order.
  const std::vector<std::u16string>& output_calls() const { return output_calls_; }
  // All output concatenated.
  std::u16string console_output() const;
  void clear_console() { output_calls_.clear(); }
  void queue_key(UINT16 scan_code, CHAR16 unicode_char);
  EFI_STATUS read_key_status = EFI_SUCCESS;
  void remove_con_in() { system_table_.ConIn = nullptr; }
  EFI_EVENT wait_for_key_event() const { return con_in_.WaitForKey; }

  // --- events -------------------------------------------------------------
  EFI_STATUS create_event_status = EFI_SUCCESS;
  EFI_STATUS set_timer_status = EFI_SUCCESS;
  EFI_STATUS wait_for_event_status = EFI_SUCCESS;
  // Events created through CreateEvent, in order (WaitForKey not included).
  const std::vector<Event*>& created_events() const { return created_events_; }
  size_t open_events() const;
  // The event lists that WaitForEvent was given.
  const std::vector<std::vector<EFI_EVENT>>& waits() const { return waits_; }

  // --- configuration tables -------------------------------------------------
  void add_configuration_table(const EFI_GUID& guid, void* table);
  std::vector<EFI_CONFIGURATION_TABLE> configuration_tables() const { return config_tables_; }

  // --- handles and the loaded image -----------------------------------------
  EFI_HANDLE image_handle() { return &image_handle_tag_; }
  EFI_LOADED_IMAGE_PROTOCOL& loaded_image() { return loaded_image_; }
  // Load options as UTF-16 units; size_bytes defaults to all of them, with
  // no terminator.
  void set_load_options(const std::u16string& units, int64_t size_bytes = -1);
  void install_protocol(EFI_HANDLE handle, const EFI_GUID& guid, void* interface);
  // Takes every protocol off the handle (for doubles that go away before
  // the firmware).
  void remove_handle(EFI_HANDLE handle);

  // --- what is held (ledgers of the boot-sequence tests) ---------------------
  std::vector<const void*> live_pool_pointers() const;
  // Address and page count of every live AllocatePages block.
  std::vector<std::pair<uint64_t, UINTN>> live_page_ranges() const;
  // --------------------------------------------------------------------------

 private:
  friend struct Services;

  EFI_STATUS allocate_pool(EFI_MEMORY_TYPE type, UINTN size, void** buffer);
  EFI_STATUS free_pool(void* buffer);
  EFI_STATUS allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                            EFI_PHYSICAL_ADDRESS* memory);
  EFI_STATUS free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
  EFI_STATUS get_memory_map(UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key,
                            UINTN* descriptor_size, UINT32* version);
  EFI_STATUS create_event(UINT32 type, EFI_EVENT* event);
  EFI_STATUS set_timer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 trigger);
  EFI_STATUS wait_for_event(UINTN count, EFI_EVENT* events, UINTN* index);
  EFI_STATUS close_event(EFI_EVENT event);
  EFI_STATUS read_key(EFI_INPUT_KEY* key);
  EFI_STATUS install_configuration_table(const EFI_GUID* guid, void* table);
  EFI_STATUS handle_protocol(EFI_HANDLE handle, const EFI_GUID* guid, void** interface);
  EFI_STATUS locate_protocol(const EFI_GUID* guid, void** interface);
  EFI_STATUS locate_handle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* guid, UINTN* size,
                           EFI_HANDLE* buffer);
  // --- device paths ---
  EFI_STATUS locate_device_path(const EFI_GUID* guid, EFI_DEVICE_PATH_PROTOCOL** path,
                                EFI_HANDLE* device);
  // --- end of device paths ---
  void publish_configuration_tables();

  struct PoolBlock {
    EFI_MEMORY_TYPE type;
    size_t size;
  };
  struct PageBlock {
    UINTN pages;
    EFI_MEMORY_TYPE type;
  };
  struct Protocol {
    EFI_HANDLE handle;
    EFI_GUID guid;
    void* interface;
  };

  EFI_SYSTEM_TABLE system_table_{};
  EFI_BOOT_SERVICES boot_services_{};
  EFI_RUNTIME_SERVICES runtime_services_{};
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out_{};
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL con_in_{};
  EFI_LOADED_IMAGE_PROTOCOL loaded_image_{};
  char image_handle_tag_ = 0;

  std::map<const void*, PoolBlock> pool_;
  std::map<size_t, EFI_STATUS> pool_failures_;  // by AllocatePool call number
  size_t pool_calls_ = 0;
  size_t pool_allocations_ = 0;
  std::vector<UINTN> pool_requests_;
  size_t bad_frees_ = 0;

  std::map<uint64_t, PageBlock> pages_;
  std::vector<AllocatePagesCall> allocate_calls_;
  std::vector<FreePagesCall> free_calls_;

  std::vector<EFI_MEMORY_DESCRIPTOR> memory_map_;
  UINTN descriptor_size_ = 48;
  UINT32 descriptor_version_ = 1;
  UINTN map_key_ = 1;
  size_t get_memory_map_calls_ = 0;

  std::vector<std::u16string> output_calls_;
  std::vector<EFI_INPUT_KEY> keys_;
  Event key_event_{};

  std::vector<Event*> created_events_;
  std::vector<std::vector<EFI_EVENT>> waits_;

  std::vector<EFI_CONFIGURATION_TABLE> config_tables_;
  std::vector<Protocol> protocols_;
  std::u16string load_options_;
};

// UTF-16 units of an ASCII or UTF-8 literal's code points (below U+10000).
std::u16string utf16(const char* utf8);

}  // namespace fakefw
