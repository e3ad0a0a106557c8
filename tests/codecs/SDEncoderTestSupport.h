// Kept for suites being written against this name; new code includes
// support/EncoderParams.h.
#pragma once

#include "support/EncoderParams.h"

using mediatest::EncParams;
