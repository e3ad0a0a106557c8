#include "SDTsMux.h"

#include <array>
#include <cassert>
#include <cstring>
#include <new>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "SDCommon.h"
#include "SDH264_Codec_Common.h"
#include "SDLog.h"
#include "SDTsTables.h"

namespace {

// Tables are repeated once a PES starts more than 0.35 s after them.
constexpr uint32_t kTableInterval = MEDIA_TS_CLOCK_HZ * 35 / 100;

constexpr uint8_t kAccessUnitDelimiter[TS_AUD_SIZE] = {0x00, 0x00, 0x00, 0x01, 0x09, 0xF0};
// Whole packets: the buffer goes to the file in whole packets, so that a
// recording cut short by a kill ends on a packet boundary.
constexpr int kFileBufferSize = 348 * TS_PACKET_SIZE;

constexpr int kControlPayload = 0x1;
constexpr int kControlAdaptationPayload = 0x3;
// The first packet of a PES: 4 header bytes, the adaptation field's length
// byte and field, the PES header; the payload fills the rest.
constexpr int kFirstPacketRoom = TS_PACKET_SIZE - 4 - 1 - TS_PES_HEADER_SIZE;  // 169 - field
constexpr int kPayloadRoom = TS_PACKET_SIZE - 4;                               // 184

int StartCodeLength(const uint8_t* data, int32_t length) {
    if (length >= 5 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1) {
        return 4;
    }
    if (length >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 1) {
        return 3;
    }
    return 0;
}

// 33-bit base (PCR / 300), six reserved bits, 9-bit extension (PCR % 300).
void WritePcr(uint8_t* out, uint64_t pcr) {
    const uint64_t base = (pcr / 300) & MEDIA_PTS_MASK;
    const uint32_t extension = static_cast<uint32_t>(pcr % 300);
    out[0] = static_cast<uint8_t>(base >> 25);
    out[1] = static_cast<uint8_t>(base >> 17);
    out[2] = static_cast<uint8_t>(base >> 9);
    out[3] = static_cast<uint8_t>(base >> 1);
    out[4] = static_cast<uint8_t>(((base & 0x1) << 7) | 0x7E | (extension >> 8));
    out[5] = static_cast<uint8_t>(extension);
}

// The 14-byte PES header: start code, stream id, packet length, flag bytes,
// header data length and the 33-bit PTS: '0010', bits 32..30, marker; bits
// 29..15, marker; bits 14..0, marker.
int WritePesHeader(uint8_t* out, const T_TsPesRecord* record, uint64_t pts) {
    out[0] = static_cast<uint8_t>(record->startCode >> 16);
    out[1] = static_cast<uint8_t>(record->startCode >> 8);
    out[2] = static_cast<uint8_t>(record->startCode);
    out[3] = record->streamId;
    out[4] = static_cast<uint8_t>(record->packetLength >> 8);
    out[5] = static_cast<uint8_t>(record->packetLength);
    out[6] = record->flags1;
    out[7] = record->flags2;
    out[8] = record->headerDataLength;
    out[9] = static_cast<uint8_t>(0x21 | ((pts >> 29) & 0x0E));
    out[10] = static_cast<uint8_t>(pts >> 22);
    out[11] = static_cast<uint8_t>((pts >> 14) | 0x01);
    out[12] = static_cast<uint8_t>(pts >> 7);
    out[13] = static_cast<uint8_t>((pts << 1) | 0x01);
    return TS_PES_HEADER_SIZE;
}

void InitPesRecord(T_TsPesRecord* record, uint8_t streamId) {
    record->startCode = 0x000001;
    record->streamId = streamId;
    record->packetLength = 0;
    record->flags1 = 0x80;
    record->flags2 = 0x80;
    record->headerDataLength = 5;
    record->payloadLength = 0;
}

template <typename T>
std::unique_ptr<T[]> AllocArray(size_t count) {
    return std::unique_ptr<T[]>(new (std::nothrow) T[count]);
}

}  // namespace

T_TsAdaptField InitPcrAdaptField(int64_t offset) {
    T_TsAdaptField field = {};
    field.flags = TS_AF_PCR;
    field.length = 7;
    field.pcr = MediaPcr27MHz(offset);
    return field;
}

T_TsAdaptField InitEmptyAdaptField() {
    T_TsAdaptField field = {};
    field.length = 1;
    return field;
}

