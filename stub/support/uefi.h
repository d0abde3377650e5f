// The core of the firmware interface of the UEFI stub: the system table,
// boot and runtime services, the text consoles, the loaded image, status
// codes, memory types and the GUIDs of the tables and variables the stub
// reads (each further protocol has a header of its own in
// stub/support/uefi/, and the kernel's own GUIDs are in kernel_guids.h),
// laid out as UEFI lays them out for 32-bit ARM: UINTN and every pointer
// are 32 bits, 64-bit fields are aligned to 8 bytes.  Firmware calls
// use the platform's standard calling convention (AAPCS on ARM), so the
// services are plain function pointers; 64-bit arguments take the even
// register pairs or 8-byte stack slots that the compiler gives uint64_t.
//
// Host tests build this header for a 32-bit host (-m32) so that they see the
// same layout; the static_asserts below hold on both.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The offsets asserted below count 4 bytes for each pointer. With 64-bit pointers the service
// slots would double in width, so such a build stops here.
static_assert(sizeof(void*) == 4, "the stub and its tests are built for 32-bit pointers");

// 64-bit firmware fields are 8-byte aligned inside records on every build
// (a 32-bit x86 host would otherwise align them to 4).
typedef uint64_t UINT64 __attribute__((aligned(8)));
// The alignment belongs to this typedef, so a firmware record has to use INT64 or UINT64; a plain
// int64_t field could land 4 bytes early on a 32-bit x86 host.
typedef int64_t INT64 __attribute__((aligned(8)));
typedef uint32_t UINT32;
typedef int32_t INT32;
typedef uint16_t UINT16;
typedef uint8_t UINT8;
// UINTN has the width of a pointer, and a UINTN* argument must therefore point at a 4-byte object,
// not at a uint64_t.
typedef uint32_t UINTN;
typedef int32_t INTN;
typedef uint8_t BOOLEAN;
// A plain 16-bit integer, not char16_t, so a u"" literal needs a cast before it can be passed as a
// CHAR16 string.
typedef uint16_t CHAR16;
typedef char CHAR8;

typedef UINTN EFI_STATUS;
// Handles and events are both void*, so the compiler does not notice when one is passed in place
// of the other.
typedef void* EFI_HANDLE;
typedef void* EFI_EVENT;
typedef UINTN EFI_TPL;
// Physical addresses keep 64 bits although pointers have 32. A cast to a pointer drops the upper
// half: 0x100000000 would become 0.
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT64 EFI_VIRTUAL_ADDRESS;

#define EFIAPI

// ---------------------------------------------------------------------------
// Status codes: errors have the top bit set.

constexpr EFI_STATUS EFI_ERROR_BIT = 0x80000000u;
constexpr EFI_STATUS EFI_SUCCESS = 0;
constexpr EFI_STATUS EFI_LOAD_ERROR = EFI_ERROR_BIT | 1;
constexpr EFI_STATUS EFI_INVALID_PARAMETER = EFI_ERROR_BIT | 2;
constexpr EFI_STATUS EFI_UNSUPPORTED = EFI_ERROR_BIT | 3;
constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = EFI_ERROR_BIT | 4;
// An expected answer when a size is being queried: GetMemoryMap and GetVariable write the needed
// size back through their size argument along with it.
constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EFI_ERROR_BIT | 5;
// Also an ordinary answer when polling: ReadKeyStroke gives it when no key is waiting, and
// CheckEvent when the event is not signaled.
constexpr EFI_STATUS EFI_NOT_READY = EFI_ERROR_BIT | 6;
constexpr EFI_STATUS EFI_DEVICE_ERROR = EFI_ERROR_BIT | 7;
// The numbers have gaps because only some codes are listed. A new constant must take the number
// UEFI gives it, not the next free one here.
constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EFI_ERROR_BIT | 9;
constexpr EFI_STATUS EFI_NOT_FOUND = EFI_ERROR_BIT | 14;
constexpr EFI_STATUS EFI_ACCESS_DENIED = EFI_ERROR_BIT | 15;
constexpr EFI_STATUS EFI_TIMEOUT = EFI_ERROR_BIT | 18;
constexpr EFI_STATUS EFI_ABORTED = EFI_ERROR_BIT | 21;
constexpr EFI_STATUS EFI_SECURITY_VIOLATION = EFI_ERROR_BIT | 26;

