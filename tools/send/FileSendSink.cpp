/*
 * Writes each medium into a data file plus a text index in one directory. Open makes the directory
 * if needed and opens the video pair, named for copy or encode mode, and the audio pair only for
 * the media the stream has; it then writes info.txt. The On* calls append raw bytes and one index
 * line per item; a medium without files is ignored because its FILE pointers stay null. Write and
 * CloseOutput share m_writesOk, which falls once and logs only the first failure. Close may run
 * more than once, since the destructor calls it again.
 */
#include "FileSendSink.h"

#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include "SDLog.h"

CFileSendSink::CFileSendSink(std::string directory) : m_directory(std::move(directory)) {
    // A trailing slash is added once so file names can be appended directly; "out" becomes "out/".
    if (!m_directory.empty() && m_directory.back() != '/') {
        m_directory += '/';
    }
}

CFileSendSink::~CFileSendSink() {
    Close();
}

bool CFileSendSink::OpenOutput(Output* output, const char* dataName, const char* indexName,
                               std::string* error) {
    const std::string data = m_directory + dataName;
    const std::string index = m_directory + indexName;
    // Both files are opened even if the first fails; whatever did open is closed by Open's call to
    // Close.
    output->data = fopen(data.c_str(), "wb");
    output->index = fopen(index.c_str(), "w");
    if (output->data == nullptr || output->index == nullptr) {
        *error = "cannot write " + data + " and " + index + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool CFileSendSink::Open(const SendStreamInfo& info, std::string* error) {
    // An existing directory is accepted; any other mkdir failure ends Open before a file is
    // opened.
    if (mkdir(m_directory.c_str(), 0755) != 0 && errno != EEXIST) {
        *error = "cannot make " + m_directory + ": " + std::strerror(errno);
        return false;
    }
    const bool copy = info.copy;
    // The || chain stops at the first failing OpenOutput, so the audio pair is not opened when the
    // video pair fails.
    if ((info.hasVideo && !OpenOutput(&m_video, copy ? "video.h264" : "pictures.raw",
                                      copy ? "video.units" : "pictures.units", error)) ||
        (info.hasAudio && !OpenOutput(&m_audio, "audio.adts", "audio.units", error))) {
        // Closes what had already opened, e.g. the video pair when the audio pair fails.
        Close();
        return false;
    }
    const std::string path = m_directory + "info.txt";
    FILE* described = fopen(path.c_str(), "w");
    if (described == nullptr) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        Close();
        return false;
    }
    // An unknown format has no name and is written as "?".
    const char* format = av_get_pix_fmt_name(info.pixelFormat);
    fprintf(described,
            "copy=%d\nvideo=%d\naudio=%d\nwidth=%d\nheight=%d\nframe_rate=%.3f\n"
            "pixel_format=%s\nbitrate_kbps=%d\nloss_percent=%d\npeer=%s:%u\n",
            copy ? 1 : 0, info.hasVideo ? 1 : 0, info.hasAudio ? 1 : 0, info.width, info.height,
            info.frameRate, format != nullptr ? format : "?", info.bitrateKbps, info.lossPercent,
            info.peerAddress.c_str(), info.peerPort);
    fclose(described);
    return true;
}

void CFileSendSink::Write(FILE* file, const void* bytes, size_t size) {
    // A null file means the medium was not opened and is skipped; once m_writesOk is false, later
    // failures are not logged.
    if (file != nullptr && fwrite(bytes, 1, size, file) != size && m_writesOk) {
        m_writesOk = false;
        SDLOG_ERROR("Writing into %s failed: %s", m_directory.c_str(), std::strerror(errno));
    }
}

void CFileSendSink::OnVideoPicture(const AVFrame& picture, int64_t timeMs) {
    const AVPixFmtDescriptor* format =
        av_pix_fmt_desc_get(static_cast<AVPixelFormat>(picture.format));
    // Pictures are dropped when video is not open or the format has no descriptor.
    if (m_video.data == nullptr || format == nullptr) {
        return;
    }
    // Plane by plane, row by row, so that line padding stays out of the file.
    for (int plane = 0; plane < av_pix_fmt_count_planes(static_cast<AVPixelFormat>(picture.format));
         ++plane) {
        // av_image_get_linesize gives a row's bytes without padding, and chroma heights are
        // rounded up. A yuv420p picture of 641x481 writes 481 rows of 641 bytes, then two planes
        // of 241 rows of 321 bytes.
        const int rowBytes =
            av_image_get_linesize(static_cast<AVPixelFormat>(picture.format), picture.width, plane);
        const int rows =
            plane == 0 ? picture.height : AV_CEIL_RSHIFT(picture.height, format->log2_chroma_h);
        for (int row = 0; row < rows; ++row) {
            Write(m_video.data, picture.data[plane] + row * picture.linesize[plane],
                  static_cast<size_t>(rowBytes));
        }
    }
    // The raw file has no header, so each picture's size and format live only in this line.
    fprintf(m_video.index, "%" PRId64 " %d %d %s\n", timeMs, picture.width, picture.height,
            format->name);
}

void CFileSendSink::OnVideoAccessUnit(const uint8_t* data, size_t bytes, int64_t timeMs,
                                      bool keyFrame) {
    Write(m_video.data, data, bytes);
    // Write skips a null data file on its own, but fprintf needs this check.
    if (m_video.index != nullptr) {
        fprintf(m_video.index, "%" PRId64 " %zu %d\n", timeMs, bytes, keyFrame ? 1 : 0);
    }
}

void CFileSendSink::OnAudioAdts(const uint8_t* data, size_t bytes, int64_t timeMs) {
    Write(m_audio.data, data, bytes);
    if (m_audio.index != nullptr) {
        fprintf(m_audio.index, "%" PRId64 " %zu\n", timeMs, bytes);
    }
}

void CFileSendSink::CloseOutput(Output* output) {
    for (FILE** file : {&output->data, &output->index}) {
        // fclose flushes buffered data, so its failure counts as a failed write; the pointer is
        // nulled either way, so a second Close does nothing.
        if (*file != nullptr && fclose(*file) != 0 && m_writesOk) {
            m_writesOk = false;
            SDLOG_ERROR("Closing a file in %s failed: %s", m_directory.c_str(),
                        std::strerror(errno));
        }
        *file = nullptr;
    }
}

void CFileSendSink::Close() {
    CloseOutput(&m_video);
    CloseOutput(&m_audio);
}
