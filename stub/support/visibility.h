// Forced into every stub translation unit: every declaration, including the
// extern declarations of globals in headers, is hidden, so that the stub's
// position-independent code reaches its globals pc-relatively instead of
// through a GOT slot that nothing would displace.
#pragma once
#pragma GCC visibility push(hidden)