// Looks at the top bit alone, so a nonzero warning passes as no error: 0x80000005 gives true,
// 0x00000005 gives false. Comparing with EFI_SUCCESS would treat warnings as failures.
constexpr bool efi_error(EFI_STATUS status) { return (status & EFI_ERROR_BIT) != 0; }

constexpr UINT32 EFI_PAGE_SIZE = 4096;
// Must agree with EFI_PAGE_SIZE: 1 << 12 is 4096. A byte count is rounded up before the shift, so
// 4097 bytes take (4097 + 4095) >> 12 = 2 pages.
constexpr UINT32 EFI_PAGE_SHIFT = 12;

// ---------------------------------------------------------------------------
// GUIDs: the first three fields little-endian, the last eight bytes as
// written.

struct EFI_GUID {
  // The fields add up to 4 + 2 + 2 + 8 = 16 bytes with no padding, so two GUIDs can be compared
  // bytewise. In little-endian memory a Data1 of 0x5b1b31a1 is stored as a1 31 1b 5b.
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16, "EFI_GUID is 16 bytes");

// A constexpr object at namespace scope has internal linkage, so each source file gets its own
// copy: compare GUIDs by content, not by address.
constexpr EFI_GUID EFI_LOADED_IMAGE_PROTOCOL_GUID = {
    0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr EFI_GUID EFI_DEVICE_PATH_PROTOCOL_GUID = {
    0x09576e91, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
// A vendor GUID is half of a variable's identity: GetVariable needs it together with the name, and
// the same name under another GUID is another variable.
constexpr EFI_GUID EFI_GLOBAL_VARIABLE = {
    0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};
// This GUID and the two properties-table ones are matched against VendorGuid in the system table's
// configuration entries; they are not protocols to locate on a handle.
constexpr EFI_GUID EFI_DTB_TABLE_GUID = {
    0xb1b621d5, 0xf19c, 0x41a5, {0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0}};
constexpr EFI_GUID EFI_PROPERTIES_TABLE_GUID = {
    0x880aaca3, 0x4adc, 0x4a04, {0x90, 0x79, 0xb7, 0x47, 0x34, 0x08, 0x25, 0xe5}};
constexpr EFI_GUID EFI_RT_PROPERTIES_TABLE_GUID = {
    0xeb66918a, 0x7eef, 0x402a, {0x84, 0x2e, 0x93, 0x1d, 0x21, 0xc3, 0x8a, 0xe9}};
constexpr EFI_GUID MOK_VARIABLE_VENDOR_GUID = {
    0x605dab50, 0xe046, 0x4300, {0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23}};

// ---------------------------------------------------------------------------
// Memory.

enum EFI_ALLOCATE_TYPE : UINT32 {
  // The type decides what AllocatePages reads from *memory on entry. Here the input value is
  // ignored and only the result matters.
  AllocateAnyPages = 0,
  // On entry *memory is the highest address the allocation may reach, and on return it is the base
  // that was chosen.
  AllocateMaxAddress = 1,
  // On entry *memory is the exact base wanted; the call fails if those pages are not free.
  AllocateAddress = 2,
};

enum EFI_MEMORY_TYPE : UINT32 {
  EfiReservedMemoryType = 0,
  // Loader memory belongs to the loaded image and its allocations. It stays untouched when boot
  // services end, and the operating system decides when to reuse it.
  EfiLoaderCode = 1,
  EfiLoaderData = 2,
  // Boot-services code and data are in use until ExitBootServices succeeds; after that the
  // operating system may reclaim them.
  EfiBootServicesCode = 3,
  EfiBootServicesData = 4,
  // Runtime code and data must stay reserved after boot services end, because the runtime services
  // go on using them.
  EfiRuntimeServicesCode = 5,
  EfiRuntimeServicesData = 6,
  // Free memory, the type from which the page allocator serves requests.
  EfiConventionalMemory = 7,
  EfiUnusableMemory = 8,
  EfiACPIReclaimMemory = 9,
  EfiACPIMemoryNVS = 10,
  EfiMemoryMappedIO = 11,
  EfiMemoryMappedIOPortSpace = 12,
  EfiPalCode = 13,
  EfiPersistentMemory = 14,
};

// Bit 63 of Attribute. Regions that carry it need a virtual mapping if the firmware's runtime
// services are to be called with address translation on, whatever their Type is.
constexpr UINT64 EFI_MEMORY_RUNTIME = 0x8000000000000000ull;

struct EFI_MEMORY_DESCRIPTOR {
  // Four bytes of padding follow, since PhysicalStart is aligned to 8. The field is a plain UINT32
  // because firmware may report types outside EFI_MEMORY_TYPE.
  UINT32 Type;
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_VIRTUAL_ADDRESS VirtualStart;
  // Counts 4096-byte pages, not bytes. A region at 0x80000000 with 16 pages ends before 0x80000000
  // + (16 << 12) = 0x80010000; the shift has to be done in 64 bits.
  UINT64 NumberOfPages;
  UINT64 Attribute;
};
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart) == 8, "descriptor layout");
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, VirtualStart) == 16, "descriptor layout");
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, NumberOfPages) == 24, "descriptor layout");
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, Attribute) == 32, "descriptor layout");
// This is the size of the known fields only. Firmware may use larger descriptors, so a map is
// walked in steps of the descriptor_size that GetMemoryMap returned, not in steps of sizeof.
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40, "descriptor layout");

