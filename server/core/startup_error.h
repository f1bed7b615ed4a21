// The error object a start-up step raises; the main function shows its text in
// the "SkelcastServer Error" box (and on standard error) and ends the process
// with status -1.
#pragma once

#include <stdexcept>
#include <string>

namespace Rigstream {

// Shown for a start-up error that carries no text of its own.
constexpr const char* kGenericStartupErrorText = "Skelcast server could not start.";

class StartupError : public std::runtime_error {
 public:
  // `summary` is the first line, what failed; `details` (lines of their own)
  // say why and what to do about it.
  explicit StartupError(const std::string& summary = kGenericStartupErrorText, const std::string& details = "")
      : std::runtime_error(details.empty() ? summary : summary + "\n" + details), summary_(summary) {}
  const std::string& summary() const { return summary_; }

 private:
  std::string summary_;
};

}  // namespace Rigstream
