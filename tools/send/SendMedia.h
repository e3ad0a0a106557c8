// The two media the sending tool carries.
#pragma once

enum class SendMedia { kVideo, kAudio };
