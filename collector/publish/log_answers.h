// What the public log answers readers below /log/: the latest and the
// deadline checkpoints, the tiles, and a checksum's lookup with its proofs,
// all from the published tree in memory. The event loop calls it; it never
// waits for the store.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "publish/published_tree.h"
#include "store/store.h"
#include "tlog/note.h"

namespace kelvra::collector {

/// What the server answers for a path below /log/.
struct LogAnswer {
  unsigned status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string cacheControl = "no-cache";
  std::string body;
  /// 503: the answer says Retry-After.
  bool retryAfter = false;
};

class LogAnswers {
 public:
  /// Reads `published` and `checkedAt` (when the log last compared the
  /// served tree with the largest signed on the database, steady clock,
  /// ns), which the log owns and must keep beyond this object; `store`
  /// only for a typed receipt, read without waiting. `staleAfter`: see
  /// PublicLogConfig.
  LogAnswers(const PublishedTree& published, const std::atomic<std::int64_t>& checkedAt,
             Store& store, std::optional<std::int64_t> deadlineMs,
             std::chrono::milliseconds staleAfter, const tlog::VerifierKey& verifier);

  /// The answer for `path`, the target after "/log/" without its query;
  /// "lookup/<sha256>" answers as lookupAnswer with no receipt typed.
  LogAnswer answer(std::string_view path) const;

  /// GET /log/lookup/<sha256>[?receipt=<code>]: JSON of the entry, its
  /// inclusion proofs in the latest and (when it holds it) the deadline
  /// checkpoint, and the deadline checkpoint with the proof that the
  /// latest tree extends it. Never the receipt: with `receipt` (what the
  /// contestant typed) it says whether that is the stored one, compared in
  /// constant time, when the store can give it without waiting.
  LogAnswer lookupAnswer(std::string_view sha256,
                         std::optional<std::string_view> receipt = std::nullopt) const;

  /// Nothing when no published checkpoint holds the checksum yet, or when
  /// `sha256` is not 64 hex digits (then `*wellFormed`, when given, is false).
  std::optional<EntryLookup> lookUp(std::string_view sha256, bool* wellFormed = nullptr) const;

 private:
  /// True while a checkpoint is served, and was compared with the largest
  /// signed on the database recently enough (staleAfter).
  bool serving() const;

  const PublishedTree& published_;
  const std::atomic<std::int64_t>& checkedAt_;
  Store& store_;
  const std::optional<std::int64_t> deadlineMs_;
  const std::chrono::milliseconds staleAfter_;
  const tlog::VerifierKey& verifier_;
};

}  // namespace kelvra::collector
