// What a network sink reports for the progress line, read off the terminal
// that sends for it: the bytes its sockets sent, and, once the receiver's
// first video report has arrived, the loss it reports and the round trip.
#pragma once

#include "SendSink.h"

class CSDTerminal;

SendSinkStats TerminalSendStats(CSDTerminal& terminal);
