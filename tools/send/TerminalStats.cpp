#include "TerminalStats.h"

#include "SDTerminal.h"

SendSinkStats TerminalSendStats(CSDTerminal& terminal) {
    SendSinkStats stats;
    stats.bytesSent = static_cast<int64_t>(terminal.GetSentBytes());
    if (terminal.Hub().HasVideoRemoteReport() != 0) {
        float videoRemote = 0;
        float videoLocal = 0;
        float audioRemote = 0;
        float audioLocal = 0;
        terminal.IFace_GetLossPercent(&videoRemote, &videoLocal, &audioRemote, &audioLocal);
        stats.receiverLossPercent = videoRemote;
        stats.rttMs = terminal.IFace_GetRtt();
    }
    return stats;
}