CTsMux::CTsMux()
    : m_pVideoPayload(AllocArray<uint8_t>(TS_PES_PAYLOAD_SIZE)),
      m_pAudioPayload(AllocArray<uint8_t>(TS_MAX_AUDIO_FRAME)),
      m_pHeldBytes(AllocArray<uint8_t>(TS_HELD_BYTES)),
      m_pFileBuffer(AllocArray<char>(kFileBufferSize)) {
    ResetRecords();
}

CTsMux::~CTsMux() {
    Close();
}

void CTsMux::ResetRecords() {
    InitPesRecord(&m_videoPes, TS_STREAM_ID_VIDEO);
    m_videoPes.payload = m_pVideoPayload.get();
    InitPesRecord(&m_audioPes, TS_STREAM_ID_AUDIO);
    m_audioPes.payload = m_pAudioPayload.get();
    m_nCounterVideo = 0;
    m_nCounterAudio = 0;
    m_nHeldFrames = 0;
    m_nHeldBytes = 0;
    CSDMutex tables(&m_csTables);
    m_nCounterPat = 0;
    m_nCounterPmt = 0;
    m_nTableTs = 0;
    m_bTablesWritten = false;
    m_nListed = 0;
    m_nStreamsBegun = 0;
    m_nPmtVersion = 0;
    m_bPriorPmt = false;
}

// ---- open and close -------------------------------------------------------

int CTsMux::Open(const char* path) {
    CSDMutex video(&m_csVideo);
    CSDMutex audio(&m_csAudio);
    FinishLocked();
    ResetRecords();
    const bool pathFits = path != nullptr && std::strlen(path) < TS_PATH_SIZE;
    uint64_t existing = 0;
    if (!pathFits || m_pVideoPayload == nullptr || m_pAudioPayload == nullptr ||
        m_pHeldBytes == nullptr || m_pFileBuffer == nullptr || !CanRecordTo(path, &existing)) {
        SDLOG_ERROR("Open ts file: %s failed!", path != nullptr ? path : "(null)");
        return 0;
    }
    if (existing > 0) {
        FindPriorTables(path, existing);
    }
    {
        CSDMutex file(&m_csFile);
        std::memcpy(m_szPath, path, std::strlen(path) + 1);
        m_bFileDue = true;
    }
    m_nLastVideoTs = 0;
    m_bLastVideoTsValid = false;
    m_bVideoStarted = false;
    m_bBaseTaken = false;
    m_bSoundLeads = false;
    m_nBaseTs = 0;
    m_videoOffset = MediaTimeUnwrapper(0);
    m_nVideoOffset = 0;
    m_nAudioOffset = 0;
    m_bAudioPlaced = false;
    m_videoLine = T_TimeLine{};
    m_audioLine = T_TimeLine{};
    m_nVideoShift = 0;
    m_nAudioShift = 0;
    m_bVideoWritten = false;
    m_bAudioWritten = false;
    m_nBytesWritten = 0;
    m_bSoundCame = false;
    uint32_t seconds = 0;
    uint32_t millis = 0;
    SD_GetCurrentTime(&seconds, &millis);
    m_nOpenTime = seconds;
    m_nClosed = 0;
    return 1;
}

// Whether a recording can go to `path`: a file that may be written, or a
// new one in a directory that takes it. `size`: the existing file's.
bool CTsMux::CanRecordTo(const char* path, uint64_t* size) {
    struct stat status = {};
    if (stat(path, &status) == 0) {
        *size = static_cast<uint64_t>(status.st_size);
        return !S_ISDIR(status.st_mode) && access(path, W_OK) == 0;
    }
    const char* slash = std::strrchr(path, '/');
    const std::string directory = slash == nullptr ? "." : std::string(path, slash + 1);
    return access(directory.c_str(), W_OK | X_OK) == 0;
}

// A recording appended to a file goes on the stream that a reader of the
// file sees: its tables are told apart from the last ones before them.
void CTsMux::FindPriorTables(const char* path, uint64_t size) {
    FILE* file = std::fopen(path, "rb");
    CSDMutex tables(&m_csTables);
    m_bPriorPmt = file != nullptr && FindLastTsPmt(file, size, &m_priorPmt);
    if (file != nullptr) {
        std::fclose(file);
    }
}

void CTsMux::Close() {
    CSDMutex video(&m_csVideo);
    CSDMutex audio(&m_csAudio);
    FinishLocked();
}

