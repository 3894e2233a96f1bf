// The one way a routine below the program's outside interfaces says that it failed: a value, or
// a Failure that keeps the kind of the failure (so that a caller can tell a transient network
// fault from a permanent one) and a reason in plain English for logs and the command line.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace sonavo {

enum class FailureKind {
    FileSystem,   // a file or folder could not be read, written or renamed (code: errno)
    Invalid,      // input that cannot be used as it is
    Stopped,      // a stop was asked for
    Connect,      // the host could not be resolved or reached, or refused (code: libcurl's)
    TimedOut,     // connecting took too long, or the bytes stopped coming
    CutShort,     // the connection was reset or closed before the whole reply came
    HttpStatus,   // the server answered with a status that is not success (httpStatus)
    BadReply,     // a reply that is not what was asked for: not JSON, a field missing, a wrong range
    NotAuthentic, // a signature did not verify, or could not be fetched
    Untrusted,    // the server's certificate is not trusted (or not for its name)
    Other,
};

struct Failure {
    FailureKind kind = FailureKind::Other;
    std::string reason; // short; English, or the user's own words where the user is shown it
    int code = 0;       // errno or libcurl's result code, when one applies
    int httpStatus = 0; // the status of the reply, when one came
    // How long the server asked us to wait before asking again (its Retry-After).
    std::optional<std::chrono::milliseconds> retryAfter;
};

inline Failure MakeFailure(FailureKind kind, std::string reason, int code = 0) {
    Failure failure;
    failure.kind = kind;
    failure.reason = std::move(reason);
    failure.code = code;
    return failure;
}

// A value or the failure that kept it from being made.
template <class T> class [[nodiscard]] Result {
  public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const Failure& failure() const { return std::get<1>(state_); }

  private:
    std::variant<T, Failure> state_;
};

// Success carries nothing.
struct Done {};
using Status = Result<Done>;
inline Status Succeeded() {
    return Done{};
}

} // namespace sonavo
