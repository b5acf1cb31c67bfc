// Pages of a paged block store: dense cells of palette id + 1 (0 = empty).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/result.h"

namespace quarrix {

class Page {
public:
    virtual ~Page() = default;
    virtual std::optional<std::uint64_t> load(std::int32_t x, std::int32_t y, std::int32_t z) const = 0;
    virtual Status store(std::int32_t x, std::int32_t y, std::int32_t z, std::uint64_t id) = 0;
    virtual Status erase(std::int32_t x, std::int32_t y, std::int32_t z) = 0;
    virtual std::uint64_t nnz() const = 0;
    virtual bool deep_equals(const Page& other) const;
};

}  // namespace quarrix
