// H.264 test streams made at test time: a moving test pattern encoded with
// libx264 into Annex B access units, one per picture, with the source
// pictures kept beside them for PSNR checks. Deterministic: the same options
// give the same bytes on every run (one encoder thread, constant quantiser).
//
//   h264test::StreamOptions options;          // 320x240, 10 pictures, baseline
//   options.width = 1280;
//   options.height = 720;
//   options.high = true;                      // High profile
//   h264test::Stream stream = h264test::Encode(options);
//   ASSERT_FALSE(stream.units.empty());
//   for (const auto& unit : stream.units) feed(unit.data(), unit.size());
//   double db = h264test::Psnr(decoded, stream.pictures[0].data(), stream.pictures[0].size());
//   std::vector<uint8_t> types = h264test::NalTypes(unit.data(), unit.size());  // 7, 8, 5, ...
//
// Every key picture carries its SPS and PPS in front (so a receiver can start
// at any key picture); keyint 0 makes only the first picture a key picture.
// Header-only: link the interface library sdtestcodecs (x264 and FFmpeg).
#pragma once

#include <cstdint>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <x264.h>

namespace h264test {

struct StreamOptions {
    int width = 320;
    int height = 240;
    int frames = 10;
    int fps = 25;
    bool high = false;       // High profile (CABAC, 8x8 transform), else baseline
    bool chroma422 = false;  // 4:2:2 pictures and the High 4:2:2 profile
    int keyint = 0;          // pictures from one key picture to the next; 0: only the first
    int qp = 26;             // constant quantiser; 0 selects the bit rate below
    int kbps = 1000;         // average bit rate when qp is 0
    const char* preset = "veryfast";
};

struct Stream {
    int width = 0;
    int height = 0;
    std::vector<std::vector<uint8_t>> units;     // access units, Annex B, one per picture
    std::vector<std::vector<uint8_t>> pictures;  // the sources: I420 (or I422), packed planes

