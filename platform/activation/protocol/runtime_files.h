// The activation service's files in the user's private runtime directory
// ($XDG_RUNTIME_DIR/vantoro, or /tmp/vantoro-<uid>; mode 0700, checked as the RPC layer checks it):
//
//   activation.ref         the activator's standalone object reference (hexadecimal text) and,
//                          on a second line, the service's process id; mode 0600
//   activation.lock        held (flock) by the running service for its whole life
//   activation.start.lock  held while a service starts, so a racing starter waits for the
//                          winner to publish activation.ref
//   activation.clients     the processes that had registrations ("pid start-time" lines), so
//                          that a restarted service waits for them to come back
//
// Not API: internal to platform/activation.
#pragma once

#include <optional>
#include <string>

#include "platform/com/result.h"

namespace activation::protocol {

struct RuntimeFiles {
  std::string directory;
  std::string reference;
  std::string runLock;
  std::string startLock;
  std::string clients;
};

// Creates the directory when missing and checks it.
Result<RuntimeFiles> ServiceRuntimeFiles();

// The whole file, or nullopt when it does not exist; files above maxBytes are refused.
Result<std::optional<std::string>> ReadSmallFile(const std::string& path, size_t maxBytes);
// Writes content to a temporary file beside path (mode 0600) and renames it over path, so
// readers see the old or the new content, never a part.
Result<void> WritePrivateFileAtomically(const std::string& path, const std::string& content);

// The start time of a process in clock ticks since boot (field 22 of /proc/<pid>/stat), which
// tells a living process from a later one with the same id; nullopt when it does not exist.
std::optional<unsigned long long> ProcessStartTime(int pid);

}  // namespace activation::protocol
