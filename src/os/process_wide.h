// Process-wide data that threads may still use while the process ends: made on first use and
// never destroyed, so a worker that runs on during exit never reads a destroyed object.
#pragma once

#include <utility>

namespace sonavo::os {

template <class T> class ProcessWide {
  public:
    template <class... Args> explicit ProcessWide(Args&&... args) : value_(std::forward<Args>(args)...) {}
    ProcessWide(const ProcessWide&) = delete;
    ProcessWide& operator=(const ProcessWide&) = delete;
    ~ProcessWide() {} // leaves value_ alone on purpose

    T& get() { return value_; }
    T* operator->() { return &value_; }

  private:
    union {
        T value_;
    };
};

} // namespace sonavo::os
