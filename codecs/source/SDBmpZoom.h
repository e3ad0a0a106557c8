// Picture converter: one FFmpeg scaler made for a fixed pair of pixel
// formats and sizes, reused for every picture; same-size pictures in the same
// RGB24, BGR24 or YUV420P format are copied without it. SaveJpeg writes one
// YUV420P picture as a JPEG file.
//
// Picture buffers are packed: planes follow each other without gaps and rows
// have no padding (av_image_fill_arrays with alignment 1). No lock: the owner
// serialises the calls.
#pragma once

#include <cstdint>
#include <vector>

struct AVFrame;
struct SwsContext;

class CSDBmpZoom {
public:
    CSDBmpZoom();
    // Destroys what is still created.
    virtual ~CSDBmpZoom();
    CSDBmpZoom(const CSDBmpZoom&) = delete;
    CSDBmpZoom& operator=(const CSDBmpZoom&) = delete;

    // Formats are FFmpeg pixel formats. The quality flag chooses Lanczos
    // scaling, else the fast bilinear filter. A second Create replaces the
    // first. A failed Create leaves nothing allocated.
    bool Create(int32_t dstFormat, int32_t srcFormat, int32_t srcWidth, int32_t srcHeight,
                int32_t dstWidth, int32_t dstHeight, bool quality);
    void Destroy();

    // Converts one packed picture: `src` holds a whole picture of the created
    // source format and the given source size, `dst` room for one of the
    // destination format and size (av_image_get_buffer_size, alignment 1);
    // the caller owns both. False before Create, and (logged) when the sizes
    // differ from those given to Create and the scaler would be needed.
    bool Zoom(const uint8_t* src, uint8_t* dst, int32_t srcWidth, int32_t srcHeight,
              int32_t dstWidth, int32_t dstHeight);
    // Converts a frame of the created source format and size into a packed
    // picture of the created destination format and size at `dst`, which
    // has room for it; the frame stays the caller's.
    bool ZoomFrame(const AVFrame* pAVFrameSrc, int32_t dstWidth, int32_t dstHeight, uint8_t* dst);

    // Writes a packed YUV420P picture as a JPEG file; on failure no file is
    // left behind at the path.
    static bool SaveJpeg(const char* path, const uint8_t* yuv420, int32_t width, int32_t height);

private:
    bool SameAsCreated(int32_t srcWidth, int32_t srcHeight, int32_t dstWidth,
                       int32_t dstHeight) const;

    SwsContext* m_ptImgConvertCtx;
    AVFrame* m_ptAVFrameSrc;  // plane pointers over the padded copy of the source picture
    // The scaler's vector code reads its input in wide steps, past the end of
    // the last line: it reads a copy with zeroed room behind it, never the
    // caller's picture of exactly its size.
    std::vector<uint8_t> m_srcPadded;
    int32_t m_nSrcFormat;
    AVFrame* m_ptAVFrameDes;  // plane pointers over the caller's destination picture
    int32_t m_nDesFormat;
    uint8_t m_bCreated;
    int32_t m_nSrcWidth;
    int32_t m_nSrcHeight;
    int32_t m_nDesWidth;
    int32_t m_nDesHeight;
};