// ---------------------------------------------------------------------------
// Events and timers.

constexpr UINT32 EVT_TIMER = 0x80000000u;
// The event bits can be combined, as in EVT_TIMER | EVT_NOTIFY_SIGNAL. This one queues the notify
// function when the event is waited on or checked, the next one when it is signaled.
constexpr UINT32 EVT_NOTIFY_WAIT = 0x00000100u;
constexpr UINT32 EVT_NOTIFY_SIGNAL = 0x00000200u;
// A larger number is a higher priority. Code running at one level holds back notify functions of
// the same or a lower level.
constexpr EFI_TPL TPL_APPLICATION = 4;
constexpr EFI_TPL TPL_CALLBACK = 8;
constexpr EFI_TPL TPL_NOTIFY = 16;

enum EFI_TIMER_DELAY : UINT32 {
  // Stops a pending timer; the trigger time passed with it has no effect.
  TimerCancel = 0,
  TimerPeriodic = 1,
  TimerRelative = 2,
};

// Runs at the notify_tpl given when the event was created, and context is the notify_context from
// that same call, so what it points at must live as long as the event.
typedef void(EFIAPI* EFI_EVENT_NOTIFY)(EFI_EVENT event, void* context);

// ---------------------------------------------------------------------------
// Handles and protocols.

enum EFI_LOCATE_SEARCH_TYPE : UINT32 {
  // The search type selects which other arguments count: AllHandles uses neither protocol nor
  // search_key, ByRegisterNotify uses search_key, and ByProtocol uses protocol.
  AllHandles = 0,
  ByRegisterNotify = 1,
  ByProtocol = 2,
};

enum EFI_INTERFACE_TYPE : UINT32 {
  EFI_NATIVE_INTERFACE = 0,
};

struct EFI_OPEN_PROTOCOL_INFORMATION_ENTRY {
  // OpenProtocolInformation returns an array of these in pool memory, which the caller releases
  // with FreePool.
  EFI_HANDLE AgentHandle;
  EFI_HANDLE ControllerHandle;
  UINT32 Attributes;
  UINT32 OpenCount;
};

// Values for the attributes argument of OpenProtocol. Opening with either of these two does not
// require a matching CloseProtocol.
constexpr UINT32 EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL = 0x01;
constexpr UINT32 EFI_OPEN_PROTOCOL_GET_PROTOCOL = 0x02;

struct EFI_DEVICE_PATH_PROTOCOL {
  UINT8 Type;
  UINT8 SubType;
  // Two bytes, low one first, so that a node needs no alignment. The length includes this 4-byte
  // header: bytes 0x14, 0x00 mean 20, and the next node starts 20 bytes after this one.
  UINT8 Length[2];
};
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4, "device-path node header");

constexpr UINT8 MEDIA_DEVICE_PATH = 0x04;
constexpr UINT8 MEDIA_VENDOR_DP = 0x03;
// A walk over a device path ends where this type meets subtype 0xff; the type alone may just
// separate two paths.
constexpr UINT8 END_DEVICE_PATH_TYPE = 0x7f;
constexpr UINT8 END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xff;

// ---------------------------------------------------------------------------
// Table header, time and capsules (runtime services).

constexpr UINT64 EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ull;  // "IBI SYST"
// The text reads from the low byte up: 0x42 is 'B' and the top byte 0x56 is 'V', so a
// little-endian load of the eight characters gives this number.
constexpr UINT64 EFI_BOOT_SERVICES_SIGNATURE = 0x56524553544f4f42ull;  // "BOOTSERV"
constexpr UINT64 EFI_RUNTIME_SERVICES_SIGNATURE = 0x56524553544e5552ull;  // "RUNTSERV"

struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  // Covers the whole table that begins with this header, not just these 24 bytes. The CRC is taken
  // over that many bytes with the CRC32 field set to zero.
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24, "table header");

struct EFI_TIME {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
  // Explicit padding brings Nanosecond to offset 8; with Pad2 the record fills its 16 bytes
  // without hidden gaps.
  UINT8 Pad1;
  UINT32 Nanosecond;
  // Signed, because it is an offset in minutes that can lie on either side of UTC.
  int16_t TimeZone;
  UINT8 Daylight;
  UINT8 Pad2;
};
static_assert(sizeof(EFI_TIME) == 16, "EFI_TIME");

struct EFI_TIME_CAPABILITIES {
  UINT32 Resolution;
  UINT32 Accuracy;
  // Three bytes of trailing padding follow, making the record 12 bytes long.
  BOOLEAN SetsToZero;
};

enum EFI_RESET_TYPE : UINT32 {
  EfiResetCold = 0,
  EfiResetWarm = 1,
  EfiResetShutdown = 2,
  EfiResetPlatformSpecific = 3,
};

struct EFI_CAPSULE_HEADER {
  EFI_GUID CapsuleGuid;
  // The payload starts this many bytes from the start of the capsule, which may be more than the
  // 28 bytes declared here. CapsuleImageSize includes the header.
  UINT32 HeaderSize;
  UINT32 Flags;
  UINT32 CapsuleImageSize;
};

// Attribute bits are combined with |. Runtime access is valid only together with boot-service
// access, so a variable kept for the running system carries all three: 0x7.
constexpr UINT32 EFI_VARIABLE_NON_VOLATILE = 0x1;
constexpr UINT32 EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x2;
constexpr UINT32 EFI_VARIABLE_RUNTIME_ACCESS = 0x4;

// ---------------------------------------------------------------------------
// Boot services: every slot, in the firmware's order.

