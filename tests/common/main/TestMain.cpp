// Test main: starts the process-wide logger at level trace with console and
// files off, so that LogCapture sees every line, then runs the tests.
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "SDLog.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    Orlimar::alog::ILogManager* logger = Orlimar::alog::ILogManager::Instance();
    const char* show = std::getenv("QUORVEL_TEST_LOG");
    const bool display = show != nullptr && show[0] == '1';
    logger->ConfigFromString(display ? "[Debug]\nlevel=trace\noutfile=0\n"
                                     : "[Debug]\nlevel=trace\ndisplay=0\noutfile=0\n");
    if (!logger->Start()) {
        // Suites that assert on log lines would fail for no reason of their own.
        fprintf(stderr, "test main: the logger did not start; log captures will stay empty\n");
    }
    const int result = RUN_ALL_TESTS();
    logger->Stop();
    return result;
}