// Caller holds m_csVideo and m_csAudio. Sound still held back leads a
// recording that no picture came to. The tables written along the way
// already list what the recording holds: nothing is rewritten.
void CTsMux::FinishLocked() {
    if (m_nClosed == 0 && !m_bBaseTaken && m_nHeldFrames > 0) {
        LeadWithSound(m_aHeld[0].pts);
    }
    m_nHeldFrames = 0;
    m_nHeldBytes = 0;
    const bool wasOpen = m_nClosed == 0;
    m_nClosed = 1;
    m_bVideoStarted = false;
    m_bBaseTaken = false;
    m_nBaseTs = 0;
    m_nLastVideoTs = 0;
    m_bLastVideoTsValid = false;
    CSDMutex file(&m_csFile);
    CloseFileLocked();
    if (!wasOpen) {
        return;
    }
    if (!m_bVideoWritten && !m_bAudioWritten) {
        SDLOG_WARN("Recording %s holds nothing: no picture and no sound came", m_szPath);
    } else if (m_bVideoWritten != m_bAudioWritten) {
        SDLOG_INFO("Recording %s holds %s only", m_szPath, m_bVideoWritten ? "pictures" : "sound");
    }
}

// Caller holds m_csFile. The file is made with the recording's first
// packet, so that a recording that receives nothing leaves no empty file
// behind; appended to when it exists. A failure ends this recording's
// tries (the open has checked the path, so it is rare).
bool CTsMux::OpenFileLocked() {
    m_bFileDue = false;
    m_pFile = std::fopen(m_szPath, "ab");
    if (m_pFile == nullptr) {
        SDLOG_ERROR("Open ts file: %s failed!", m_szPath);
        return false;
    }
    std::setvbuf(m_pFile, m_pFileBuffer.get(), _IOFBF, kFileBufferSize);
    m_nBufferFill = 0;
    CutPartialPacketLocked();
    return true;
}

// Caller holds m_csFile, with the file just opened. A recording before this
// one that a full disk cut inside a packet left a piece of one at the end:
// it is cut off, so that this recording's packets lie on the file's
// 188-byte grid, where readers look for them.
void CTsMux::CutPartialPacketLocked() {
    struct stat status = {};
    if (fstat(fileno(m_pFile), &status) != 0 || !S_ISREG(status.st_mode)) {
        return;
    }
    const off_t piece = status.st_size % TS_PACKET_SIZE;
    if (piece == 0) {
        return;
    }
    if (ftruncate(fileno(m_pFile), status.st_size - piece) != 0) {
        SDLOG_ERROR("Recording %s ends inside a packet, and cutting it off failed!", m_szPath);
        return;
    }
    SDLOG_WARN("Recording %s ended inside a packet: its last %d bytes are cut off", m_szPath,
               static_cast<int>(piece));
}

// Caller holds m_csFile. The last buffered packets reach the file here.
void CTsMux::CloseFileLocked() {
    m_bFileDue = false;
    if (m_pFile != nullptr) {
        if (std::fclose(m_pFile) != 0) {
            SDLOG_ERROR("Close ts file: %s failed, the last packets are lost!", m_szPath);
        }
        m_pFile = nullptr;
    }
}

uint32_t CTsMux::GetWrittenMB() const {
    return static_cast<uint32_t>(m_nBytesWritten >> 20);
}

uint32_t CTsMux::GetRecordSeconds() const {
    if (m_nClosed != 0) {
        return 0;
    }
    uint32_t seconds = 0;
    uint32_t millis = 0;
    SD_GetCurrentTime(&seconds, &millis);
    return seconds - m_nOpenTime;
}

int CTsMux::IsOpen() const {
    return m_nClosed == 0 ? 1 : 0;
}

// ---- inputs ---------------------------------------------------------------

