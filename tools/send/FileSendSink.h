// A sink that writes what it receives into files of one directory, for
// checking the tool's input half and for looking at what would be sent:
//
//   info.txt          the stream description, key=value lines
//   video.h264        access units, one after the other (copy mode)
//   video.units       one line per access unit: time_ms bytes key(0/1)
//   audio.adts        ADTS frames
//   audio.units       one line per frame: time_ms bytes
//   pictures.raw      pictures, rows without padding (encode mode)
//   pictures.units    one line per picture: time_ms width height format
//
// It sends nothing, so its statistics stay unknown.
#pragma once

#include <cstdio>
#include <string>

#include "SendSink.h"

class CFileSendSink : public ISendSink {
public:
    explicit CFileSendSink(std::string directory);
    ~CFileSendSink() override;

    bool Open(const SendStreamInfo& info, std::string* error) override;
    void OnVideoPicture(const AVFrame& picture, int64_t timeMs) override;
    void OnVideoAccessUnit(const uint8_t* data, size_t bytes, int64_t timeMs,
                           bool keyFrame) override;
    void OnAudioAdts(const uint8_t* data, size_t bytes, int64_t timeMs) override;
    SendSinkStats Stats() override { return {}; }
    void Close() override;

    // False once a write has failed (the first failure is logged).
    bool WritesOk() const { return m_writesOk; }

private:
    // A data file with its index of one line per item.
    struct Output {
        FILE* data = nullptr;
        FILE* index = nullptr;
    };
    bool OpenOutput(Output* output, const char* dataName, const char* indexName,
                    std::string* error);
    void Write(FILE* file, const void* bytes, size_t size);
    void CloseOutput(Output* output);

    std::string m_directory;
    Output m_video;
    Output m_audio;
    bool m_writesOk = true;
};
