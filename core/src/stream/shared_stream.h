// One pass over an input shared by several readers: each fork sees every
// byte from the start at its own pace, and only the bytes from the slowest
// live fork on are kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "io/byte_source.h"

namespace quarrix {

class VirtualReader;

class SharedStream {
public:
    static constexpr std::size_t REFILL_SIZE = 1024;

    explicit SharedStream(std::unique_ptr<ByteSource> inner);
    SharedStream(const SharedStream&) = delete;
    SharedStream& operator=(const SharedStream&) = delete;
    ~SharedStream();

    // A new fork at the start of the kept bytes; it keeps `self` alive.
    static std::unique_ptr<VirtualReader> fork(const std::shared_ptr<SharedStream>& self);

    // Bytes kept from the slowest live fork on (for tests and diagnostics).
    std::size_t buffered() const { return static_cast<std::size_t>(end_ - begin_); }
    bool eof() const { return eof_; }
    // The input's failure, once a refill met one: every fork that needs
    // bytes beyond that point gets it, and the source is not asked again.
    const std::optional<IoError>& failure() const { return failure_; }

private:
    friend class VirtualReader;

    // A fork's position, as an offset in the whole input. The stream owns the
    // slots; a released fork only flags its slot, which the next pruning
    // deletes. Plain flags instead of weak pointers keep the per-call cost
    // free of atomic reference counting (one-byte reads are the hot path).
    struct Slot {
        std::uint64_t position;
        bool live;
    };

    IoResult<std::size_t> read(Slot& slot, std::uint8_t* dst, std::size_t len);

    // The kept bytes, input offsets begin_ to end_, stand in fixed-size
    // chunks; the first chunk starts at input offset base_. Chunks are never
    // moved or copied as the buffer grows, and a chunk is freed once every
    // live fork has passed it, so a reader taking one byte per call costs no
    // move and a whole input held back costs its size, not twice that.
    static constexpr std::size_t CHUNK_SIZE = 64 * 1024;
    void append(const std::uint8_t* data, std::size_t n);
    void copy_out(std::uint64_t from, std::uint8_t* dst, std::size_t n) const;

    std::deque<std::unique_ptr<std::uint8_t[]>> chunks_;
    std::uint64_t base_ = 0, begin_ = 0, end_ = 0;
    std::vector<Slot*> forks_;
    std::unique_ptr<ByteSource> inner_;
    bool eof_ = false;
    std::optional<IoError> failure_;
};

// One fork of a SharedStream, used as the byte source of one reader.
class VirtualReader final : public ByteSource {
public:
    ~VirtualReader() override;
    VirtualReader(const VirtualReader&) = delete;
    VirtualReader& operator=(const VirtualReader&) = delete;

    // Short reads: at most what is kept beyond this fork's position after at
    // most one refill; 0 only at the end of the input.
    IoResult<std::size_t> read(std::uint8_t* buf, std::size_t n) override;

    // Offset of this fork's next byte within the kept bytes.
    std::size_t position() const;

private:
    friend class SharedStream;
    VirtualReader(std::shared_ptr<SharedStream> shared, SharedStream::Slot* slot)
        : shared_(std::move(shared)), slot_(slot) {}

    std::shared_ptr<SharedStream> shared_;
    SharedStream::Slot* slot_;
};

}  // namespace quarrix
