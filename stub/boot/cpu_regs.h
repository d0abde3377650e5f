// The processor registers the stub reads.  On the target each is one
// instruction; host builds read a stand-in record that the tests set.
#pragma once

#include <stdint.h>

namespace stub {

constexpr uint32_t PSR_MODE_MASK = 0x1f;
constexpr uint32_t PSR_MODE_HYP = 0x1a;
constexpr uint32_t CTLR_MMU_ENABLE = 0x1;  // SCTLR.M and HSCTLR.M

#if defined(BOOTIMG_TARGET)

inline uint32_t read_cpsr() {
  uint32_t value;
  asm volatile("mrs %0, cpsr" : "=r"(value));
  return value;
}

// One CP15 register read: MRC p15, op1, <value>, crn, crm, op2.
#define STUB_CP15_READ(name, op1, crn, crm, op2)                                \
  inline uint32_t name() {                                                    \
    uint32_t value;                                                           \
    asm volatile("mrc p15, " #op1 ", %0, " #crn ", " #crm ", " #op2 : "=r"(value)); \
    return value;                                                             \
  }

STUB_CP15_READ(read_sctlr, 0, c1, c0, 0)
// HSCTLR is readable in HYP mode only; callers test the mode first.
STUB_CP15_READ(read_hsctlr, 4, c1, c0, 0)
STUB_CP15_READ(read_id_mmfr0, 0, c0, c1, 4)
#undef STUB_CP15_READ

#else

// What the host build's register reads return.
struct host_cpu_registers {
  uint32_t cpsr;
  uint32_t sctlr;
  uint32_t hsctlr;
  uint32_t id_mmfr0;
};
extern host_cpu_registers host_cpu;

inline uint32_t read_cpsr() { return host_cpu.cpsr; }
inline uint32_t read_sctlr() { return host_cpu.sctlr; }
inline uint32_t read_hsctlr() { return host_cpu.hsctlr; }
inline uint32_t read_id_mmfr0() { return host_cpu.id_mmfr0; }

#endif

// The mode's control register: HSCTLR in HYP mode, else SCTLR.
inline uint32_t read_mode_control_register(uint32_t cpsr) {
  return (cpsr & PSR_MODE_MASK) == PSR_MODE_HYP ? read_hsctlr() : read_sctlr();
}

}  // namespace stub
