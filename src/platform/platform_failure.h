#pragma once

#include <stdexcept>
#include <string>

namespace nimbel {

// Why the platform refused or lost something: a kind the core branches on, beside the platform's
// own words, which the core only shows. Each platform sorts its own failures into the kinds, so
// the core never reads a platform's text to learn what happened. A plain value; any thread.
struct PlatformFailure {
  enum class Kind {
    kDenied,       // the user or the system withheld permission
    kUnavailable,  // the device, source or server is not there (now)
    kOther,
  };
  Kind kind = Kind::kOther;
  std::string words;
};

// A PlatformFailure thrown from a main-thread call; what() is the platform's words.
class PlatformError : public std::runtime_error {
 public:
  explicit PlatformError(const std::string& words,
                         PlatformFailure::Kind kind = PlatformFailure::Kind::kOther)
      : std::runtime_error(words), kind_(kind) {}
  explicit PlatformError(const PlatformFailure& failure)
      : PlatformError(failure.words, failure.kind) {}
  PlatformFailure::Kind kind() const { return kind_; }
  PlatformFailure failure() const { return {kind_, what()}; }

 private:
  PlatformFailure::Kind kind_;
};

}  // namespace nimbel
