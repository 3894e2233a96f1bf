// Waits that keep serving the calling thread's window messages.
#pragma once

#include <cstdint>
#include <stop_token>

#include "toolkit/toolkit.h"
#include "toolkit/worker_thread.h"

namespace sonavo {

// unit: 0 milliseconds, 1 seconds, 2 minutes, 3 hours. Always true.
bool DelayWithMessages(Toolkit& toolkit, std::int64_t interval, int unit);

// True when the worker ended before the time-out (0: none). flag is accepted and ignored.
bool WaitWithMessages(Toolkit& toolkit, const WorkerHandle& handle, int timeoutMs, int flag = 1);
// The same wait, also ended by the stop (then false, the worker left running).
bool WaitWithMessages(Toolkit& toolkit, const WorkerHandle& handle, int timeoutMs, std::stop_token stop);

} // namespace sonavo
