// Errors as values: every fallible core operation returns Result<T>, either a
// value or a text message. Nothing in the core throws across its API.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace quarrix {

// The error side of a Result: a message text, no codes.
struct Failure {
    std::string message;
};

inline Failure fail(std::string message) { return Failure{std::move(message)}; }

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Failure f) : v_(std::in_place_index<1>, std::move(f)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const std::string& error() const { return std::get<1>(v_).message; }
    // Hands the failure on unchanged, for `return r.failure();` in callers.
    Failure failure() const& { return std::get<1>(v_); }
    Failure failure() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, Failure> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Failure f) : err_(std::move(f)) {}

    bool ok() const { return !err_.has_value(); }
    explicit operator bool() const { return ok(); }
    const std::string& error() const { return err_->message; }
    Failure failure() const& { return *err_; }
    Failure failure() && { return std::move(*err_); }

private:
    std::optional<Failure> err_;
};

using Status = Result<void>;

inline Status success() { return {}; }

}  // namespace quarrix
