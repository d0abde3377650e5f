// Host builds: the register values the tests script.  Supervisor mode with
// the MMU off on a core with the long-descriptor format, until a test says
// otherwise.
#include "stub/boot/cpu_regs.h"

namespace stub {

host_cpu_registers host_cpu = {0x600001d3, 0x00c50878, 0, 0x10101105};

}  // namespace stub