int CTsMux::PutVideoEsPacket(const uint8_t* data, int32_t length, uint32_t pts) {
    CSDMutex video(&m_csVideo);
    if (m_nClosed != 0) {
        return 0;
    }
    if (data == nullptr || length < 5) {
        if (m_videoLenLog.Tick()) {
            SDLOG_ERROR("PutVideoEsPacket fail, data len:%d invalid!", length);
        }
        return 0;
    }
    const int startCode = StartCodeLength(data, length);
    if (startCode == 0) {
        return 0;
    }
    // Delimiters, SEI and parameter sets may come in any order in front of
    // the first slice: the unit is read up to that slice.
    const T_AVCAccessUnitHead head = AVCReadAccessUnitHead(data, static_cast<uint32_t>(length));
    const bool ownDelimiter = head.delimiter;
    const bool newUnit = !m_bLastVideoTsValid || pts != m_nLastVideoTs;
    if (newUnit) {
        m_nLastVideoTs = pts;
        m_bLastVideoTsValid = true;
    }
    if (length > TS_MAX_VIDEO_UNIT) {
        if (m_videoSizeLog.Tick()) {
            SDLOG_ERROR("Input video packet is too large:%d!", length);
            SDLOG_ERROR("PutVideoEsPacket fail, generate pes packet failed!");
        }
        return 0;
    }
    if (!m_bVideoStarted && (head.sps == nullptr || !StartVideo(pts))) {
        return 1;
    }
    CreateVideoPes(length, &m_videoPes, data, newUnit && !ownDelimiter);
    const int64_t offset = PlaceOnLine(true, m_videoOffset.Unwrap(pts - m_nBaseTs));
    m_nVideoOffset = offset;
    // A unit whose first slice no parameter set precedes carries the PCR.
    const bool sliceLed =
        !head.parameterSets && (head.sliceType == AVC_NAL_SLICE || head.sliceType == AVC_NAL_IDR);
    T_TsAdaptField field = sliceLed ? InitPcrAdaptField(offset) : InitEmptyAdaptField();
    WritePes_Ts(&m_videoPes, TS_PID_VIDEO, &field, offset);
    m_bVideoWritten = true;
    return 1;
}

// Caller holds m_csVideo. The taken flag also says that the base is taken,
// so a first time stamp of 0 is a base like any other; it is published after
// the base, which the audio input reads after it. Pictures that come after
// the sound took the base are placed from the sound's last frame, and a
// unit before the base waits for a later one.
bool CTsMux::StartVideo(uint32_t pts) {
    {
        CSDMutex base(&m_csBase);
        if (!m_bBaseTaken) {
            m_nBaseTs = pts;
            m_bBaseTaken = true;
            m_bVideoStarted = true;
            return true;
        }
    }
    MediaTimeUnwrapper placed(m_nAudioOffset - m_nAudioShift);
    if (placed.Unwrap(pts - m_nBaseTs) + m_nAudioShift < 0) {
        return false;
    }
    m_videoOffset = placed;
    m_bVideoStarted = true;
    return true;
}

int CTsMux::PutAudioEsPacket(uint32_t pts, const uint8_t* data, int32_t length) {
    CSDMutex audio(&m_csAudio);
    if (m_nClosed != 0) {
        return 0;
    }
    if (data == nullptr || length < 7) {
        if (m_audioLenLog.Tick()) {
            SDLOG_ERROR("PutAudioEsPacket fail, data len:%d invalid!", length);
        }
        return 0;
    }
    if (data[0] != 0xFF || (data[1] & 0xF0) != 0xF0) {
        if (m_audioDataLog.Tick()) {
            SDLOG_ERROR("PutAudioEsPacket fail, data invalid!");
        }
        return 0;
    }
    m_bSoundCame = true;
    if (!m_bBaseTaken) {
        // Before any picture: held back, until the pictures begin or the
        // sound has come alone for long enough to lead.
        if (!Hold(pts, data, length)) {
            LeadWithSound(m_nHeldFrames > 0 ? m_aHeld[0].pts : pts);
            return WriteAudio(pts, data, length);
        }
        if (MediaTimeDiff(pts, m_aHeld[0].pts) >= static_cast<int32_t>(TS_SOUND_ALONE_TICKS)) {
            LeadWithSound(m_aHeld[0].pts);
        }
        return 1;
    }
    // The pictures began while sound was held: it lies before them.
    m_nHeldFrames = 0;
    m_nHeldBytes = 0;
    return WriteAudio(pts, data, length);
}

bool CTsMux::Hold(uint32_t pts, const uint8_t* data, int32_t length) {
    if (m_nHeldFrames == TS_HELD_FRAMES || length > TS_HELD_BYTES - m_nHeldBytes) {
        return false;
    }
    std::memcpy(m_pHeldBytes.get() + m_nHeldBytes, data, static_cast<size_t>(length));
    m_aHeld[m_nHeldFrames++] = T_HeldFrame{pts, m_nHeldBytes, length};
    m_nHeldBytes += length;
    return true;
}

