// A large NBT array (byte, int or long) gathered in pieces as the input
// delivers it. The pieces stay apart until the whole array has come and are
// then copied once into a vector of its final size: a vector grown as the
// bytes come would move megabytes at a time without an interrupt poll, and
// memory is never taken ahead of the input by more than a piece.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

#include "common/interrupt.h"

namespace quarrix::nbt {

template <class T>
class ArrayPieces {
public:
    // Elements per piece: 64 KiB.
    static constexpr std::size_t PIECE = 64 * 1024 / sizeof(T);

    explicit ArrayPieces(std::size_t total) : total_(total) {}

    // Room for the next n elements (n <= PIECE), for the caller to fill.
    T* room(std::size_t n) {
        if (pieces_.empty() || pieces_.back().size() + n > PIECE) {
            pieces_.emplace_back();
            pieces_.back().reserve(std::min(PIECE, std::max(n, total_ - filled_)));
        }
        std::vector<T>& piece = pieces_.back();
        piece.resize(piece.size() + n);
        filled_ += n;
        return piece.data() + piece.size() - n;
    }

    // The whole array, or nothing when the poll asked to stop midway.
    std::optional<std::vector<T>> join(InterruptCheck& interrupt) {
        if (pieces_.empty()) return std::vector<T>{};
        if (pieces_.size() == 1) return std::move(pieces_.front());
        std::vector<T> out;
        out.reserve(filled_);
        for (std::vector<T>& piece : pieces_) {
            // Counted as bytes read, the unit of the parsers' own polls.
            if (interrupt(piece.size() * sizeof(T) / 8)) return std::nullopt;
            out.insert(out.end(), piece.begin(), piece.end());
            std::vector<T>().swap(piece);
        }
        return out;
    }

private:
    std::size_t total_;
    std::size_t filled_ = 0;
    std::vector<std::vector<T>> pieces_;
};

}  // namespace quarrix::nbt
