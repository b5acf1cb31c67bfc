// A byte source over its own copy of some bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "io/byte_source.h"

namespace quarrix {

class BytesSource final : public ByteSource {
public:
    explicit BytesSource(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    IoResult<std::size_t> read(std::uint8_t* buf, std::size_t n) override;

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t pos_ = 0;
};

}  // namespace quarrix