// The base goes to the sound unless the pictures took it meanwhile; then
// what was held lies before them and is dropped as always.
void CTsMux::LeadWithSound(uint32_t basePts) {
    bool leads = false;
    {
        CSDMutex base(&m_csBase);
        if (!m_bBaseTaken) {
            m_nBaseTs = basePts;
            m_bSoundLeads = true;
            m_bBaseTaken = true;
            leads = true;
        }
    }
    if (leads) {
        SDLOG_INFO("Recording %s begins with the sound alone: no picture came with it", m_szPath);
        for (int i = 0; i < m_nHeldFrames; ++i) {
            const T_HeldFrame& held = m_aHeld[i];
            WriteAudio(held.pts, m_pHeldBytes.get() + held.at, held.length);
        }
    }
    m_nHeldFrames = 0;
    m_nHeldBytes = 0;
}

// Placed nearest to the audio before it (the first frame nearest to the
// video): a stamp behind the wrap of the 32-bit input lies after the base,
// one from before the base stays early. While the sound leads alone, its
// PES carry the PCR.
int CTsMux::WriteAudio(uint32_t pts, const uint8_t* data, int32_t length) {
    if (!m_bAudioPlaced) {
        m_audioOffset = MediaTimeUnwrapper(m_nVideoOffset - m_nVideoShift);
        m_bAudioPlaced = true;
    }
    const int64_t offset = PlaceOnLine(false, m_audioOffset.Unwrap(pts - m_nBaseTs));
    if (offset < 0) {
        return 1;
    }
    if (!CreateAudioPes(&m_audioPes, data, length)) {
        if (m_audioSizeLog.Tick()) {
            SDLOG_ERROR("Input audio packet is too large:%d!", length);
            SDLOG_ERROR("PutAudioEsPacket fail, generate pes packet failed!");
        }
        return 0;
    }
    const bool leads = m_bSoundLeads;  // until the pictures join, which the tables tell
    T_TsAdaptField field = leads ? InitPcrAdaptField(offset) : InitEmptyAdaptField();
    WritePes_Ts(&m_audioPes, TS_PID_AUDIO, &field, offset, leads);
    m_nAudioOffset = offset;
    m_bAudioWritten = true;
    return 1;
}

// An input's unit goes at its unwrapped offset plus the input's shift, as
// long as that is neither more than TS_TIME_BACK_TICKS before the input's
// last unit nor more than TS_TIME_JUMP_TICKS after the recording's last
// unit (of either input). Otherwise its time jumped: it takes the other
// input's shift when that places it so (the other jumped first, or this
// input comes back from a jump of its own, as after a forged stamp), so
// that both media move by the same shift; failing that it begins a new
// stretch a frame after the recording's last unit, and the other input
// takes that shift when its own time jumps too. An input's first unit
// joins the other's time line.
int64_t CTsMux::PlaceOnLine(bool video, int64_t raw) {
    T_TimeLine& line = video ? m_videoLine : m_audioLine;
    const bool written = video ? m_bVideoWritten.load() : m_bAudioWritten.load();
    const bool otherWritten = video ? m_bAudioWritten.load() : m_bVideoWritten.load();
    const int64_t last = video ? m_nVideoOffset.load() : m_nAudioOffset.load();
    const int64_t otherLast = video ? m_nAudioOffset.load() : m_nVideoOffset.load();
    const int64_t otherShift = video ? m_nAudioShift.load() : m_nVideoShift.load();
    if (!written && !otherWritten) {
        return raw + line.shift;
    }
    const int64_t end = !written ? otherLast : !otherWritten ? last : std::max(last, otherLast);
    if (!written) {
        line.shift = otherShift;
        (video ? m_nVideoShift : m_nAudioShift) = line.shift;
    }
    const auto fits = [&](int64_t shift) {
        const int64_t at = raw + shift;
        return (!written || at >= last - static_cast<int64_t>(TS_TIME_BACK_TICKS)) &&
               at <= end + static_cast<int64_t>(TS_TIME_JUMP_TICKS);
    };
    if (fits(line.shift)) {
        return raw + line.shift;
    }
    const bool ahead = raw + line.shift > end;
    if (otherWritten && fits(otherShift)) {
        line.shift = otherShift;
    } else {
        line.shift = end + (video ? TS_VIDEO_STEP_TICKS : TS_AUDIO_STEP_TICKS) - raw;
    }
    (video ? m_nVideoShift : m_nAudioShift) = line.shift;
    if (m_timeJumpLog.Tick()) {
        SDLOG_INFO("Recording %s: the time of the %s %s; it goes on from where it was", m_szPath,
                   video ? "pictures" : "sound", ahead ? "jumped ahead" : "went back");
    }
    return raw + line.shift;
}

