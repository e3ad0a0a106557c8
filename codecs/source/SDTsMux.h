// MPEG transport stream recorder (ISO/IEC 13818-1): one H.264 stream and
// one AAC (ADTS) stream of one program, each input unit one PES packet, cut
// into 188-byte packets and appended to a file.
//
//   PID 0x0000  program association table
//   PID 0x0FFF  program map table of program 1
//   PID 0x0100  H.264 video, stream id 0xE0, also the PCR PID
//   PID 0x0101  AAC in ADTS, stream id 0xC0
//
// Video input waits for the first access unit that carries a sequence
// parameter set in front of its first slice (behind any delimiter or SEI);
// that unit's time stamp becomes the recording's base, and every PTS is
// written relative to it. Audio input is skipped until then and whenever its
// time stamp lies before the base.
//
// Streams are learnt from what arrives. Sound that comes before any picture
// is held back (at most TS_SOUND_ALONE_TICKS of it): when the pictures begin
// meanwhile it is skipped as above; when they do not, or the recording ends
// first, the sound leads: its first held frame becomes the base, its PES
// carry the PCR and bring the program tables, and pictures that come later
// join on the same time line. The program tables list the streams that the
// file holds from the first tables on, so that a recording cut anywhere
// (a crash, a kill, a full disk) reads as what it holds: pictures or sound
// alone are listed alone, with the PCR on their own PID, and a stream that
// joins later brings new tables at the next version before its first PES.
// Pictures that begin while sound waits for them begin a recording of both,
// whose tables are listed both from the start (version 0, unless the file
// it is appended to ends with other tables at version 0).
//
// Time: the inputs' 90 kHz time stamps are 32 bits (ms x 90) and wrap after
// 13.26 hours. Each input unwraps its own stamps, relative to the base, into
// a continuous count (SDMediaTime.h), so that "before the base" holds across
// the wrap and the 33-bit PTS and PCR rise on across it and past 2^32.
// When an input's time goes back by more than TS_TIME_BACK_TICKS (a sender
// started again, the next sender of a playlist, a clip that loops: each
// stamps from its own start), or ahead of the recording's last unit by more
// than TS_TIME_JUMP_TICKS (a forged or broken stamp, a sender whose time
// lies ahead), the recording's time does not follow: that input goes on one
// frame after the recording's last unit, and the other input, when its time
// jumps too, takes the same shift, so that the two stay together. An input
// that comes back from a jump of its own (one forged stamp, then the true
// time again) takes the other's shift again: the pictures never move alone.
//
// Threads: the video and the audio input each run under their own lock and
// may run at the same time; the program tables and their counters have a
// lock of their own, and each 188-byte write takes the file lock. Open and
// Close take the video lock and then the audio lock. Lock order: video or
// audio, then tables, then file.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "SDLogEvery.h"
#include "SDMediaTime.h"
#include "SDMutex.h"
#include "SDTsTables.h"

