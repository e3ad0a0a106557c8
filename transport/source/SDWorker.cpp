/*
 * Hands back the caller's worker ready for posts, made on first use or restarted when closed.
 */
#include "SDWorker.h"

#include <new>

#include "SDLog.h"

CSDThreadProcessData2* SDWorker_Ready(CSDThreadProcessData2*& worker, SDProcessDataFunc handler,
                                      void* user, const char* owner) {
    if (worker == nullptr) {
        worker = new (std::nothrow) CSDThreadProcessData2(handler, user);
        if (worker != nullptr && !worker->IsClosed()) {
            return worker;
        }
        // A worker whose first start failed has dropped its handler.
        delete worker;
        worker = nullptr;
    } else if (!worker->IsClosed() || worker->Create() == 1) {
        return worker;
    }
    SDLOG_ERROR("%s cannot start a worker thread!", owner);
    return nullptr;
}
