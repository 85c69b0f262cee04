#pragma once
// The core's traffic log (network/request_log.hpp) written to the standard
// logging module's "kinovel" logger.

namespace kinovel::py {

// Called once per method call, with the interpreter lock held, before the
// operation runs: reads which of DEBUG, INFO and WARNING the "kinovel" logger
// is enabled for and hands that to the core. Per request the core then checks
// a number and touches Python only to write a line that will be logged.
//
// The read is the logger's own per-level cache (the dictionary that
// Logger.isEnabledFor fills and that logging empties whenever a level
// changes), looked up without calling into Python; only after such a change
// is isEnabledFor called to refill it.
void refresh_log_levels() noexcept;

}  // namespace kinovel::py
