// First-in first-out queues of packet pointers, each under its own lock.
//
// A queue moves raw pointers and never copies, owns or frees the packets it
// carries. No operation waits for data: popping an empty queue answers null
// at once and consumers poll. Every function accepts a null handle, logs it
// and answers the neutral result (nothing queued, null, true, 0).
#pragma once

#include <cstdint>

struct T_SDQueue;  // the queue record behind a handle
typedef T_SDQueue* QueId;

// A new empty queue, or null when it cannot be made. The capacity is kept
// for the record only: the queue grows as needed.
QueId CreateQueue(int32_t iPackNumber);
// Frees the queue (not the packets still in it) and nulls the caller's
// handle; 0, or -1 when the handle is null.
int DeleteQueue(QueId* pptQueId);
void PushQueue(QueId ptQueId, unsigned char* pucPack);
// The oldest pointer, or null when the queue is empty or still holds fewer
// pointers than its start threshold.
unsigned char* PopQueue(QueId ptQueId);
// The oldest pointer without removing it (the threshold does not apply).
unsigned char* FrontQueue(QueId ptQueId);
bool IsQueueEmpty(QueId ptQueId);
int CurrentSize(QueId ptQueId);
// Holds pops back until n pointers have been queued once; the first pop that
// succeeds clears the threshold, so the queue then drains normally.
void SetInitQueueSize(QueId ptQueId, int32_t n);
