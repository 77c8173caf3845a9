#include "publish/deadline_closer.h"

#include <cstdio>

#include "tlog/format.h"

namespace kelvra::collector {

namespace {

constexpr std::string_view deadlineNoteName = "deadline";

}  // namespace

DeadlineCloser::DeadlineCloser(Store& store, const tlog::SignerKey& key,
                               const tlog::VerifierKey& verifier,
                               std::optional<std::int64_t> deadlineMs,
                               std::chrono::milliseconds commitBudget, const LineSink& events,
                               PendingArrival pending, Now now, PublishedTree& published)
    : store_(store),
      key_(key),
      verifier_(verifier),
      deadlineMs_(deadlineMs),
      commitBudget_(commitBudget),
      events_(events),
      pending_(std::move(pending)),
      now_(std::move(now)),
      published_(published) {}

std::string DeadlineCloser::keyIdOf(std::uint32_t hash) {
  char text[9];
  std::snprintf(text, sizeof text, "%08x", hash);
  return text;
}

void DeadlineCloser::load() {
  if (loaded_) return;
  std::optional<std::string> stored;
  std::string error;
  if (!store_.readLogNote(deadlineNoteName, stored, error)) {
    // Said once: the rows' own reading says when the database is back.
    if (!readFailed_) {
      events_("public log: cannot read the stored deadline checkpoint (trying again): " + error);
      readFailed_ = true;
    }
    return;
  }
  loaded_ = true;
  if (!stored) return;
  publishDeadline(std::move(*stored));
}

std::uint64_t DeadlineCloser::publishDeadline(std::string note) {
  std::string why;
  auto text = tlog::openNote(note, verifier_, why);
  auto parsed = text ? tlog::parseCheckpoint(*text, why) : std::nullopt;
  if (!parsed) {
    events_("public log: the stored deadline checkpoint is not signed by this log's key (" + why +
            "); serving it as it is");
  }
  const std::uint64_t size = parsed ? parsed->size : 0;
  storedNoteOurs_ = parsed.has_value();
  published_.publishDeadline(std::move(note), size);
  return size;
}

void DeadlineCloser::maybeSign(const std::function<bool()>& signAll) {
  if (!deadlineMs_ || !loaded_ || closedElsewhere_) return;
  const bool stored = published_.hasDeadline();
  if (stored && (closed_ || !storedNoteOurs_)) return;
  std::string error;
  if (!closed_ && !closeDeadline(stored)) return;
  if (stored) return;
  // Closed: no row is stored on time any more, by any process. Every one
  // stored before has its place once the rows committed are placed; then
  // the tree read holds them all.
  if (!store_.logSettled(error)) return;
  if (!signAll()) return;
  auto note = published_.checkpoint();
  if (!note) return;
  std::string kept = *note;
  if (!store_.keepLogNote(deadlineNoteName, kept, error)) {
    events_("public log: cannot store the deadline checkpoint (trying again): " + error);
    return;
  }
  std::uint64_t size = publishDeadline(std::move(kept));
  events_("public log: deadline checkpoint signed at tree size " + std::to_string(size));
}

bool DeadlineCloser::closeDeadline(bool adopt) {
  DeadlineClosing closing;
  closing.deadlineMs = *deadlineMs_;
  closing.keyName = key_.name;
  closing.keyId = keyIdOf(key_.hash);
  // The deadline's own second is still on time (its whole second is not
  // past the deadline's): the first late arrival is a second later. A
  // submission that arrived before it may wait for its commit as long as
  // the commit budget, and then, at another collector, be in a
  // transaction for as long as the store allows one.
  closing.firstLateMs = *deadlineMs_ + 1000;
  closing.notBeforeMs = closing.firstLateMs + commitBudget_.count() +
                        store_.longestForeignTransaction().count();
  closing.nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                      now_().time_since_epoch())
                      .count();
  closing.adopt = adopt;
  if (!adopt) {
    if (closing.nowMs < closing.notBeforeMs) return false;
    // A submission that arrived in time and is still queued or being
    // committed here could yet become an on-time entry: it is waited for
    // (a store that judges by its own clock checks its age again).
    if (pending_) {
      if (auto oldest = pending_()) {
        if (oldest->receivedAtMs < closing.firstLateMs) return false;
        closing.pendingArrivalMs = oldest->receivedAtMs;
        if (oldest->arrivedAt) {
          closing.pendingAge = std::chrono::duration_cast<std::chrono::microseconds>(
              std::chrono::steady_clock::now() - *oldest->arrivedAt);
        }
      }
    }
  }
  std::optional<DeadlineRecord> record;
  std::string error;
  if (!store_.closeDeadline(closing, record, error)) {
    if (!closeFailed_) events_("public log: cannot close the deadline (trying again): " + error);
    closeFailed_ = true;
    return false;
  }
  closeFailed_ = false;
  if (!record || !record->closed()) return false;
  if (record->deadlineMs != closing.deadlineMs || record->keyName != closing.keyName ||
      record->keyId != closing.keyId) {
    events_("public log: the database's deadline was closed for " +
            formatDeadlineDay(record->deadlineMs) + " with the key " + record->keyName + "+" +
            record->keyId + ", not this collector's " + formatDeadlineDay(closing.deadlineMs) +
            " and " + closing.keyName + "+" + closing.keyId + "; it signs no deadline checkpoint");
    closedElsewhere_ = true;
    return false;
  }
  closed_ = true;
  return true;
}

}  // namespace kelvra::collector