constexpr int TS_PACKET_SIZE = 188;
constexpr uint16_t TS_PID_PAT = 0x0000;
constexpr uint16_t TS_PID_PMT = 0x0FFF;
constexpr uint16_t TS_PID_VIDEO = 0x0100;
constexpr uint16_t TS_PID_AUDIO = 0x0101;
constexpr uint8_t TS_STREAM_ID_VIDEO = 0xE0;
constexpr uint8_t TS_STREAM_ID_AUDIO = 0xC0;
constexpr int TS_PES_HEADER_SIZE = 14;  // with the PTS, without a DTS
constexpr int TS_AUD_SIZE = 6;          // the access unit delimiter put in front of a new unit
// Largest access unit accepted; the payload area also holds the delimiter.
constexpr int32_t TS_MAX_VIDEO_UNIT = 1048576;
constexpr int32_t TS_PES_PAYLOAD_SIZE = TS_MAX_VIDEO_UNIT + TS_AUD_SIZE;
// Largest audio frame accepted: an audio PES carries its real length in the
// 16-bit PES packet length, which counts 8 header bytes before the payload.
constexpr int32_t TS_MAX_AUDIO_FRAME = 0xFFFF - 8;
constexpr int TS_PATH_SIZE = 1024;
// Sound held back waiting for the pictures: up to two seconds of it (90 kHz),
// in at most this many frames and bytes (2 KiB a frame, 700 kbit/s, far
// above any AAC-LC stereo rate); sound beyond that leads at once.
constexpr uint32_t TS_SOUND_ALONE_TICKS = 2 * MEDIA_TS_CLOCK_HZ;
constexpr int TS_HELD_FRAMES = 128;
// An input's time going back further than this before its last unit starts
// a new stretch of the recording's time line (a quarter second: more than
// any honest reordering that reaches the recorder).
constexpr uint32_t TS_TIME_BACK_TICKS = MEDIA_TS_CLOCK_HZ / 4;
// So does an input's time going more than this ahead of the recording's
// last unit (of either input), so that no stamp stretches the recording. An
// honest pause of up to 5 s keeps its gap; a longer one closes up to a frame.
constexpr uint32_t TS_TIME_JUMP_TICKS = 5 * MEDIA_TS_CLOCK_HZ;
// Where a new stretch begins after the recording's last unit: a frame later.
constexpr uint32_t TS_VIDEO_STEP_TICKS = MEDIA_TS_CLOCK_HZ / 25;
constexpr uint32_t TS_AUDIO_STEP_TICKS = 1024 * MEDIA_TS_CLOCK_HZ / 44100;
constexpr int32_t TS_HELD_BYTES = 256 * 1024;

// The PES under construction.
struct T_TsPesRecord {
    uint32_t startCode;  // 0x000001
    uint8_t streamId;
    uint16_t packetLength;  // 0 for video (unbounded), 8 + payload for audio
    uint8_t flags1;         // 0x80: marker bits, no scrambling or other flags
    uint8_t flags2;         // 0x80: PTS only
    uint8_t headerDataLength;
    uint8_t* payload;  // room for the largest accepted input, owned by the recorder
    uint32_t payloadLength;
};

// Adaptation field flags, as in the field's flags byte.
constexpr uint8_t TS_AF_DISCONTINUITY = 0x80;
constexpr uint8_t TS_AF_RANDOM_ACCESS = 0x40;
constexpr uint8_t TS_AF_PRIORITY = 0x20;
constexpr uint8_t TS_AF_PCR = 0x10;
constexpr uint8_t TS_AF_OPCR = 0x08;
constexpr uint8_t TS_AF_SPLICING_POINT = 0x04;
constexpr uint8_t TS_AF_PRIVATE_DATA = 0x02;
constexpr uint8_t TS_AF_EXTENSION = 0x01;

// An adaptation field to be written.
struct T_TsAdaptField {
    uint8_t flags;
    uint8_t length;  // the value of the field's length byte
    uint64_t pcr;    // 27 MHz units
    uint64_t opcr;
    uint8_t spliceCountdown;
    uint8_t privateDataLength;
    uint8_t privateData[TS_PACKET_SIZE];
};

// A PCR equal to `offset` (90 kHz, taken modulo 2^33 as a PTS is) in
// 27 MHz units; length 7.
T_TsAdaptField InitPcrAdaptField(int64_t offset);
// Flags byte only; length 1.
T_TsAdaptField InitEmptyAdaptField();

class CTsMux {
public:
    CTsMux();
    // Closes a recording the owner left open.
    virtual ~CTsMux();
    CTsMux(const CTsMux&) = delete;
    CTsMux& operator=(const CTsMux&) = delete;

    // Starts a recording appended to `path` (at most 1023 characters); 1 or 0.
    int Open(const char* path);
    void Close();

    // One H.264 access unit in Annex B form with its 90 kHz time stamp;
    // 1 when written or skipped by the start rule, 0 when refused.
    int PutVideoEsPacket(const uint8_t* data, int32_t length, uint32_t pts);
    // One ADTS frame with its 90 kHz time stamp; 1 when written or skipped,
    // 0 when refused.
    int PutAudioEsPacket(uint32_t pts, const uint8_t* data, int32_t length);

