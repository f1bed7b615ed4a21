// The error object a start-up step raises; the main function shows its text in
// the "SkelcastServer Error" box and ends the process with status -1.
#pragma once

#include <stdexcept>
#include <string>

namespace Rigstream {

// Shown for a start-up error that carries no text of its own.
constexpr const char* kGenericStartupErrorText = "Skelcast server could not start.";

class StartupError : public std::runtime_error {
 public:
  explicit StartupError(const std::string& text = kGenericStartupErrorText) : std::runtime_error(text) {}
};

}  // namespace Rigstream
