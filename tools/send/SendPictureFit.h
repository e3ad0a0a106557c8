// Encode mode's pictures as the media engine takes them: each picture of the
// file turned upright (its display matrix), its pixels made square (its
// sample aspect ratio), scaled as large as the engine's fixed picture size
// allows with its shape kept, and centred between black bars, so that the
// engine's scaler only changes the format and the client, which keeps the
// engine's 4:3 shape, shows the file as players do. A 1920x1080 picture goes
// into 320x240 as 320x180 with bars of 30 above and below; a portrait
// 1080x1920 one as 135x240 with bars of 92 and 93 at the sides.
//
//   CSendPictureFit fit;
//   fit.Configure(320, 240, AV_PIX_FMT_YUV420P, ReadPictureShape(stream));
//   if (const AVFrame* out = fit.Fit(decoded)) ... // 320x240, valid until the next Fit
#pragma once

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "PictureFit.h"
#include "SDLogEvery.h"
#include "SendPictureShape.h"

struct SwsContext;

class CSendPictureFit {
public:
    CSendPictureFit() = default;
    ~CSendPictureFit();
    CSendPictureFit(const CSendPictureFit&) = delete;
    CSendPictureFit& operator=(const CSendPictureFit&) = delete;

    // Every picture comes out at boxWidth x boxHeight (even sizes) in
    // `format`, AV_PIX_FMT_YUV420P or AV_PIX_FMT_BGR24 (rows without
    // padding); shape: the stream's.
    void Configure(int boxWidth, int boxHeight, AVPixelFormat format,
                   const SendPictureShape& shape);

    // The picture fitted into the box; null when it cannot be converted
    // (logged, rate-limited). The frame stays valid until the next call.
    const AVFrame* Fit(const AVFrame& picture);
    // Where the last picture went in the box (its left and top edges even,
    // for the chroma).
    PictureRect Placed() const { return m_placed; }

private:
    // The picture's place in the box for its size and the pixels' shape.
    PictureRect Place(const AVFrame& picture) const;
    bool Prepare(const PictureRect& place);

    int m_boxWidth = 0;
    int m_boxHeight = 0;
    AVPixelFormat m_format = AV_PIX_FMT_YUV420P;
    SendPictureShape m_shape;
    SwsContext* m_scaler = nullptr;
    AVFrame* m_scaled = nullptr;  // the picture at its size in the box, before it is turned
    AVFrame* m_out = nullptr;     // the box: bars painted once per place
    PictureRect m_placed;
    CSDLogEvery m_failedLog{100};
};