    std::vector<uint8_t> Joined() const {
        std::vector<uint8_t> all;
        for (const auto& unit : units) {
            all.insert(all.end(), unit.begin(), unit.end());
        }
        return all;
    }
};

// Bytes of one packed picture.
inline size_t PictureBytes(int width, int height, bool chroma422 = false) {
    const size_t luma = static_cast<size_t>(width) * height;
    return chroma422 ? luma * 2 : luma * 3 / 2;
}

// A moving pattern with edges, gradients and texture, so that every picture
// costs the encoder some work: diagonal ramps, a sliding checkered box and a
// drifting colour field.
inline void DrawPattern(uint8_t* picture, int width, int height, int index,
                        bool chroma422 = false) {
    uint8_t* y = picture;
    for (int row = 0; row < height; ++row) {
        for (int col = 0; col < width; ++col) {
            int value = (col + 2 * row + 3 * index) & 0xFF;
            const int bx = (index * 4) % (width > 64 ? width - 64 : 1);
            const int by = (index * 2) % (height > 64 ? height - 64 : 1);
            if (col >= bx && col < bx + 64 && row >= by && row < by + 64) {
                value = (((col - bx) >> 3) + ((row - by) >> 3)) & 1 ? 235 : 16;
            }
            value ^= ((col * 7 + row * 13) >> 2) & 0x0F;  // fine texture
            y[static_cast<size_t>(row) * width + col] = static_cast<uint8_t>(value);
        }
    }
    const int cw = width / 2;
    const int ch = chroma422 ? height : height / 2;
    uint8_t* u = picture + static_cast<size_t>(width) * height;
    uint8_t* v = u + static_cast<size_t>(cw) * ch;
    for (int row = 0; row < ch; ++row) {
        for (int col = 0; col < cw; ++col) {
            u[static_cast<size_t>(row) * cw + col] =
                static_cast<uint8_t>(128 + ((col + index) & 0x3F) - 32);
            v[static_cast<size_t>(row) * cw + col] =
                static_cast<uint8_t>(128 + ((row * 2 - index) & 0x3F) - 32);
        }
    }
}

// Encodes options.frames pictures; an empty stream when libx264 refuses.
inline Stream Encode(const StreamOptions& options) {
    Stream stream;
    x264_param_t param;
    if (x264_param_default_preset(&param, options.preset, "zerolatency") < 0) {
        return stream;
    }
    param.i_threads = 1;
    param.b_sliced_threads = 0;
    param.b_deterministic = 1;
    param.i_width = options.width;
    param.i_height = options.height;
    param.i_csp = options.chroma422 ? X264_CSP_I422 : X264_CSP_I420;
    param.i_fps_num = static_cast<uint32_t>(options.fps);
    param.i_fps_den = 1;
    param.i_keyint_max = options.keyint > 0 ? options.keyint : X264_KEYINT_MAX_INFINITE;
    param.i_keyint_min = 1;
    param.i_scenecut_threshold = 0;
    param.b_repeat_headers = 1;
    param.b_annexb = 1;
    param.i_log_level = X264_LOG_NONE;
    if (options.qp > 0) {
        param.rc.i_rc_method = X264_RC_CQP;
        param.rc.i_qp_constant = options.qp;
    } else {
        param.rc.i_rc_method = X264_RC_ABR;
        param.rc.i_bitrate = options.kbps;
    }
    const char* profile = options.chroma422 ? "high422" : options.high ? "high" : "baseline";
    if (x264_param_apply_profile(&param, profile) < 0) {
        return stream;
    }
    x264_t* encoder = x264_encoder_open(&param);
    if (encoder == nullptr) {
        return stream;
    }
    x264_picture_t in;
    x264_picture_t out;
    x264_picture_init(&in);
    in.img.i_csp = param.i_csp;
    in.img.i_plane = 3;
    const int cw = options.width / 2;
    const int ch = options.chroma422 ? options.height : options.height / 2;
    in.img.i_stride[0] = options.width;
    in.img.i_stride[1] = cw;
    in.img.i_stride[2] = cw;

    auto append = [&](x264_nal_t* nals, int count, int bytes) {
        if (bytes <= 0 || count <= 0) {
            return;
        }
        // libx264 lays the payloads of one call out back to back.
        stream.units.emplace_back(nals[0].p_payload, nals[0].p_payload + bytes);
    };
    for (int i = 0; i < options.frames; ++i) {
        std::vector<uint8_t> picture(
            PictureBytes(options.width, options.height, options.chroma422));
        DrawPattern(picture.data(), options.width, options.height, i, options.chroma422);
        in.img.plane[0] = picture.data();
        in.img.plane[1] = in.img.plane[0] + static_cast<size_t>(options.width) * options.height;
        in.img.plane[2] = in.img.plane[1] + static_cast<size_t>(cw) * ch;
        in.i_pts = i;
        x264_nal_t* nals = nullptr;
        int count = 0;
        const int bytes = x264_encoder_encode(encoder, &nals, &count, &in, &out);
        append(nals, count, bytes);
        stream.pictures.push_back(std::move(picture));
    }
    while (x264_encoder_delayed_frames(encoder) > 0) {
        x264_nal_t* nals = nullptr;
        int count = 0;
        const int bytes = x264_encoder_encode(encoder, &nals, &count, nullptr, &out);
        if (bytes < 0) {
            break;
        }
        append(nals, count, bytes);
    }
    x264_encoder_close(encoder);
    stream.width = options.width;
    stream.height = options.height;
    return stream;
}

// NAL unit types of an Annex B buffer in order (a plain scan for 00 00 01,
// independent of the code under test).
inline std::vector<uint8_t> NalTypes(const uint8_t* data, size_t len) {
    std::vector<uint8_t> types;
    for (size_t i = 0; i + 3 < len; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            types.push_back(data[i + 3] & 0x1F);
            i += 2;
        }
    }
    return types;
}

// Peak signal-to-noise ratio of two 8-bit buffers in dB; 100 for equal ones.
inline double Psnr(const uint8_t* a, const uint8_t* b, size_t bytes) {
    double sum = 0;
    for (size_t i = 0; i < bytes; ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        sum += d * d;
    }
    if (sum == 0 || bytes == 0) {
        return 100.0;
    }
    return 10.0 * std::log10(255.0 * 255.0 * static_cast<double>(bytes) / sum);
}

// A fresh directory under $TMPDIR (or /tmp); empty on failure. The caller removes it.
inline std::string MakeTempDir(const char* prefix = "h264test") {
    const char* base = std::getenv("TMPDIR");
    std::string templ =
        std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    std::vector<char> path(templ.begin(), templ.end());
    path.push_back('\0');
    return mkdtemp(path.data()) != nullptr ? std::string(path.data()) : std::string();
}

inline bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && ok;
}

}  // namespace h264test