    uint32_t GetWrittenMB() const;
    uint32_t GetRecordSeconds() const;  // wall-clock seconds since the open, 0 while closed
    int IsOpen() const;
    const char* GetFilePath() const { return m_szPath; }

    // Packet building, public for the tests of the byte layout. Each writes
    // into a 188-byte packet. CreateHeader_Ts advances the PID's counter.
    int CreateHeader_Ts(uint8_t* packet, uint16_t pid, int unitStart, int adaptationControl);
    int CreatePat_Ts(uint8_t* packet);
    int CreatePmt_Ts(uint8_t* packet);
    // Writes the adaptation field's flags and fields after its length byte
    // (at `out`); the bytes written.
    int CreateAdaptive_Ts(uint8_t* out, T_TsAdaptField* field);

private:
    // A frame of sound held back before the base is taken.
    struct T_HeldFrame {
        uint32_t pts;
        int32_t at;  // in m_pHeldBytes
        int32_t length;
    };

    int WriteTsPacket(const uint8_t* packet);
    int WritePat_Ts();
    int WritePmt_Ts();  // the tables in force; caller holds m_csTables
    int CreatePmtFor(uint8_t* packet, uint8_t streams, uint8_t version);
    void FindPriorTables(const char* path, uint64_t size);
    static bool CanRecordTo(const char* path, uint64_t* size);
    bool OpenFileLocked();
    void CutPartialPacketLocked();
    void KeepTogether(int packets);
    // Caller holds m_csTables.
    void UpdateTablesLocked(uint16_t pid, int64_t pts, bool mayRepeat);
    void WriteTablesLocked(uint8_t streams, uint8_t version, int64_t pts);
    uint8_t FirstPmtVersion(uint8_t streams) const;
    int CreateVideoPes(int32_t length, T_TsPesRecord* record, const uint8_t* data, bool delimiter);
    int CreateAudioPes(T_TsPesRecord* record, const uint8_t* data, int32_t length);
    // pts: the continuous 90 kHz offset from the base. soundLeads: a PES of
    // the sound that leads the recording, which brings the tables and its
    // field (the PCR) also when it fits into one packet.
    void WritePes_Ts(const T_TsPesRecord* record, uint16_t pid, T_TsAdaptField* field, int64_t pts,
                     bool soundLeads = false);
    void WritePesRest(const T_TsPesRecord* record, uint16_t pid, uint32_t done);
    void ResetRecords();
    void CloseFileLocked();
    uint8_t* Counter(uint16_t pid);

    // Caller holds m_csAudio. Writes one frame at its place from the base.
    int WriteAudio(uint32_t pts, const uint8_t* data, int32_t length);
    // Caller holds m_csAudio. Keeps one frame back; false when it does not fit.
    bool Hold(uint32_t pts, const uint8_t* data, int32_t length);
    // Caller holds m_csAudio. Lets the held sound lead the recording from
    // basePts, unless the pictures took the base meanwhile, and writes what
    // it holds.
    void LeadWithSound(uint32_t basePts);
    // Caller holds m_csVideo. Starts the pictures at this first unit led by
    // an SPS; false when it lies before a base that the sound took.
    bool StartVideo(uint32_t pts);
    // One input's time line: the shift added to its unwrapped offsets.
    struct T_TimeLine {
        int64_t shift = 0;
    };
    // Caller holds the input's lock. The offset at which a unit of that
    // input goes whose unwrapped offset is `raw`: where its time jumped
    // (back, or ahead beyond TS_TIME_JUMP_TICKS), a new stretch.
    int64_t PlaceOnLine(bool video, int64_t raw);
    // Caller holds m_csVideo and m_csAudio: ends a recording that runs.
    void FinishLocked();

