#include "stream/shared_stream.h"

#include <algorithm>
#include <cstring>

namespace quarrix {

SharedStream::SharedStream(std::unique_ptr<ByteSource> inner) : inner_(std::move(inner)) {
    buffer_.reserve(REFILL_SIZE);
}

SharedStream::~SharedStream() {
    // Every fork holds a handle of the stream, so all slots are released here.
    for (Slot* s : forks_) delete s;
}

std::unique_ptr<VirtualReader> SharedStream::fork(const std::shared_ptr<SharedStream>& self) {
    auto slot = std::make_unique<Slot>(Slot{self->front_, true});
    self->forks_.push_back(slot.get());
    Slot* raw = slot.release();
    return std::unique_ptr<VirtualReader>(new VirtualReader(self, raw));
}

IoResult<std::size_t> SharedStream::read(Slot& slot, std::uint8_t* dst, std::size_t len) {
    if (slot.position >= buffer_.size() && error_ && !slot.told) {
        slot.told = true;
        return *error_;
    }
    // Refill: only a fork standing at the end, and at most once per call.
    if (slot.position >= buffer_.size() && !eof_) {
        const std::size_t old = buffer_.size();
        buffer_.resize(old + REFILL_SIZE);
        auto r = inner_->read(buffer_.data() + old, REFILL_SIZE);
        if (!r) {
            buffer_.resize(old);
            error_ = r.error();
            for (Slot* s : forks_) s->told = false;
            slot.told = true;
            return r.error();
        }
        const std::size_t k = std::min(*r, REFILL_SIZE);
        buffer_.resize(old + k);
        if (k == 0) eof_ = true;
        if (k > 0) error_.reset();
    }
    if (slot.position >= buffer_.size()) return std::size_t{0};

    const std::size_t c = std::min(len, buffer_.size() - slot.position);
    std::memcpy(dst, buffer_.data() + slot.position, c);
    slot.position += c;

    // Prune released forks and find the slowest live one.
    std::size_t lowest = buffer_.size();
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

    if (kept > 0 && lowest > front_) {
        front_ = lowest;
        if (front_ == buffer_.size()) {
            buffer_.clear();
            for (Slot* s : forks_) s->position = 0;
            front_ = 0;
        } else if (front_ * 2 >= buffer_.size()) {
            buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(front_));
            for (Slot* s : forks_) s->position -= front_;
            front_ = 0;
        }
    }
    return c;
}

VirtualReader::~VirtualReader() { slot_->live = false; }

IoResult<std::size_t> VirtualReader::read(std::uint8_t* buf, std::size_t n) {
    return shared_->read(*slot_, buf, n);
}

std::size_t VirtualReader::position() const { return slot_->position - shared_->front_; }

}  // namespace quarrix
