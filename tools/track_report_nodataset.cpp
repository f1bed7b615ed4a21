// Builds without the dataset reader: in-process scenes only.
#include <stdexcept>

#include "track_report.h"

namespace trackreport {

std::unique_ptr<Take> openDataset(const std::string& dir, int) {
  throw std::runtime_error("this build cannot read datasets (no skelcast_dataset): " + dir);
}

}  // namespace trackreport
