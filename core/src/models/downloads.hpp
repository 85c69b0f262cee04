#pragma once
// Files handed out by downloads and taken in by the external-data upload.
//
// A downloaded file's content stays in the buffer it was received (or
// converted) into: the embedding layer takes that storage over as it is.

#include <string>

#include "models/shared_bytes.hpp"
#include "util/byte_buffer.hpp"

namespace kinovel {

// `type` names what was requested (a motion kind's name, or a tagged type's tag).
struct MotionData {
  std::string type;
  ByteBuffer data;
};

// `type` is "metrics", "data" or "report".
struct AnalysisData {
  std::string type;
  ByteBuffer data;
};

// The content is shared, not copied: a large file is uploaded straight from
// the buffer its creator holds.
struct ExternalResultFile {
  std::string tag;        // never empty
  std::string extension;  // never empty
  SharedBytes data;
};

}  // namespace kinovel
