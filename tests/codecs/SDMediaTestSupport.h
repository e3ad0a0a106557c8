// Kept for suites being written against this name; new code includes the
// headers of tests/codecs/support, one a concern.
#pragma once

#include "support/AnnexB.h"
#include "support/FfmpegTools.h"
#include "support/MediaFiles.h"
#include "support/Tones.h"
#include "support/TsReader.h"
