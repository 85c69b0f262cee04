#pragma once
// The bytes one call's transfers moved, for a progress display: uploads and
// downloads summed over every transfer the call started, and the bytes they
// move in all once every transfer still running knows its size.

#include <cstdint>
#include <optional>

namespace kinovel::rt {

// What one transfer last reported to the TransferProgress it counts into.
struct TransferTally {
  std::int64_t moved = 0;
  std::int64_t size = 0;  // meaningful when size_known
  bool size_known = false;
};

class TransferProgress {
 public:
  struct Snapshot {
    std::int64_t done = 0;
    std::optional<std::int64_t> total;  // none while a running transfer's size is unknown
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
  };

  Snapshot snapshot() const noexcept;

  // A transfer starts counting, nothing moved and its size unknown.
  void join(TransferTally& tally) noexcept;
  // The transfer has moved `moved` bytes so far and, if known, moves `size`
  // in all. A transfer libcurl starts over counts its bytes once, so `done`
  // never goes back; a size below what already moved is raised to it, so
  // `done` never passes `total`.
  void update(TransferTally& tally, std::int64_t moved, std::optional<std::int64_t> size) noexcept;
  // The transfer ended (completed, failed or abandoned): its size is what it moved.
  void finish(TransferTally& tally, std::int64_t moved) noexcept;

 private:
  std::int64_t done_ = 0;
  std::int64_t known_total_ = 0;  // the sizes of the transfers whose size is known
  int unknown_sizes_ = 0;
};

}  // namespace kinovel::rt
