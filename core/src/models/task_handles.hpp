#pragma once
// Handles of server tasks: what the status operations are given back.

#include <string>

namespace kinovel {

struct Analysis {
  std::string id;  // server task id
};

struct Archive {
  std::string id;  // server task id
};

}  // namespace kinovel
