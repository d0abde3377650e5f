// Host builds: the register values the tests script before each run.
#include "stub/boot/cpu_regs.h"

namespace stub {

host_cpu_registers host_cpu = {};

}  // namespace stub