int CTsMux::CreateVideoPes(int32_t length, T_TsPesRecord* record, const uint8_t* data,
                           bool delimiter) {
    if (length > TS_MAX_VIDEO_UNIT) {
        return 0;  // the caller refuses it first
    }
    uint32_t at = 0;
    if (delimiter) {
        std::memcpy(record->payload, kAccessUnitDelimiter, TS_AUD_SIZE);
        at = TS_AUD_SIZE;
    }
    std::memcpy(record->payload + at, data, static_cast<size_t>(length));
    record->payloadLength = at + static_cast<uint32_t>(length);
    record->packetLength = 0;  // video PES in a transport stream may leave it open
    return 1;
}

int CTsMux::CreateAudioPes(T_TsPesRecord* record, const uint8_t* data, int32_t length) {
    if (length > TS_MAX_AUDIO_FRAME) {
        return 0;  // logged by the caller, with a rate limit
    }
    std::memcpy(record->payload, data, static_cast<size_t>(length));
    record->payloadLength = static_cast<uint32_t>(length);
    // The bytes after the length field: flag bytes, header data length, PTS.
    record->packetLength = static_cast<uint16_t>(3 + 5 + length);
    return 1;
}

// ---- packets --------------------------------------------------------------

uint8_t* CTsMux::Counter(uint16_t pid) {
    switch (pid) {
        case TS_PID_PAT:
            return &m_nCounterPat;
        case TS_PID_PMT:
            return &m_nCounterPmt;
        case TS_PID_VIDEO:
            return &m_nCounterVideo;
        case TS_PID_AUDIO:
            return &m_nCounterAudio;
        default:
            return nullptr;
    }
}

int CTsMux::CreateHeader_Ts(uint8_t* packet, uint16_t pid, int unitStart, int adaptationControl) {
    uint8_t counter = 0;
    uint8_t* own = Counter(pid);
    if (own == nullptr) {
        SDLOG_ERROR("continuity_counter update failed, invalid packet type:%d", pid);
    } else {
        counter = *own;
        *own = static_cast<uint8_t>((counter + 1) & 0x0F);
    }
    packet[0] = 0x47;
    packet[1] = static_cast<uint8_t>((unitStart ? 0x40 : 0x00) | ((pid >> 8) & 0x1F));
    packet[2] = static_cast<uint8_t>(pid);
    packet[3] = static_cast<uint8_t>((adaptationControl & 0x3) << 4 | counter);
    return 4;
}

int CTsMux::CreatePat_Ts(uint8_t* packet) {
    CreateHeader_Ts(packet, TS_PID_PAT, 1, kControlPayload);
    size_t size = 0;
    const uint8_t* section = TsPatSection(&size);
    return WriteTsTable(packet, section, size);
}

int CTsMux::CreatePmt_Ts(uint8_t* packet) {
    return CreatePmtFor(packet, TS_STREAMS_BOTH, 0);
}

int CTsMux::CreatePmtFor(uint8_t* packet, uint8_t streams, uint8_t version) {
    CreateHeader_Ts(packet, TS_PID_PMT, 1, kControlPayload);
    const T_TsPmtSection section = BuildTsPmtSection(streams, version);
    return WriteTsTable(packet, section.bytes, section.size);
}

int CTsMux::CreateAdaptive_Ts(uint8_t* out, T_TsAdaptField* field) {
    if (field->length == 0) {
        return 0;
    }
    uint8_t flags = field->flags;
    int used = 2;  // the length and flags bytes
    used += (flags & TS_AF_PCR) ? 6 : 0;
    used += (flags & TS_AF_OPCR) ? 6 : 0;
    used += (flags & TS_AF_SPLICING_POINT) ? 1 : 0;
    if ((flags & TS_AF_PRIVATE_DATA) && field->privateDataLength + 1 > kFirstPacketRoom - used) {
        SDLOG_ERROR("CreateAdaptive_Ts fail, private_data_len:%d invalid!",
                    field->privateDataLength);
        flags &= static_cast<uint8_t>(~TS_AF_PRIVATE_DATA);
        field->flags = flags;
    }
    int at = 0;
    out[at++] = flags;
    if (flags & TS_AF_PCR) {
        WritePcr(out + at, field->pcr);
        at += 6;
    }
    if (flags & TS_AF_OPCR) {
        WritePcr(out + at, field->opcr);
        at += 6;
    }
    if (flags & TS_AF_SPLICING_POINT) {
        out[at++] = field->spliceCountdown;
    }
    if (flags & TS_AF_PRIVATE_DATA) {
        out[at++] = field->privateDataLength;
        std::memcpy(out + at, field->privateData, field->privateDataLength);
        at += field->privateDataLength;
    }
    if (flags & TS_AF_EXTENSION) {
        out[at++] = 1;  // extension length
        out[at++] = 0;  // no extension flags
    }
    assert(at <= field->length && "the field's length must cover what its flags announce");
    return at;
}

