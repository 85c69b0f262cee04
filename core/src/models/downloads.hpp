#pragma once
// Files handed out by downloads and taken in by the external-data upload.

#include <string>

#include "models/bytes.hpp"
#include "models/shared_bytes.hpp"

namespace kinovel {

// `type` names what was requested (a motion kind's name, or a tagged type's tag).
struct MotionData {
  std::string type;
  Bytes data;
};

// `type` is "metrics", "data" or "report".
struct AnalysisData {
  std::string type;
  Bytes data;
};

// The content is shared, not copied: a large file is uploaded straight from
// the buffer its creator holds.
struct ExternalResultFile {
  std::string tag;        // never empty
  std::string extension;  // never empty
  SharedBytes data;
};

}  // namespace kinovel
