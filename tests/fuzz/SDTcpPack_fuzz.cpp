// Fuzz target: the channel pack receiver (single_recive_tcp_packs). The
// input's first byte chooses the capacity of each receive call (1 to 8); the
// rest is the byte stream a TCP peer sends, fed through a socket pair and
// received until the stream ends. Every pack is read whole and freed; a
// failed call must leave every entry empty.
//
// The custom mutator sees the stream as packs (a header with the mark and a
// data length, then the data) and stray bytes between them: it changes a
// pack's data, sets its length field (to its true length, near it, or past
// the limit), breaks or restores a mark, copies, drops or swaps packs, or
// puts stray bytes in front of a pack, which sends the receiver looking for
// the mark.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "FuzzMutate.h"
#include "FuzzSupport.h"
#include "SDSocket.h"

namespace {

using fuzzmutate::Pick;
using fuzzmutate::Rng;

constexpr int kMaxCapacity = 8;
constexpr int kLengthOffset = 8;
constexpr size_t kHeader = SD_TCP_PACK_HEADER;

void ReceiveAll(int socket, int capacity) {
    for (;;) {
        char* data[kMaxCapacity];
        int lengths[kMaxCapacity];
        const int count = single_recive_tcp_packs(socket, data, lengths, capacity);
        if (count < 0) {
            for (int i = 0; i < capacity; ++i) {
                if (data[i] != nullptr || lengths[i] != 0) {
                    fprintf(stderr, "tcp packs: a failed receive left entry %d\n", i);
                    abort();
                }
            }
            return;  // the stream has ended or broke the protocol
        }
        if (count > capacity) {
            fprintf(stderr, "tcp packs: %d packs in %d entries\n", count, capacity);
            abort();
        }
        for (int i = 0; i < count; ++i) {
            if (data[i] == nullptr || lengths[i] < 0 || lengths[i] > SD_TCP_PACK_MAX_DATA) {
                fprintf(stderr, "tcp packs: entry %d is %p of length %d\n", i,
                        static_cast<void*>(data[i]), lengths[i]);
                abort();
            }
            fuzzsupport::TouchBytes(reinterpret_cast<uint8_t*>(data[i]),
                                    static_cast<size_t>(lengths[i]));
            free(data[i]);
        }
    }
}

// ---- mutator -------------------------------------------------------------------

// One piece of the stream: a pack (its header as it stands, then its data)
// or stray bytes.
struct Piece {
    bool pack = false;
    std::vector<uint8_t> bytes;
};

std::vector<Piece> Split(const uint8_t* data, size_t size) {
    std::vector<Piece> pieces;
    size_t pos = 0;
    while (pos < size) {
        const size_t left = size - pos;
        if (left >= kHeader && fuzzsupport::GetLe32(data + pos) == TCP_PACK_HEAD) {
            const uint32_t length = fuzzsupport::GetLe32(data + pos + kLengthOffset);
            const size_t take = kHeader + (length < left - kHeader ? length : left - kHeader);
            pieces.push_back(Piece{true, std::vector<uint8_t>(data + pos, data + pos + take)});
            pos += take;
            continue;
        }
        if (pieces.empty() || pieces.back().pack) {
            pieces.push_back(Piece{});
        }
        pieces.back().bytes.push_back(data[pos++]);
    }
    return pieces;
}

void SetLength(Piece& pack, uint32_t length) {
    fuzzsupport::PutLe32(pack.bytes.data() + kLengthOffset, length);
}

void TweakPack(Piece& pack, Rng& rng) {
    const auto dataLen = static_cast<uint32_t>(pack.bytes.size() - kHeader);
    switch (Pick(rng, 4)) {
        case 0: {
            std::vector<uint8_t> data(pack.bytes.begin() + kHeader, pack.bytes.end());
            fuzzmutate::MutateBytes(&data, SD_TCP_PACK_MAX_DATA + 8);
            pack.bytes.resize(kHeader);
            pack.bytes.insert(pack.bytes.end(), data.begin(), data.end());
            SetLength(pack, static_cast<uint32_t>(data.size()));
            break;
        }
        case 1:  // near the true length, or anything
            SetLength(pack, Pick(rng, 2) == 0 ? dataLen + Pick(rng, 5) - 2
                                              : static_cast<uint32_t>(rng()));
            break;
        case 2:  // a broken mark
            pack.bytes[Pick(rng, 4)] ^= static_cast<uint8_t>(1 + Pick(rng, 255));
            break;
        default:
            SetLength(pack, dataLen);
            break;
    }
}

void Rearrange(std::vector<Piece>& pieces, Rng& rng) {
    const size_t from = Pick(rng, static_cast<uint32_t>(pieces.size()));
    const size_t to = Pick(rng, static_cast<uint32_t>(pieces.size() + 1));
    switch (Pick(rng, 4)) {
        case 0: {
            const Piece copy = pieces[from];
            pieces.insert(pieces.begin() + static_cast<long>(to), copy);
            break;
        }
        case 1:
            std::swap(pieces[from], pieces[to < pieces.size() ? to : 0]);
            break;
        case 2:
            pieces.erase(pieces.begin() + static_cast<long>(from));
            break;
        default: {  // stray bytes, possibly with a false mark among them
            Piece noise;
            noise.bytes.resize(1 + Pick(rng, 40));
            for (uint8_t& b : noise.bytes) {
                b = static_cast<uint8_t>(rng());
            }
            if (noise.bytes.size() >= 4 && Pick(rng, 3) == 0) {
                fuzzsupport::PutLe32(
                    noise.bytes.data() + Pick(rng, static_cast<uint32_t>(noise.bytes.size() - 3)),
                    TCP_PACK_HEAD);
            }
            pieces.insert(pieces.begin() + static_cast<long>(to), noise);
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    fuzzsupport::StartQuietLogger();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const int capacity = 1 + data[0] % kMaxCapacity;
    const int socket = fuzzsupport::StreamOf(data + 1, size - 1);
    ReceiveAll(socket, capacity);
    close(socket);
    return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize,
                                          unsigned int seed) {
    Rng rng(seed);
    if (size < 2 || Pick(rng, 8) == 0) {
        return LLVMFuzzerMutate(data, size, maxSize);
    }
    std::vector<Piece> pieces = Split(data + 1, size - 1);
    std::vector<size_t> packs;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (pieces[i].pack) {
            packs.push_back(i);
        }
    }
    if (!packs.empty() && Pick(rng, 2) == 0) {
        TweakPack(pieces[packs[Pick(rng, static_cast<uint32_t>(packs.size()))]], rng);
    } else {
        Rearrange(pieces, rng);
    }
    std::vector<uint8_t> out{data[0]};
    for (const Piece& piece : pieces) {
        out.insert(out.end(), piece.bytes.begin(), piece.bytes.end());
    }
    return fuzzmutate::Emit(out, data, size, maxSize);
}
