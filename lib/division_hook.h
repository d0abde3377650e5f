// What the division routines do with a zero divisor: they call this hook,
// which does not return.  lib/ only declares it; whoever links lib/ defines
// it (the start-up, as its halt).
#pragma once

extern "C" [[noreturn]] void halt_on_division_by_zero();
