// Fuzz target: the netblock receiver (single_recive_netblocks). The input is
// the byte stream a TCP peer sends; it is fed through a socket pair, and
// messages are received until the stream ends. Every message is read whole
// and freed; every other answer must leave the outputs empty.
//
// The custom mutator sees the stream as 1320-byte blocks: it sets a block's
// kind, index, length or total, copies, drops or swaps blocks, mutates a
// payload, or shifts the stream by a few bytes (which makes the receiver
// regain step), and then stores a valid CRC in every block, so that single
// blocks pass their check.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FuzzMutate.h"
#include "FuzzSupport.h"
#include "SDSocket.h"

namespace {

using fuzzmutate::Pick;
using fuzzmutate::Rng;

constexpr size_t kBlock = SD_NETBLOCK_SIZE;
constexpr int kKindOffset = 4;
constexpr int kTotalOffset = 8;
constexpr int kIndexLenOffset = 12;
constexpr int kPayloadOffset = 16;
constexpr uint32_t kLenBits = 11;
constexpr uint32_t kKinds[] = {SD_BLOCK_SINGLE, SD_BLOCK_FIRST, SD_BLOCK_MIDDLE, SD_BLOCK_LAST,
                               SD_BLOCK_CLOSE};

void ReceiveAll(int socket) {
    for (;;) {
        char* message = nullptr;
        int length = -1;
        const int result = single_recive_netblocks(socket, &message, &length);
        if (result == SD_NETBLOCK_MESSAGE) {
            if (message == nullptr || length < 0) {
                fprintf(stderr, "netblocks: message %p of length %d\n", static_cast<void*>(message),
                        length);
                abort();
            }
            fuzzsupport::TouchBytes(reinterpret_cast<uint8_t*>(message),
                                    static_cast<size_t>(length));
            free(message);
            continue;
        }
        if (message != nullptr || length != 0) {
            fprintf(stderr, "netblocks: answer %d left a message %p of length %d\n", result,
                    static_cast<void*>(message), length);
            abort();
        }
        if (result == SD_NETBLOCK_FAILED) {
            return;  // the stream has ended
        }
    }
}

// ---- mutator -------------------------------------------------------------------

uint8_t* BlockAt(std::vector<uint8_t>& stream, size_t index) {
    return stream.data() + index * kBlock;
}

void SetIndexAndLength(uint8_t* block, uint32_t index, uint32_t length) {
    fuzzsupport::PutLe32(block + kIndexLenOffset,
                         index << kLenBits | (length & ((1u << kLenBits) - 1)));
}

void TweakBlock(uint8_t* block, Rng& rng) {
    const uint32_t word = fuzzsupport::GetLe32(block + kIndexLenOffset);
    const uint32_t index = word >> kLenBits;
    const uint32_t length = word & ((1u << kLenBits) - 1);
    switch (Pick(rng, 5)) {
        case 0:
            fuzzsupport::PutLe32(block + kKindOffset, kKinds[Pick(rng, sizeof(kKinds) / 4)]);
            break;
        case 1:  // the index: the next, the previous, or anything
            SetIndexAndLength(
                block, Pick(rng, 3) == 0 ? static_cast<uint32_t>(rng()) : index + Pick(rng, 3) - 1,
                length);
            break;
        case 2:  // the length: up to the payload, or past it
            SetIndexAndLength(block, index,
                              Pick(rng, 2) == 0 ? Pick(rng, SD_NETBLOCK_PAYLOAD + 1)
                                                : static_cast<uint32_t>(rng()));
            break;
        case 3:  // the total of a first block
            fuzzsupport::PutLe32(block + kTotalOffset, Pick(rng, 2) == 0
                                                           ? Pick(rng, 4 * SD_NETBLOCK_PAYLOAD)
                                                           : static_cast<uint32_t>(rng()));
            break;
        default: {
            std::vector<uint8_t> payload(block + kPayloadOffset,
                                         block + kPayloadOffset + SD_NETBLOCK_PAYLOAD);
            fuzzmutate::MutateBytes(&payload, payload.size());
            payload.resize(SD_NETBLOCK_PAYLOAD);
            memcpy(block + kPayloadOffset, payload.data(), payload.size());
            break;
        }
    }
}

void MoveBlocks(std::vector<uint8_t>& stream, size_t blocks, Rng& rng) {
    const size_t from = Pick(rng, static_cast<uint32_t>(blocks)) * kBlock;
    const size_t to = Pick(rng, static_cast<uint32_t>(blocks)) * kBlock;
    const std::vector<uint8_t> moved(stream.begin() + static_cast<long>(from),
                                     stream.begin() + static_cast<long>(from + kBlock));
    switch (Pick(rng, 3)) {
        case 0:
            stream.insert(stream.begin() + static_cast<long>(to), moved.begin(), moved.end());
            break;
        case 1:
            std::copy(stream.begin() + static_cast<long>(to),
                      stream.begin() + static_cast<long>(to + kBlock),
                      stream.begin() + static_cast<long>(from));
            std::copy(moved.begin(), moved.end(), stream.begin() + static_cast<long>(to));
            break;
        default:
            stream.erase(stream.begin() + static_cast<long>(from),
                         stream.begin() + static_cast<long>(from + kBlock));
            break;
    }
}

// A few stray bytes before a block, or a block's first bytes lost.
void Shift(std::vector<uint8_t>& stream, Rng& rng) {
    const size_t at = Pick(rng, static_cast<uint32_t>(stream.size() / kBlock + 1)) * kBlock;
    const size_t count = 1 + Pick(rng, 24);
    if (Pick(rng, 2) == 0) {
        std::vector<uint8_t> noise(count);
        for (uint8_t& b : noise) {
            b = static_cast<uint8_t>(rng());
        }
        stream.insert(stream.begin() + static_cast<long>(at), noise.begin(), noise.end());
    } else if (at + count <= stream.size()) {
        stream.erase(stream.begin() + static_cast<long>(at),
                     stream.begin() + static_cast<long>(at + count));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    fuzzsupport::StartQuietLogger();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int socket = fuzzsupport::StreamOf(data, size);
    ReceiveAll(socket);
    close(socket);
    return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize,
                                          unsigned int seed) {
    Rng rng(seed);
    std::vector<uint8_t> stream(data, data + size);
    const size_t blocks = stream.size() / kBlock;
    const uint32_t choice = Pick(rng, 10);
    if (blocks == 0 || choice >= 8) {
        return LLVMFuzzerMutate(data, size, maxSize);
    }
    if (choice < 5) {
        TweakBlock(BlockAt(stream, Pick(rng, static_cast<uint32_t>(blocks))), rng);
    } else if (choice < 7) {
        MoveBlocks(stream, blocks, rng);
    }
    for (size_t i = 0; i < stream.size() / kBlock; ++i) {
        single_pack_netblock_crc(BlockAt(stream, i));
    }
    if (choice == 7) {
        Shift(stream, rng);  // after the CRCs: the shifted blocks keep theirs
    }
    return fuzzmutate::Emit(stream, data, size, maxSize);
}