int CTsMux::WriteTsPacket(const uint8_t* packet) {
    CSDMutex file(&m_csFile);
    if (m_pFile == nullptr && (!m_bFileDue || !OpenFileLocked())) {
        return 0;
    }
    if (std::fwrite(packet, 1, TS_PACKET_SIZE, m_pFile) != TS_PACKET_SIZE) {
        if (m_writeLog.Tick()) {
            SDLOG_ERROR("fwrite ts packet to file failed!");
        }
        return 0;
    }
    m_nBytesWritten += TS_PACKET_SIZE;
    m_nBufferFill = (m_nBufferFill + TS_PACKET_SIZE) % kFileBufferSize;
    return 1;
}

// Caller holds m_csTables. The buffer goes to the file whole when full;
// when the next `packets` would not fit into what is left of it, it goes
// now, so that they reach the file in one write.
void CTsMux::KeepTogether(int packets) {
    CSDMutex file(&m_csFile);
    if (m_pFile != nullptr && m_nBufferFill + packets * TS_PACKET_SIZE > kFileBufferSize) {
        std::fflush(m_pFile);  // a failure shows at the next packet's write
        m_nBufferFill = 0;
    }
}

int CTsMux::WritePat_Ts() {
    uint8_t packet[TS_PACKET_SIZE];
    CreatePat_Ts(packet);
    return WriteTsPacket(packet);
}

int CTsMux::WritePmt_Ts() {
    uint8_t packet[TS_PACKET_SIZE];
    CreatePmtFor(packet, m_nListed, m_nPmtVersion);
    return WriteTsPacket(packet);
}

// Caller holds m_csTables.
void CTsMux::WriteTablesLocked(uint8_t streams, uint8_t version, int64_t pts) {
    m_nListed = streams;
    m_nPmtVersion = static_cast<uint8_t>(version % TS_PMT_VERSIONS);
    m_bTablesWritten = true;
    m_nTableTs = pts;
    // The tables and the first packet of the PES that follows them in one
    // write: a recording cut short by a kill or a crash ends before the
    // tables or after a packet of each stream that they list.
    KeepTogether(3);
    WritePat_Ts();
    WritePmt_Ts();
}

// Caller holds m_csTables. Version 0 unless the file's last table (of a
// recording before this one) is a different one at version 0: a reader of
// the file sees one stream, and must not take this table for that one.
uint8_t CTsMux::FirstPmtVersion(uint8_t streams) const {
    if (m_bPriorPmt && TsPmtVersion(m_priorPmt) == 0 &&
        !TsPmtSameContent(BuildTsPmtSection(streams, 0), m_priorPmt)) {
        return 1;
    }
    return 0;
}

// Caller holds m_csTables; the PES of `pid` goes right after. A stream that
// the tables do not list yet gets new tables, at the next version, before
// its first PES (whatever its size), so that the tables never list a
// stream the file does not hold, nor miss one it does. The first tables
// come with the first PES of more than one packet (or of the sound that
// leads) and list the streams begun so far; pictures that begin while
// sound waits for them begin a recording of both. The distance from the
// last tables counts as an unsigned 32-bit value, so a PES a little behind
// them (the other input's) finds them due.
void CTsMux::UpdateTablesLocked(uint16_t pid, int64_t pts, bool mayRepeat) {
    const uint8_t own = pid == TS_PID_VIDEO ? TS_STREAMS_VIDEO : TS_STREAMS_AUDIO;
    uint8_t wanted = static_cast<uint8_t>(m_nListed | m_nStreamsBegun | own);
    if (!m_bTablesWritten) {
        if (mayRepeat) {
            if (own == TS_STREAMS_VIDEO && m_bSoundCame) {
                wanted |= TS_STREAMS_AUDIO;
            }
            WriteTablesLocked(wanted, FirstPmtVersion(wanted), pts);
        }
    } else if (wanted != m_nListed) {
        WriteTablesLocked(wanted, static_cast<uint8_t>(m_nPmtVersion + 1), pts);
    } else if (mayRepeat && MediaTimeLow32(pts - m_nTableTs) > kTableInterval) {
        WriteTablesLocked(m_nListed, m_nPmtVersion, pts);
    }
    m_nStreamsBegun = static_cast<uint8_t>(m_nStreamsBegun | own);
}

