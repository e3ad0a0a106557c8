// A sink for the sending tool's tests that keeps everything it is handed,
// with the clock's time at the hand-over.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "SDClock.h"
#include "SendSink.h"

extern "C" {
#include <libavutil/imgutils.h>
}

// Records what the sending tool hands to its sink, for tests to inspect afterwards. Each On* call
// builds an Item through Make, which stamps it with the clock's time at that moment. It then
// stores the Item through Keep, which appends it to items in hand-over order and calls onItem.
// Open and Close only count calls and keep the stream info. Tests set refuseOpen and stats
// beforehand, then read items back through Of or Joined.
class RecordingSink : public ISendSink {
public:
    // Which fields hold data depends on kind: width, height, format and linesize0 only for
    // pictures, and keyFrame only for access units.
    struct Item {
        enum Kind { kPicture, kAccessUnit, kAdts } kind;
        int64_t timeMs;
        uint32_t clockMs;            // when it was handed over
        std::vector<uint8_t> bytes;  // pictures: the planes, rows without padding
        int width = 0;
        int height = 0;
        int format = -1;
        int linesize0 = 0;
        bool keyFrame = false;
    };

    explicit RecordingSink(ISDClock* clock) : m_clock(clock) {}

    // Counts the call and keeps the info even when refusing, so a test can check what a refused
    // Open was given.
    bool Open(const SendStreamInfo& info, std::string* error) override {
        ++opens;
        this->info = info;
        if (!refuseOpen.empty()) {
            *error = refuseOpen;
            return false;
        }
        return true;
    }
    void OnVideoPicture(const AVFrame& picture, int64_t timeMs) override {
        Item item = Make(Item::kPicture, timeMs);
        item.width = picture.width;
        item.height = picture.height;
        item.format = picture.format;
        // Keeps the source's row stride, while bytes hold rows packed with alignment 1. For
        // example, 320x240 yuv420p always gives 115200 bytes, whatever linesize is.
        item.linesize0 = picture.linesize[0];
        const auto format = static_cast<AVPixelFormat>(picture.format);
        item.bytes.resize(static_cast<size_t>(
            av_image_get_buffer_size(format, picture.width, picture.height, 1)));
        av_image_copy_to_buffer(item.bytes.data(), static_cast<int>(item.bytes.size()),
                                picture.data, picture.linesize, format, picture.width,
                                picture.height, 1);
        Keep(std::move(item));
    }
    void OnVideoAccessUnit(const uint8_t* data, size_t bytes, int64_t timeMs,
                           bool keyFrame) override {
        Item item = Make(Item::kAccessUnit, timeMs);
        // The sink keeps its own copy of the caller's buffer.
        item.bytes.assign(data, data + bytes);
        item.keyFrame = keyFrame;
        Keep(std::move(item));
    }
    void OnAudioAdts(const uint8_t* data, size_t bytes, int64_t timeMs) override {
        Item item = Make(Item::kAdts, timeMs);
        item.bytes.assign(data, data + bytes);
        Keep(std::move(item));
    }
    SendSinkStats Stats() override { return stats; }
    void Close() override { ++closes; }

    // Returns copies, in the order they were handed over.
    std::vector<Item> Of(Item::Kind kind) const {
        std::vector<Item> out;
        for (const Item& item : items) {
            if (item.kind == kind) {
                out.push_back(item);
            }
        }
        return out;
    }
    // The bytes of every item of a kind, one after the other.
    std::vector<uint8_t> Joined(Item::Kind kind) const {
        std::vector<uint8_t> out;
        for (const Item& item : items) {
            if (item.kind == kind) {
                out.insert(out.end(), item.bytes.begin(), item.bytes.end());
            }
        }
        return out;
    }

    SendStreamInfo info;
    std::vector<Item> items;
    int opens = 0;
    int closes = 0;
    std::string refuseOpen;  // non-empty: Open fails with it
    SendSinkStats stats;
    // The reference it gets is to items.back(), so it is only valid during the call, because a
    // later push_back can reallocate.
    std::function<void(const Item&)> onItem;  // called after each item is kept

private:
    Item Make(Item::Kind kind, int64_t timeMs) {
        Item item{};
        item.kind = kind;
        item.timeMs = timeMs;
        item.clockMs = m_clock->NowMs();
        return item;
    }
    // Appends before calling onItem, so the callback already sees the item in items.
    void Keep(Item item) {
        items.push_back(std::move(item));
        if (onItem) {
            onItem(items.back());
        }
    }

    // Not owned; the clock must outlive the sink, since every hand-over reads it.
    ISDClock* m_clock;
};
