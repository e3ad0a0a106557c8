// The transport's message workers (CSDThreadProcessData2: delivery, request
// and pacing workers) are made on first use and kept: a stop only closes
// them, so that a handler that does not return in time (a callback that
// blocks) is left running on an object that still exists. The next use
// starts the worker again; the owner's destructor deletes it, which waits
// for such a handler.
#pragma once

#include "SDMessage.h"

// The worker ready to take posts: made (with handler and user) when there is
// none, started again when it was closed. Null (logged) when its thread
// cannot be started, for instance while a handler of the last run is still
// inside a callback.
CSDThreadProcessData2* SDWorker_Ready(CSDThreadProcessData2*& worker, SDProcessDataFunc handler,
                                      void* user, const char* owner);