// Cuts one PES into packets. A PES that fits into one packet is padded with
// stuffing and carries no PCR (unless it is of the sound that leads); a
// longer one starts with the program tables when they are due, and its first
// packet carries the given adaptation field. The tables and the first
// packet go out under the tables lock, so that every PES follows tables
// that list its stream, and a PCR goes only on the PID that they name.
void CTsMux::WritePes_Ts(const T_TsPesRecord* record, uint16_t pid, T_TsAdaptField* field,
                         int64_t pts, bool soundLeads) {
    uint8_t packet[TS_PACKET_SIZE];
    const uint64_t pts33 = MediaPts33(pts);
    const uint8_t* payload = record->payload;
    const uint32_t total = record->payloadLength;
    uint32_t done = 0;
    {
        CSDMutex tables(&m_csTables);
        if (soundLeads && (m_nListed & TS_STREAMS_VIDEO) != 0) {
            // The pictures have joined: their PID carries the PCR now.
            soundLeads = false;
            *field = InitEmptyAdaptField();
        }
        const int fieldLength = field->length;
        assert(fieldLength >= 1 && fieldLength < kFirstPacketRoom);
        const bool single = total < static_cast<uint32_t>(kFirstPacketRoom - fieldLength);
        UpdateTablesLocked(pid, pts, !single || soundLeads);
        if (single) {
            const int adaptation = kFirstPacketRoom - static_cast<int>(total);  // flags, stuffing
            int at = CreateHeader_Ts(packet, pid, 1, kControlAdaptationPayload);
            packet[at++] = static_cast<uint8_t>(adaptation);
            std::memset(packet + at, 0xFF, static_cast<size_t>(adaptation));
            if (soundLeads) {
                CreateAdaptive_Ts(packet + at, field);
            } else {
                packet[at] = 0;  // no flags
            }
            at += adaptation;
            at += WritePesHeader(packet + at, record, pts33);
            std::memcpy(packet + at, payload, total);
            WriteTsPacket(packet);
            return;
        }
        int at = CreateHeader_Ts(packet, pid, 1, kControlAdaptationPayload);
        packet[at++] = static_cast<uint8_t>(fieldLength);
        std::memset(packet + at, 0xFF, static_cast<size_t>(fieldLength));
        CreateAdaptive_Ts(packet + at, field);
        at += fieldLength;
        at += WritePesHeader(packet + at, record, pts33);
        done = static_cast<uint32_t>(kFirstPacketRoom - fieldLength);
        std::memcpy(packet + at, payload, done);
        WriteTsPacket(packet);
    }
    WritePesRest(record, pid, done);
}

// The packets after the first, until the payload is used up.
void CTsMux::WritePesRest(const T_TsPesRecord* record, uint16_t pid, uint32_t done) {
    uint8_t packet[TS_PACKET_SIZE];
    const uint8_t* payload = record->payload;
    const uint32_t total = record->payloadLength;
    while (done < total) {
        const uint32_t remaining = total - done;
        int at = 0;
        if (remaining >= static_cast<uint32_t>(kPayloadRoom)) {
            at = CreateHeader_Ts(packet, pid, 0, kControlPayload);
            std::memcpy(packet + at, payload + done, kPayloadRoom);
            done += kPayloadRoom;
        } else if (remaining >= static_cast<uint32_t>(kPayloadRoom - 2)) {
            // 183 or 182 bytes: a two-byte field and 182 bytes (183 leaves one).
            at = CreateHeader_Ts(packet, pid, 0, kControlAdaptationPayload);
            packet[at++] = 1;
            packet[at++] = 0;
            std::memcpy(packet + at, payload + done, kPayloadRoom - 2);
            done += kPayloadRoom - 2;
        } else {
            const int stuffing = kPayloadRoom - 2 - static_cast<int>(remaining);
            at = CreateHeader_Ts(packet, pid, 0, kControlAdaptationPayload);
            packet[at++] = static_cast<uint8_t>(stuffing + 1);
            packet[at++] = 0;
            std::memset(packet + at, 0xFF, static_cast<size_t>(stuffing));
            at += stuffing;
            std::memcpy(packet + at, payload + done, remaining);
            done = total;
        }
        WriteTsPacket(packet);
    }
}
