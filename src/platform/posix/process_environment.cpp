/*
 * Copies the variable into a string, keeping an unset one (nullopt) distinct from an empty one.
 */
#include "platform/posix/process_environment.h"

#include <cstdlib>

namespace nimbel {

std::optional<std::string> RealProcessEnvironment::value(std::string_view name) const {
  const char* found = std::getenv(std::string(name).c_str());
  if (found == nullptr)
    return std::nullopt;
  return std::string(found);
}

}  // namespace nimbel