struct EFI_BOOT_SERVICES {
  // The 24-byte header puts slot n at offset 24 + 4 * n. Firmware fills the table by position, so
  // dropping or moving a member would make the later calls reach the wrong service.
  EFI_TABLE_HEADER Hdr;
  // Task priority.
  EFI_TPL(EFIAPI* RaiseTPL)(EFI_TPL new_tpl);
  // Takes the value that RaiseTPL returned. Each raise needs its restore, or lower-priority
  // notifications stay blocked.
  void(EFIAPI* RestoreTPL)(EFI_TPL old_tpl);
  // Memory.
  EFI_STATUS(EFIAPI* AllocatePages)(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type,
                                    UINTN pages, EFI_PHYSICAL_ADDRESS* memory);
  // Needs the base and the page count of the allocation; the count is in pages, as it is for
  // AllocatePages.
  EFI_STATUS(EFIAPI* FreePages)(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
  // memory_map_size is the buffer's size on entry and the map's size on return. Allocating a
  // buffer can itself add descriptors, so it should be a little larger than the size first
  // reported. map_key identifies this state of the map for ExitBootServices.
  EFI_STATUS(EFIAPI* GetMemoryMap)(UINTN* memory_map_size, EFI_MEMORY_DESCRIPTOR* memory_map,
                                   UINTN* map_key, UINTN* descriptor_size,
                                   UINT32* descriptor_version);
  // Size is in bytes, and the buffer goes back through FreePool, not FreePages.
  EFI_STATUS(EFIAPI* AllocatePool)(EFI_MEMORY_TYPE pool_type, UINTN size, void** buffer);
  EFI_STATUS(EFIAPI* FreePool)(void* buffer);
  // Events and timers.
  EFI_STATUS(EFIAPI* CreateEvent)(UINT32 type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY notify_function,
                                  void* notify_context, EFI_EVENT* event);
  // trigger_time counts units of 100 ns, so one second is 10000000. It is relative to now, not a
  // time of day.
  EFI_STATUS(EFIAPI* SetTimer)(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 trigger_time);
  // Blocks until one of the events is signaled and stores its position in the array in *index. It
  // may be called only at TPL_APPLICATION.
  EFI_STATUS(EFIAPI* WaitForEvent)(UINTN number_of_events, EFI_EVENT* event, UINTN* index);
  EFI_STATUS(EFIAPI* SignalEvent)(EFI_EVENT event);
  EFI_STATUS(EFIAPI* CloseEvent)(EFI_EVENT event);
  // Polls without blocking. A success also clears the signaled state, so the next check gives
  // EFI_NOT_READY until the event is signaled again.
  EFI_STATUS(EFIAPI* CheckEvent)(EFI_EVENT event);
  // Protocol handlers.
  EFI_STATUS(EFIAPI* InstallProtocolInterface)(EFI_HANDLE* handle, const EFI_GUID* protocol,
                                               EFI_INTERFACE_TYPE interface_type, void* interface);
  EFI_STATUS(EFIAPI* ReinstallProtocolInterface)(EFI_HANDLE handle, const EFI_GUID* protocol,
                                                 void* old_interface, void* new_interface);
  EFI_STATUS(EFIAPI* UninstallProtocolInterface)(EFI_HANDLE handle, const EFI_GUID* protocol,
                                                 void* interface);
  EFI_STATUS(EFIAPI* HandleProtocol)(EFI_HANDLE handle, const EFI_GUID* protocol,
                                     void** interface);
  // Holds the place of an unused slot at offset 92; without it LocateHandle and all later services
  // would be read 4 bytes too early.
  void* Reserved;
  EFI_STATUS(EFIAPI* RegisterProtocolNotify)(const EFI_GUID* protocol, EFI_EVENT event,
                                             void** registration);
  // buffer_size is in bytes in both directions: three handles take 12. With too small a buffer the
  // call returns EFI_BUFFER_TOO_SMALL and the size needed.
  EFI_STATUS(EFIAPI* LocateHandle)(EFI_LOCATE_SEARCH_TYPE search_type, const EFI_GUID* protocol,
                                   void* search_key, UINTN* buffer_size, EFI_HANDLE* buffer);
  // Moves *device_path on to the part that the found device did not match, so the caller should
  // pass a copy of its pointer if it still needs the start.
  EFI_STATUS(EFIAPI* LocateDevicePath)(const EFI_GUID* protocol,
                                       EFI_DEVICE_PATH_PROTOCOL** device_path, EFI_HANDLE* device);
  // A null table removes the entry for guid. The firmware keeps the pointer, not a copy, so the
  // table's memory must outlive the call.
  EFI_STATUS(EFIAPI* InstallConfigurationTable)(const EFI_GUID* guid, void* table);
  // Images.
  EFI_STATUS(EFIAPI* LoadImage)(BOOLEAN boot_policy, EFI_HANDLE parent_image_handle,
                                EFI_DEVICE_PATH_PROTOCOL* device_path, void* source_buffer,
                                UINTN source_size, EFI_HANDLE* image_handle);
  EFI_STATUS(EFIAPI* StartImage)(EFI_HANDLE image_handle, UINTN* exit_data_size,
                                 CHAR16** exit_data);
  EFI_STATUS(EFIAPI* Exit)(EFI_HANDLE image_handle, EFI_STATUS exit_status, UINTN exit_data_size,
                           CHAR16* exit_data);
  EFI_STATUS(EFIAPI* UnloadImage)(EFI_HANDLE image_handle);
  // Succeeds only with the key of the current memory map. If the map has changed since, it fails
  // and the caller has to fetch the map again and retry. After success no boot service may be
  // called, which includes pool allocation and console output.
  EFI_STATUS(EFIAPI* ExitBootServices)(EFI_HANDLE image_handle, UINTN map_key);
  // Miscellaneous.
  EFI_STATUS(EFIAPI* GetNextMonotonicCount)(UINT64* count);
  // Busy-waits for the given time; a millisecond is 1000.
  EFI_STATUS(EFIAPI* Stall)(UINTN microseconds);
  // The timeout is in seconds and 0 turns the watchdog off. Under AAPCS the 64-bit second argument
  // skips r1 and travels in r2 and r3, so its declared type must stay 64 bits wide.
  EFI_STATUS(EFIAPI* SetWatchdogTimer)(UINTN timeout, UINT64 watchdog_code, UINTN data_size,
                                       CHAR16* watchdog_data);
  // Driver support.
  EFI_STATUS(EFIAPI* ConnectController)(EFI_HANDLE controller_handle,
                                        EFI_HANDLE* driver_image_handle,
                                        EFI_DEVICE_PATH_PROTOCOL* remaining_device_path,
                                        BOOLEAN recursive);
  EFI_STATUS(EFIAPI* DisconnectController)(EFI_HANDLE controller_handle,
                                           EFI_HANDLE driver_image_handle,
                                           EFI_HANDLE child_handle);
  // Open and close protocol.
  EFI_STATUS(EFIAPI* OpenProtocol)(EFI_HANDLE handle, const EFI_GUID* protocol, void** interface,
                                   EFI_HANDLE agent_handle, EFI_HANDLE controller_handle,
                                   UINT32 attributes);
  EFI_STATUS(EFIAPI* CloseProtocol)(EFI_HANDLE handle, const EFI_GUID* protocol,
                                    EFI_HANDLE agent_handle, EFI_HANDLE controller_handle);
  EFI_STATUS(EFIAPI* OpenProtocolInformation)(EFI_HANDLE handle, const EFI_GUID* protocol,
                                              EFI_OPEN_PROTOCOL_INFORMATION_ENTRY** entry_buffer,
                                              UINTN* entry_count);
  // Library.
  EFI_STATUS(EFIAPI* ProtocolsPerHandle)(EFI_HANDLE handle, EFI_GUID*** protocol_buffer,
                                         UINTN* protocol_buffer_count);
  // Unlike LocateHandle, this counts handles rather than bytes and allocates the array itself; the
  // caller releases it with FreePool.
  EFI_STATUS(EFIAPI* LocateHandleBuffer)(EFI_LOCATE_SEARCH_TYPE search_type,
                                         const EFI_GUID* protocol, void* search_key,
                                         UINTN* no_handles, EFI_HANDLE** buffer);
  // Returns the first matching interface without telling which handle it came from, which suits
  // protocols that have a single instance.
  EFI_STATUS(EFIAPI* LocateProtocol)(const EFI_GUID* protocol, void* registration,
                                     void** interface);
  // The variable arguments are pairs of GUID pointer and interface pointer, ended by a null
  // pointer. The compiler cannot check them, so a missing end marker makes the firmware read past
  // the list.
  EFI_STATUS(EFIAPI* InstallMultipleProtocolInterfaces)(EFI_HANDLE* handle, ...);
  EFI_STATUS(EFIAPI* UninstallMultipleProtocolInterfaces)(EFI_HANDLE handle, ...);
  // CRC.
  EFI_STATUS(EFIAPI* CalculateCrc32)(const void* data, UINTN data_size, UINT32* crc32);
  // Memory utilities.
  void(EFIAPI* CopyMem)(void* destination, const void* source, UINTN length);
  // Size comes before value, the reverse of memset, and both are integers, so swapped arguments
  // would still compile.
  void(EFIAPI* SetMem)(void* buffer, UINTN size, UINT8 value);
  EFI_STATUS(EFIAPI* CreateEventEx)(UINT32 type, EFI_TPL notify_tpl,
                                    EFI_EVENT_NOTIFY notify_function, const void* notify_context,
                                    const EFI_GUID* event_group, EFI_EVENT* event);
};
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePages) == 32, "boot services layout");
static_assert(offsetof(EFI_BOOT_SERVICES, GetMemoryMap) == 40, "boot services layout");
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePool) == 44, "boot services layout");
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEvent) == 52, "boot services layout");
static_assert(offsetof(EFI_BOOT_SERVICES, CloseEvent) == 68, "boot services layout");
static_assert(offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 88, "boot services layout");
static_assert(offsetof(EFI_BOOT_SERVICES, LocateHandle) == 100, "boot services layout");
static_assert(offsetof(EFI_BOOT_SERVICES, InstallConfigurationTable) == 108, "boot services layout");
static_assert(offsetof(EFI_BOOT_SERVICES, ExitBootServices) == 128, "boot services layout");
static_assert(offsetof(EFI_BOOT_SERVICES, Stall) == 136, "boot services layout");
static_assert(offsetof(EFI_BOOT_SERVICES, DisconnectController) == 148, "boot services layout");
static_assert(offsetof(EFI_BOOT_SERVICES, OpenProtocol) == 152, "boot services layout");
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 172, "boot services layout");
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEventEx) == 196, "boot services layout");
// 44 slots of 4 bytes after the 24-byte header: 24 + 176 = 200. The offset checks above show where
// a slot went missing, this one that the total is right.
static_assert(sizeof(EFI_BOOT_SERVICES) == 200, "boot services layout");

