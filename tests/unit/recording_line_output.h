#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/line_output.h"

namespace nimbel::testing {

// Records every written line; thread-safe so a real writer queue may write into it.
class RecordingLineOutput final : public LineOutput {
 public:
  void writeLine(std::string_view line) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The lines from index `first` on, and how many there are: for readers that follow along.
  std::vector<std::string> linesFrom(std::size_t first) const {
    std::lock_guard lock(mutex_);
    return first < lines_.size() ? std::vector<std::string>(lines_.begin() + first, lines_.end())
                                 : std::vector<std::string>{};
  }
  std::size_t lineCount() const {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }
  // Each line without its LF, parsed as JSON.
  std::vector<nlohmann::json> objects() const {
    std::vector<nlohmann::json> parsed;
    for (const auto& line : lines()) {
      parsed.push_back(nlohmann::json::parse(line.substr(0, line.size() - 1)));
    }
    return parsed;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace nimbel::testing
