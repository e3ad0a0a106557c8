// Fuzz target: the logger's configuration text. The input is cut at its
// first zero byte: the text before it is the configuration file that a fresh
// logger manager reads (Config), the text after it replaces the file and is
// read as a hot update (UpdateConfig). The writer thread never starts, so
// every setting applies at once and no log file is ever opened.
//
// The manager is the logger's own class rather than the process-wide
// instance: a fresh one per input keeps the runs independent (logger ids are
// never reused, so the instance would be full after twenty sections).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../../Common/BaseLib/source/SDLogManager.h"
#include "FuzzSupport.h"

namespace {

using Orlimar::alog::LOGGER_MAX;
using Orlimar::alog::LogManager;

void CheckLoggers(LogManager& manager) {
    const int active = manager.GetActiveLoggerCount();
    if (active < 0 || active > LOGGER_MAX || manager.FindLogger("Debug") != 0) {
        fprintf(stderr, "log config: %d active loggers, Debug is %d\n", active,
                manager.FindLogger("Debug"));
        abort();
    }
    for (int id = 0; id < LOGGER_MAX; ++id) {
        manager.IsLoggerEnabled(id);
        manager.CanLog(id, Orlimar::alog::kLevelInfo);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto* zero = static_cast<const uint8_t*>(memchr(data, 0, size));
    const size_t firstSize = zero != nullptr ? static_cast<size_t>(zero - data) : size;
    fuzzsupport::MemFile file(data, firstSize);
    LogManager manager;
    manager.Config(file.Path());
    CheckLoggers(manager);
    if (zero != nullptr) {
        file.Replace(zero + 1, size - firstSize - 1);
        manager.UpdateConfig();
        CheckLoggers(manager);
    }
    return 0;
}