    // Guarded by m_csVideo.
    T_TsPesRecord m_videoPes = {};
    std::unique_ptr<uint8_t[]> m_pVideoPayload;
    uint32_t m_nLastVideoTs = 0;
    bool m_bLastVideoTsValid = false;
    MediaTimeUnwrapper m_videoOffset{0};  // input minus base, unwrapped
    T_TimeLine m_videoLine;
    // Guarded by m_csAudio.
    T_TsPesRecord m_audioPes = {};
    std::unique_ptr<uint8_t[]> m_pAudioPayload;
    MediaTimeUnwrapper m_audioOffset{0};
    bool m_bAudioPlaced = false;  // m_audioOffset has placed a first frame
    T_TimeLine m_audioLine;
    std::unique_ptr<uint8_t[]> m_pHeldBytes;
    T_HeldFrame m_aHeld[TS_HELD_FRAMES] = {};
    int m_nHeldFrames = 0;
    int32_t m_nHeldBytes = 0;
    // Continuity counters: PAT and PMT under m_csTables, video under
    // m_csVideo, audio under m_csAudio.
    uint8_t m_nCounterPat = 0;
    uint8_t m_nCounterPmt = 0;
    uint8_t m_nCounterVideo = 0;
    uint8_t m_nCounterAudio = 0;
    // Guarded by m_csFile.
    FILE* m_pFile = nullptr;
    bool m_bFileDue = false;  // a recording runs whose file is made with its first packet
    int m_nBufferFill = 0;    // bytes in the file buffer, not yet in the file
    std::unique_ptr<char[]> m_pFileBuffer;
    char m_szPath[TS_PATH_SIZE] = {};
    // Guarded by m_csTables.
    int64_t m_nTableTs = 0;
    bool m_bTablesWritten = false;
    uint8_t m_nListed = 0;        // the streams the tables in force list
    uint8_t m_nStreamsBegun = 0;  // the streams whose PES have been written
    uint8_t m_nPmtVersion = 0;
    // The last PMT of the file this recording is appended to, if any.
    T_TsPmtSection m_priorPmt = {};
    bool m_bPriorPmt = false;

    SDCriticalSection m_csFile;
    SDCriticalSection m_csVideo;
    SDCriticalSection m_csAudio;
    SDCriticalSection m_csTables;
    // Taking the base: by the pictures (under m_csVideo) or by the sound
    // (under m_csAudio). Lock order: video or audio, base, tables, file.
    SDCriticalSection m_csBase;

    // Written under both input locks (open and close) or under the video
    // lock; read by the audio input and from any thread.
    std::atomic<int32_t> m_nClosed{1};
    // Set by the first unit led by a sequence parameter set that is written.
    std::atomic<bool> m_bVideoStarted{false};
    // Set, under m_csBase, once the base is taken (published after it): by
    // the pictures' first unit, or by held sound that leads.
    std::atomic<bool> m_bBaseTaken{false};
    std::atomic<bool> m_bSoundLeads{false};
    std::atomic<uint32_t> m_nBaseTs{0};
    // The last offsets from the base, where a stream that begins later is
    // placed from (one may begin hours after the other).
    std::atomic<int64_t> m_nVideoOffset{0};
    std::atomic<int64_t> m_nAudioOffset{0};
    // A PES of that stream has been written in this recording.
    std::atomic<bool> m_bVideoWritten{false};
    std::atomic<bool> m_bAudioWritten{false};
    // Sound has come in this recording (perhaps still waiting for pictures).
    std::atomic<bool> m_bSoundCame{false};
    std::atomic<uint64_t> m_nBytesWritten{0};
    // Each input's shift, published for the other input.
    std::atomic<int64_t> m_nVideoShift{0};
    std::atomic<int64_t> m_nAudioShift{0};
    std::atomic<uint32_t> m_nOpenTime{0};

    // Refused inputs and failed writes, logged with a rate limit.
    CSDLogEvery m_videoLenLog{100};
    CSDLogEvery m_videoSizeLog{100};
    CSDLogEvery m_audioLenLog{100};
    CSDLogEvery m_audioDataLog{100};
    CSDLogEvery m_audioSizeLog{100};
    CSDLogEvery m_writeLog{100};
    CSDLogEvery m_timeJumpLog;
};
