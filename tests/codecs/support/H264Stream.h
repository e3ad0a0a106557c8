// H.264 test streams made at test time: the moving test pattern encoded with
// libx264 into Annex B access units, one per picture, with the source
// pictures kept beside them for PSNR checks. Deterministic: the same options
// give the same bytes on every run (one encoder thread, constant quantiser).
//
//   mediatest::StreamOptions options;         // 320x240, 10 pictures, baseline
//   options.width = 1280;
//   options.height = 720;
//   options.high = true;                      // High profile
//   const mediatest::Stream stream = mediatest::Encode(options);
//   ASSERT_FALSE(stream.units.empty());
//   for (const auto& unit : stream.units) feed(unit.data(), unit.size());
//
// Every key picture carries its SPS and PPS in front (so a receiver can start
// at any key picture); keyint 0 makes only the first picture a key picture.
// Links libx264 (the interface library sdtestcodecs).
#pragma once

#include <cstdint>
#include <vector>

#include <x264.h>

#include "MediaFiles.h"
#include "TestPictures.h"

namespace mediatest {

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
    // The pixels' shape in the sequence parameter set (its VUI); 0:0 says none.
    int sarWidth = 0;
    int sarHeight = 0;
    // Draws picture `index` into PictureBytes(width, height, chroma422)
    // bytes; null draws the moving pattern.
    void (*draw)(uint8_t* picture, int width, int height, int index) = nullptr;
};

struct Stream {
    int width = 0;
    int height = 0;
    std::vector<Bytes> units;     // access units, Annex B, one per picture
    std::vector<Bytes> pictures;  // the sources: I420 (or I422), packed planes

    // The whole stream, as a raw .h264 file holds it.
    Bytes Joined() const {
        Bytes all;
        for (const auto& unit : units) {
            all.insert(all.end(), unit.begin(), unit.end());
        }
        return all;
    }
};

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
    param.vui.i_sar_width = options.sarWidth;
    param.vui.i_sar_height = options.sarHeight;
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
        Bytes picture(PictureBytes(options.width, options.height, options.chroma422));
        if (options.draw != nullptr) {
            options.draw(picture.data(), options.width, options.height, i);
        } else {
            DrawPattern(picture.data(), options.width, options.height, i, options.chroma422);
        }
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

}  // namespace mediatest