// ---------------------------------------------------------------------------
// Runtime services: every slot, in the firmware's order.

struct EFI_RUNTIME_SERVICES {
  // The same header and slot rule as in the boot services. These calls remain available after
  // ExitBootServices, subject to what the firmware reports as supported.
  EFI_TABLE_HEADER Hdr;
  // Time.
  EFI_STATUS(EFIAPI* GetTime)(EFI_TIME* time, EFI_TIME_CAPABILITIES* capabilities);
  EFI_STATUS(EFIAPI* SetTime)(EFI_TIME* time);
  EFI_STATUS(EFIAPI* GetWakeupTime)(BOOLEAN* enabled, BOOLEAN* pending, EFI_TIME* time);
  EFI_STATUS(EFIAPI* SetWakeupTime)(BOOLEAN enable, EFI_TIME* time);
  // Virtual memory.
  EFI_STATUS(EFIAPI* SetVirtualAddressMap)(UINTN memory_map_size, UINTN descriptor_size,
                                           UINT32 descriptor_version,
                                           EFI_MEMORY_DESCRIPTOR* virtual_map);
  // Changes the pointer at *address from its physical to its new virtual value; it is meant for
  // use while SetVirtualAddressMap is switching the firmware over.
  EFI_STATUS(EFIAPI* ConvertPointer)(UINTN debug_disposition, void** address);
  // Variables.
  EFI_STATUS(EFIAPI* GetVariable)(const CHAR16* variable_name, const EFI_GUID* vendor_guid,
                                  UINT32* attributes, UINTN* data_size, void* data);
  // An iteration: start with an empty name, then pass the previous name and GUID back in
  // unchanged. The size is in bytes, so a CHAR16 buffer of 64 elements is 128.
  EFI_STATUS(EFIAPI* GetNextVariableName)(UINTN* variable_name_size, CHAR16* variable_name,
                                          EFI_GUID* vendor_guid);
  // With the ordinary attributes, a data_size of 0 deletes the variable.
  EFI_STATUS(EFIAPI* SetVariable)(const CHAR16* variable_name, const EFI_GUID* vendor_guid,
                                  UINT32 attributes, UINTN data_size, const void* data);
  // Miscellaneous.
  EFI_STATUS(EFIAPI* GetNextHighMonotonicCount)(UINT32* high_count);
  // Returns no status because control is not expected to come back.
  void(EFIAPI* ResetSystem)(EFI_RESET_TYPE reset_type, EFI_STATUS reset_status, UINTN data_size,
                            const void* reset_data);
  // Capsules.
  EFI_STATUS(EFIAPI* UpdateCapsule)(EFI_CAPSULE_HEADER** capsule_header_array,
                                    UINTN capsule_count, EFI_PHYSICAL_ADDRESS scatter_gather_list);
  EFI_STATUS(EFIAPI* QueryCapsuleCapabilities)(EFI_CAPSULE_HEADER** capsule_header_array,
                                               UINTN capsule_count, UINT64* maximum_capsule_size,
                                               EFI_RESET_TYPE* reset_type);
  // Variable information.
  EFI_STATUS(EFIAPI* QueryVariableInfo)(UINT32 attributes,
                                        UINT64* maximum_variable_storage_size,
                                        UINT64* remaining_variable_storage_size,
                                        UINT64* maximum_variable_size);
};
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVirtualAddressMap) == 40, "runtime services layout");
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 48, "runtime services layout");
static_assert(offsetof(EFI_RUNTIME_SERVICES, ResetSystem) == 64, "runtime services layout");
static_assert(offsetof(EFI_RUNTIME_SERVICES, QueryVariableInfo) == 76, "runtime services layout");
// 14 slots after the header: 24 + 14 * 4 = 80.
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 80, "runtime services layout");

