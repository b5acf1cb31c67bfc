#include "stream/shared_stream.h"

#include <algorithm>
#include <cstring>

namespace quarrix {

SharedStream::SharedStream(std::unique_ptr<ByteSource> inner) : inner_(std::move(inner)) {}

SharedStream::~SharedStream() {
    // Every fork holds a handle of the stream, so all slots are released here.
    for (Slot* s : forks_) delete s;
}

std::unique_ptr<VirtualReader> SharedStream::fork(const std::shared_ptr<SharedStream>& self) {
    auto slot = std::make_unique<Slot>(Slot{self->begin_, true});
    self->forks_.push_back(slot.get());
    Slot* raw = slot.release();
    return std::unique_ptr<VirtualReader>(new VirtualReader(self, raw));
}

void SharedStream::append(const std::uint8_t* data, std::size_t n) {
    while (n > 0) {
        const std::size_t at = static_cast<std::size_t>(end_ - base_);
        if (at == chunks_.size() * CHUNK_SIZE) chunks_.push_back(std::make_unique<std::uint8_t[]>(CHUNK_SIZE));
        const std::size_t in_chunk = at % CHUNK_SIZE;
        const std::size_t c = std::min(n, CHUNK_SIZE - in_chunk);
        std::memcpy(chunks_[at / CHUNK_SIZE].get() + in_chunk, data, c);
        data += c;
        n -= c;
        end_ += c;
    }
}

void SharedStream::copy_out(std::uint64_t from, std::uint8_t* dst, std::size_t n) const {
    while (n > 0) {
        const std::size_t at = static_cast<std::size_t>(from - base_);
        const std::size_t in_chunk = at % CHUNK_SIZE;
        const std::size_t c = std::min(n, CHUNK_SIZE - in_chunk);
        std::memcpy(dst, chunks_[at / CHUNK_SIZE].get() + in_chunk, c);
        dst += c;
        n -= c;
        from += c;
    }
}

IoResult<std::size_t> SharedStream::read(Slot& slot, std::uint8_t* dst, std::size_t len) {
    // Refill: only a fork standing at the end, and at most once per call.
    if (slot.position >= end_ && !eof_) {
        // A failed input stays failed, for every fork that reaches that
        // point: asked again, a flaky source could hand the forks different
        // inputs, and a gzip decoder reports a bad trailer only once.
        if (failure_) return *failure_;
        std::uint8_t area[REFILL_SIZE];
        auto r = inner_->read(area, REFILL_SIZE);
        if (!r) {
            failure_ = r.error();
            return r.error();
        }
        const std::size_t k = std::min(*r, REFILL_SIZE);
        append(area, k);
        if (k == 0) eof_ = true;
    }
    if (slot.position >= end_) return std::size_t{0};

    const std::size_t c = static_cast<std::size_t>(std::min<std::uint64_t>(len, end_ - slot.position));
    copy_out(slot.position, dst, c);
    slot.position += c;

    // Prune released forks and find the slowest live one.
    std::uint64_t lowest = end_;
    std::size_t kept = 0;
    for (Slot* s : forks_) {
        if (!s->live) {
            delete s;
            continue;
        }
        forks_[kept++] = s;
        lowest = std::min(lowest, s->position);
    }
    forks_.resize(kept);

    if (kept > 0 && lowest > begin_) {
        begin_ = lowest;
        while (!chunks_.empty() && base_ + CHUNK_SIZE <= begin_) {
            chunks_.pop_front();
            base_ += CHUNK_SIZE;
        }
    }
    return c;
}

VirtualReader::~VirtualReader() { slot_->live = false; }

IoResult<std::size_t> VirtualReader::read(std::uint8_t* buf, std::size_t n) {
    return shared_->read(*slot_, buf, n);
}

std::size_t VirtualReader::position() const { return static_cast<std::size_t>(slot_->position - shared_->begin_); }

}  // namespace quarrix
