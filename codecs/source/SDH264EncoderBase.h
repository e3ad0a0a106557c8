// What every H.264 encoder of the sending half (x264, Quick Sync Video,
// NVENC) keeps beside its engine: the lock that its operations hold, the
// closed flag, the parameter block and GOP seconds of the last open, and the
// picture time stamps and key-frame request that other threads may restart
// or raise while a picture is being encoded.
//
// Threads: RequestIDR and ResetClock take no lock and may run on any thread
// at any time; the other operations take the encoder's lock, so they wait
// for an Encode, Open or Control in progress.
#pragma once

#include <atomic>
#include <cstdint>

#include "SDClock.h"
#include "SDMutex.h"
#include "SDVideoEncParams.h"

// Milliseconds since the first picture after a reset, on an injectable
// clock. The encoder's thread reads it; another thread may reset it.
class CSDEncodeClock {
public:
    explicit CSDEncodeClock(ISDClock* clock) : m_clock(clock != nullptr ? clock : SD_RealClock()) {}

    void Reset() { m_base.store(kUnset); }

    // 0 for the first call after a reset, then the time since that call.
    uint32_t Elapsed() {
        const uint32_t now = m_clock->NowMs();
        int64_t base = kUnset;
        if (m_base.compare_exchange_strong(base, now)) {
            return 0;
        }
        return now - static_cast<uint32_t>(base);  // wraps with the clock
    }

private:
    static constexpr int64_t kUnset = -1;
    ISDClock* const m_clock;
    std::atomic<int64_t> m_base{kUnset};
};

// A key-frame request that any thread raises and the encoder takes once.
class CSDKeyFrameRequest {
public:
    void Raise() { m_pending.store(true); }
    void Clear() { m_pending.store(false); }
    bool Take() { return m_pending.exchange(false); }
    bool Pending() const { return m_pending.load(); }

private:
    std::atomic<bool> m_pending{false};
};

class CSDH264EncoderBase {
public:
    CSDH264EncoderBase(const CSDH264EncoderBase&) = delete;
    CSDH264EncoderBase& operator=(const CSDH264EncoderBase&) = delete;

    // The next picture becomes a key (IDR) picture. Always true.
    bool RequestIDR();
    // RequestIDR, and the time stamps restart at the next picture.
    void ResetClock();
    // The time stamp that a picture encoded now gets (the first after an
    // open or a reset starts the count here).
    int64_t GetTimeStamp();

    bool IsOpen();
    // The GOP seconds and the parameter block of the last open or control.
    int32_t GetGopSeconds();
    T_VideoEncParams GetParams();

protected:
    // `clock` times the pictures (milliseconds); null selects the system clock.
    explicit CSDH264EncoderBase(ISDClock* clock);
    ~CSDH264EncoderBase() = default;

    // Caller holds m_lock: offset + milliseconds since the first picture, or
    // 90 kHz units when m_bStamps90kHz.
    int64_t NextTimeStamp();

    SDCriticalSection m_lock;
    bool m_bClosed;                   // guarded by m_lock
    int64_t m_nTimeStampOffset;       // guarded by m_lock
    int32_t m_nGopSeconds;            // guarded by m_lock
    bool m_bStamps90kHz;              // guarded by m_lock
    T_VideoEncParams m_tParams;       // guarded by m_lock
    CSDEncodeClock m_clock;           // any thread
    CSDKeyFrameRequest m_idrRequest;  // any thread
};