// Bits of RuntimeServicesSupported in the runtime-properties table.
constexpr UINT32 EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP = 0x80;
// The low 14 bits, one for each of the 14 runtime services. The bits do not follow slot order:
// SetVirtualAddressMap is slot 4 above but has bit 7.
constexpr UINT32 EFI_RT_SUPPORTED_ALL = 0x3fff;
constexpr UINT32 EFI_PROPERTIES_RUNTIME_MEMORY_PROTECTION_NON_EXECUTABLE_PE_DATA = 0x1;

// ---------------------------------------------------------------------------
// Text console.

struct EFI_INPUT_KEY {
  // Keys without a character, such as the arrows, are told apart here and leave UnicodeChar 0; for
  // printable keys this field is 0.
  UINT16 ScanCode;
  CHAR16 UnicodeChar;
};

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL {
  EFI_STATUS(EFIAPI* Reset)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* self, BOOLEAN extended_verification);
  // Does not block; to wait for a key, pass WaitForKey to WaitForEvent first.
  EFI_STATUS(EFIAPI* ReadKeyStroke)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* self, EFI_INPUT_KEY* key);
  // An event, not a function: the protocol owns it, so users wait on it but do not close it.
  EFI_EVENT WaitForKey;
};
static_assert(offsetof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, WaitForKey) == 8, "text input layout");

