#pragma once

#include "recorder/record_options.h"

namespace nimbel::record {

enum ExitCode { kExitDone = 0, kExitCaptureError = 1, kExitUsage = 2 };

// Runs one recording as `options` say, printing to the terminal; returns the exit status.
// `selfPath` is this program's own path, to find the capture program next to it.
int runRecorder(const RecordOptions& options, const std::string& selfPath);

}  // namespace nimbel::record
