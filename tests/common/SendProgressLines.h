// Reading quorvel-send's progress lines from its standard error.
//
// The program redraws one line ("sent H:MM:SS.T  ...") after "\r" once a
// second of its own time, so a test never waits for one exact text: on a busy
// machine one redraw may show 0:00:00.9 and the next 0:00:02.0.
#pragma once

#include <cctype>
#include <cstdio>
#include <string>

#include "ChildProcess.h"

namespace sendlines {

// True for a progress line: "sent " and a figure of time, not a message that
// merely holds the word ("... sent to its last frame").
inline bool IsProgressLine(const std::string& line) {
    return line.rfind("sent ", 0) == 0 && line.size() > 5 &&
           std::isdigit(static_cast<unsigned char>(line[5])) != 0;
}

// The last progress line in `err`, "" when the program drew none.
inline std::string LastProgressLine(const std::string& err) {
    std::string last;
    size_t begin = 0;
    while (begin <= err.size()) {
        size_t end = err.find_first_of("\r\n", begin);
        if (end == std::string::npos) {
            end = err.size();
        }
        const std::string line = err.substr(begin, end - begin);
        if (IsProgressLine(line)) {
            last = line;
        }
        begin = end + 1;
    }
    return last;
}

// Whole seconds a progress line says were sent, -1 for another line.
inline long SentSeconds(const std::string& line) {
    int hours = 0;
    int minutes = 0;
    int seconds = 0;
    if (!IsProgressLine(line) ||
        sscanf(line.c_str(), "sent %d:%d:%d", &hours, &minutes, &seconds) != 3) {
        return -1;
    }
    return (static_cast<long>(hours) * 60 + minutes) * 60 + seconds;
}

// Reads the program's lines until one shows at least `seconds` sent; false
// when it ended first or the patience ran out. The lines read on the way
// are added to *seen when it is given.
inline bool WaitUntilSent(ChildProcess& send, long seconds, std::string* seen = nullptr) {
    std::string line;
    while (send.WaitForLine(ChildProcess::kErr, "sent ", &line)) {
        if (seen != nullptr) {
            *seen += line + "\n";
        }
        if (SentSeconds(line.substr(line.find("sent "))) >= seconds) {
            return true;
        }
    }
    return false;
}

}  // namespace sendlines
