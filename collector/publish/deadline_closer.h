// The deadline checkpoint: once the deadline has passed and every commit of
// a submission that arrived before it has ended, the store closes the
// deadline (for every process on the database at once), the log signs a
// checkpoint of every row stored on time, stores it where it never changes
// and serves it from then on. One stored before (here or by another
// process, now or before a restart) is loaded and served as it is.
//
// Only the log's thread (or its step) calls it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "publish/published_tree.h"
#include "store/store.h"
#include "tlog/note.h"

namespace kelvra::collector {

class DeadlineCloser {
 public:
  using LineSink = std::function<void(const std::string& line)>;
  /// An arrival still queued or being committed: by the clock that judged
  /// it (`now` below), and by the monotonic clock when known.
  struct Pending {
    std::int64_t receivedAtMs = 0;
    std::optional<std::chrono::steady_clock::time_point> arrivedAt;
  };
  /// The earliest arrival still queued or being committed (GroupCommit).
  using PendingArrival = std::function<std::optional<Pending>()>;
  using Now = std::function<std::chrono::system_clock::time_point()>;

  /// `store`, `key`, `verifier`, `events` and `published` are the log's and
  /// must outlive this object; `deadlineMs` and `commitBudget` as in
  /// PublicLogConfig; `now` is the clock that judges arrivals.
  DeadlineCloser(Store& store, const tlog::SignerKey& key, const tlog::VerifierKey& verifier,
                 std::optional<std::int64_t> deadlineMs, std::chrono::milliseconds commitBudget,
                 const LineSink& events, PendingArrival pending, Now now,
                 PublishedTree& published);

  /// The key ID of a key's hash as the store records it: 8 hex digits.
  static std::string keyIdOf(std::uint32_t hash);

  /// Loads the stored deadline checkpoint, if any, and serves it; until it
  /// could be read, again on each call.
  void load();
  /// Signs the deadline checkpoint when it is due. `signAll` reads the rows
  /// left and signs a checkpoint of the tree as read (false when it could
  /// not); it is called once the store has closed the deadline.
  void maybeSign(const std::function<bool()>& signAll);

 private:
  /// Asks the store to close the deadline once it may; true once it is
  /// closed for this deadline and key. `adopt`: a deadline checkpoint was
  /// stored before the database recorded its deadline.
  bool closeDeadline(bool adopt);
  /// Publishes the deadline checkpoint `note` (signed here, or as stored);
  /// gives its tree size (0 when it is not this key's).
  std::uint64_t publishDeadline(std::string note);

  Store& store_;
  const tlog::SignerKey& key_;
  const tlog::VerifierKey& verifier_;
  const std::optional<std::int64_t> deadlineMs_;
  const std::chrono::milliseconds commitBudget_;
  const LineSink& events_;
  const PendingArrival pending_;
  const Now now_;
  PublishedTree& published_;

  bool loaded_ = false;
  bool readFailed_ = false;
  bool storedNoteOurs_ = false;  // the deadline checkpoint loaded verifies with this key
  bool closed_ = false;          // the store closed the deadline for this deadline and key
  bool closeFailed_ = false;     // said once until it works again
  bool closedElsewhere_ = false; // closed for another deadline or key: never signed here
};

}  // namespace kelvra::collector