struct SIMPLE_TEXT_OUTPUT_MODE {
  // The number of modes, so valid mode numbers run from 0 to MaxMode - 1.
  INT32 MaxMode;
  INT32 Mode;
  INT32 Attribute;
  INT32 CursorColumn;
  INT32 CursorRow;
  BOOLEAN CursorVisible;
};

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
  EFI_STATUS(EFIAPI* Reset)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, BOOLEAN extended_verification);
  // The string ends with a 16-bit NUL. A line feed only moves the cursor down, so a new line at
  // the left margin needs "\r\n".
  EFI_STATUS(EFIAPI* OutputString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, const CHAR16* string);
  EFI_STATUS(EFIAPI* TestString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, const CHAR16* string);
  EFI_STATUS(EFIAPI* QueryMode)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, UINTN mode_number,
                                UINTN* columns, UINTN* rows);
  EFI_STATUS(EFIAPI* SetMode)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, UINTN mode_number);
  EFI_STATUS(EFIAPI* SetAttribute)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, UINTN attribute);
  EFI_STATUS(EFIAPI* ClearScreen)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self);
  EFI_STATUS(EFIAPI* SetCursorPosition)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, UINTN column,
                                        UINTN row);
  EFI_STATUS(EFIAPI* EnableCursor)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, BOOLEAN visible);
  // Kept up to date by the firmware and read-only for callers; changes go through the functions
  // above.
  SIMPLE_TEXT_OUTPUT_MODE* Mode;
};
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString) == 4, "text output layout");
static_assert(sizeof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL) == 40, "text output layout");

// ---------------------------------------------------------------------------
// System table.

struct EFI_CONFIGURATION_TABLE {
  // Entries are found by comparing this field; their order in the array carries no meaning.
  EFI_GUID VendorGuid;
  void* VendorTable;
};
// 16 + 4 = 20 with no padding, which is the array's stride: entry 2 starts 40 bytes in.
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 20, "configuration-table entry");

struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16* FirmwareVendor;
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* ConIn;
  EFI_HANDLE ConsoleOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* ConOut;
  EFI_HANDLE StandardErrorHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* StdErr;
  EFI_RUNTIME_SERVICES* RuntimeServices;
  // No longer valid once ExitBootServices has succeeded, while RuntimeServices stays in use. The
  // console protocols end with it too.
  EFI_BOOT_SERVICES* BootServices;
  // Bounds the ConfigurationTable array, which has no end marker.
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE* ConfigurationTable;
};
static_assert(offsetof(EFI_SYSTEM_TABLE, ConIn) == 36, "system table layout");
static_assert(offsetof(EFI_SYSTEM_TABLE, ConOut) == 44, "system table layout");
static_assert(offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 56, "system table layout");
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 60, "system table layout");
static_assert(offsetof(EFI_SYSTEM_TABLE, NumberOfTableEntries) == 64, "system table layout");
static_assert(offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 68, "system table layout");
// Twelve 4-byte fields follow the header: 24 + 48 = 72.
static_assert(sizeof(EFI_SYSTEM_TABLE) == 72, "system table layout");

// ---------------------------------------------------------------------------
// Loaded image.

struct EFI_LOADED_IMAGE_PROTOCOL {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE* SystemTable;
  // The device the image was loaded from, and so the handle to ask for a file system holding files
  // beside it.
  EFI_HANDLE DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL* FilePath;
  void* Reserved;
  // In bytes, not characters: a command line of 10 CHAR16 units gives 20. The text need not end
  // with a NUL, so a reader has to stop at this size.
  UINT32 LoadOptionsSize;
  void* LoadOptions;
  void* ImageBase;
  // Four bytes of padding precede it: ImageBase ends at 36 and the 8-byte alignment moves this
  // field to 40.
  UINT64 ImageSize;
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  EFI_STATUS(EFIAPI* Unload)(EFI_HANDLE image_handle);
};
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize) == 24, "loaded image layout");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptions) == 28, "loaded image layout");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageSize) == 40, "loaded image layout");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, Unload) == 56, "loaded image layout");
// Unload ends at 60, and the alignment of ImageSize rounds the record up to 64.
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == 64, "loaded image layout");

