#include <gtest/gtest.h>

#include <optional>

#include "util/transfer_progress.hpp"

namespace kinovel::rt {
namespace {

using Snapshot = TransferProgress::Snapshot;

Snapshot at(std::int64_t done, std::optional<std::int64_t> total) { return Snapshot{done, total}; }

TEST(TransferProgress, NothingStartedIsNothingToMove) {
  EXPECT_EQ(TransferProgress().snapshot(), at(0, 0));
}

TEST(TransferProgress, TotalIsUnknownWhileAnyRunningTransferIsUnsized) {
  TransferProgress p;
  TransferTally download, upload;
  p.join(download);
  p.join(upload);
  EXPECT_EQ(p.snapshot(), at(0, std::nullopt));
  p.update(upload, 100, 1000);
  EXPECT_EQ(p.snapshot(), at(100, std::nullopt));  // the download's size is still unknown
  p.update(download, 50, 500);
  EXPECT_EQ(p.snapshot(), at(150, 1500));
  p.update(download, 80, std::nullopt);  // a size may be lost again (a new response head)
  EXPECT_EQ(p.snapshot(), at(180, std::nullopt));
  p.finish(download, 90);  // ended short: its size is what it moved
  EXPECT_EQ(p.snapshot(), at(190, 1090));
  p.finish(upload, 1000);
  EXPECT_EQ(p.snapshot(), at(1090, 1090));
}

TEST(TransferProgress, DoneNeverGoesBackNorPastTheTotal) {
  TransferProgress p;
  TransferTally t;
  p.join(t);
  p.update(t, 400, 1000);
  p.update(t, 100, 1000);  // started over by libcurl: what moved stays counted
  EXPECT_EQ(p.snapshot(), at(400, 1000));
  p.update(t, 1200, 1000);  // more than announced: the size follows
  EXPECT_EQ(p.snapshot(), at(1200, 1200));
  p.finish(t, 300);  // a lower final count does not take bytes back
  EXPECT_EQ(p.snapshot(), at(1200, 1200));
}

TEST(TransferProgress, SequentialTransfersAddUp) {
  TransferProgress p;
  TransferTally first, retry;
  p.join(first);
  p.update(first, 10, 10);
  p.finish(first, 10);
  p.join(retry);  // a new transfer of the same call: unknown again until its head arrives
  EXPECT_EQ(p.snapshot(), at(10, std::nullopt));
  p.update(retry, 0, 64);
  EXPECT_EQ(p.snapshot(), at(10, 74));
  p.finish(retry, 64);
  EXPECT_EQ(p.snapshot(), at(74, 74));
}

}  // namespace
}  // namespace kinovel::rt
