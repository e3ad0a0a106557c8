/*
 * Sends a consumer's stop pack through the pool's full queue, if one is free.
 */
#include "SDStreamPack.h"

void StreamPack_PostStop(DualQueue* pool) {
    if (pool == nullptr) {
        return;
    }
    StreamPack* pack = AsStreamPack(GetEmptyPack(pool));
    if (pack == nullptr) {
        return;
    }
    pack->type = PACK_TYPE_STOP;
    pack->length = 0;
    PushFullPack(pool, reinterpret_cast<unsigned char*>(pack));
}
