/*
 * Holds what the H.264 encoders share: a new encoder starts closed with a 10-second GOP and
 * default parameters; RequestIDR and ResetClock touch only atomics, while every getter reads its
 * guarded field under m_lock.
 */
#include "SDH264EncoderBase.h"

#include "SDMediaTime.h"

CSDH264EncoderBase::CSDH264EncoderBase(ISDClock* clock)
    : m_bClosed(true),
      m_nTimeStampOffset(0),
      m_nGopSeconds(10),
      m_bStamps90kHz(false),
      m_tParams(SD_DefaultVideoEncParams()),
      m_clock(clock) {}

bool CSDH264EncoderBase::RequestIDR() {
    m_idrRequest.Raise();
    return true;
}

void CSDH264EncoderBase::ResetClock() {
    m_idrRequest.Raise();
    m_clock.Reset();
}

int64_t CSDH264EncoderBase::GetTimeStamp() {
    CSDMutex lock(&m_lock);
    return NextTimeStamp();
}

int64_t CSDH264EncoderBase::NextTimeStamp() {
    const int64_t elapsed = m_clock.Elapsed();
    // Elapsed is 32-bit milliseconds and wraps with the clock; the offset is added after any 90
    // kHz conversion.
    return m_nTimeStampOffset + (m_bStamps90kHz ? MediaMsTo90kHz64(elapsed) : elapsed);
}

bool CSDH264EncoderBase::IsOpen() {
    CSDMutex lock(&m_lock);
    return !m_bClosed;
}

int32_t CSDH264EncoderBase::GetGopSeconds() {
    CSDMutex lock(&m_lock);
    return m_nGopSeconds;
}

T_VideoEncParams CSDH264EncoderBase::GetParams() {
    CSDMutex lock(&m_lock);
    return m_tParams;
}
