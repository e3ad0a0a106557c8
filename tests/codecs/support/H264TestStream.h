// Kept for suites being written against this name and its namespace
// h264test; new code includes the headers of this folder, one a concern, and
// names mediatest.
#pragma once

#include "AnnexB.h"
#include "H264BitWriter.h"
#include "H264Stream.h"
#include "TestPictures.h"

namespace h264test = mediatest;
