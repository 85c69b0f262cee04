/*
 * Sums the bytes a call's transfers have moved and their expected sizes; each TransferTally holds
 * its transfer's last share, so update replaces that share instead of adding to it.
 */
#include "util/transfer_progress.hpp"

#include <algorithm>

namespace kinovel::rt {

TransferProgress::Snapshot TransferProgress::snapshot() const noexcept {
  Snapshot s;
  s.done = done_;
  if (unknown_sizes_ == 0) s.total = known_total_;
  return s;
}

void TransferProgress::join(TransferTally& tally) noexcept {
  tally = TransferTally{};
  // A new transfer counts as unknown size until update's else branch undoes this.
  ++unknown_sizes_;
}

void TransferProgress::update(TransferTally& tally, std::int64_t moved,
                              std::optional<std::int64_t> size) noexcept {
  moved = std::max(moved, tally.moved);
  done_ += moved - tally.moved;
  tally.moved = moved;

  if (tally.size_known) {
    known_total_ -= tally.size;
  } else {
    --unknown_sizes_;
  }
  tally.size_known = size.has_value();
  if (tally.size_known) {
    tally.size = std::max(*size, moved);
    known_total_ += tally.size;
  } else {
    ++unknown_sizes_;
  }
}

void TransferProgress::finish(TransferTally& tally, std::int64_t moved) noexcept {
  // Fixes the size at the bytes moved: a tally at 40 of 100 finishing at 60 becomes 60 of 60.
  update(tally, moved, std::max(moved, tally.moved));
}

}  // namespace kinovel::rt
