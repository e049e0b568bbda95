#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/capture_platform.h"

namespace nimbel {

// Reads the real environment of the process. Any thread.
class RealProcessEnvironment final : public ProcessEnvironment {
 public:
  std::optional<std::string> value(std::string_view name) const override;
};

}  // namespace nimbel
