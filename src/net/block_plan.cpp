/*
 * Hands out consecutive, non-overlapping ranges of one file to concurrent callers: a block cursor
 * moves only forward under the lock, and a range once given is not taken back.
 */
#include "net/block_plan.h"

#include <algorithm>

namespace sonavo::net {

BlockPlan::BlockPlan(std::int64_t fileSize, int workers, bool oneRange)
    : fileSize_(fileSize),
      blockCount_(oneRange ? (fileSize > 0 ? 1 : 0)
                           : fileSize / kBlockSize + (fileSize % kBlockSize != 0 ? 1 : 0)),
      workers_(std::max(1, workers)), oneRange_(oneRange) {}

std::optional<BlockRange> BlockPlan::Take(bool firstRequest, std::int64_t minBytes) {
    std::lock_guard guard(lock_);
    const std::int64_t left = blockCount_ - nextBlock_;
    if (left <= 0) return std::nullopt;
    if (oneRange_) {
        nextBlock_ = 1;
        return BlockRange{0, fileSize_ - 1, fileSize_};
    }
    std::int64_t blocks = 1;
    if (!firstRequest) {
        const std::int64_t share = left / (2 * workers_);           // ends stay even
        const std::int64_t fair = (left + workers_ - 1) / workers_; // never more than this
        const std::int64_t wanted = (std::max<std::int64_t>(minBytes, 0) + kBlockSize - 1) / kBlockSize;
        // With 100 blocks left, 4 workers and 20 MiB wanted, share is 12, fair 25 and wanted 20,
        // so 20 blocks go out. The lower bound of 1 matters near the end, where share falls to 0.
        blocks = std::clamp<std::int64_t>(std::max(share, std::min(wanted, fair)), 1, left);
    }
    BlockRange range;
    range.first = nextBlock_ * kBlockSize;
    nextBlock_ += blocks;
    range.last = nextBlock_ * kBlockSize - 1;
    range.length = std::min(range.last + 1, fileSize_) - range.first;
    return range;
}

} // namespace sonavo::net
