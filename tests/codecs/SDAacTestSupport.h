// Kept for suites being written against this name; new code includes
// support/AdtsFrames.h.
#pragma once

#include "support/AdtsFrames.h"
