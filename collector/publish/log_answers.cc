#include "publish/log_answers.h"

#include <nettle/memops.h>

#include <boost/json.hpp>

#include <array>
#include <limits>
#include <vector>

#include "iso_time.h"
#include "text.h"  // lowerASCII, trimBlanks
#include "tlog/format.h"
#include "tlog/merkle.h"

namespace kelvra::collector {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view immutable = "public, max-age=31536000, immutable";
constexpr std::string_view loadingText = "Dziennik jeszcze się wczytuje; spróbuj ponownie za chwilę";

LogAnswer plain(unsigned status, std::string body) {
  LogAnswer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

LogAnswer json(unsigned status, const boost::json::object& body) {
  LogAnswer a;
  a.status = status;
  a.contentType = "application/json";
  a.cacheControl = "no-store";
  a.body = boost::json::serialize(body);
  return a;
}

// What a contestant typed as their receipt code, the way codes are written:
// capitals, and the dash between the two groups of four when it was left out.
std::string normalReceipt(std::string_view typed) {
  std::string code;
  for (char c : trimBlanks(typed, " \t\r\n")) {
    code += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  }
  if (code.size() == 8 && code.find('-') == std::string::npos) code.insert(4, 1, '-');
  return code;
}

// Whether `typed` is `stored`, in time that does not depend on where they
// differ: an answer's timing tells nothing of how much of a guess was right.
bool sameReceipt(std::string_view typed, std::string_view stored) {
  const std::string code = normalReceipt(typed);
  return code.size() == stored.size() &&
         memeql_sec(code.data(), stored.data(), stored.size()) != 0;
}

boost::json::array proofJson(const std::vector<tlog::Hash>& proof) {
  boost::json::array out;
  for (const tlog::Hash& h : proof) out.emplace_back(tlog::base64Encode(h));
  return out;
}

}  // namespace

LogAnswers::LogAnswers(const PublishedTree& published, const std::atomic<std::int64_t>& checkedAt,
                       Store& store, std::optional<std::int64_t> deadlineMs,
                       std::chrono::milliseconds staleAfter, const tlog::VerifierKey& verifier)
    : published_(published),
      checkedAt_(checkedAt),
      store_(store),
      deadlineMs_(deadlineMs),
      staleAfter_(staleAfter),
      verifier_(verifier) {}

std::optional<EntryLookup> LogAnswers::lookUp(std::string_view sha256, bool* wellFormed) const {
  std::string lower(sha256);
  for (char& c : lower) c = lowerASCII(c);
  std::array<std::uint8_t, 32> wanted{};
  bool decoded = tlog::decodeChecksum(lower, wanted);
  if (wellFormed) *wellFormed = decoded;
  if (!decoded) return std::nullopt;
  return published_.lookUp(wanted);
}

bool LogAnswers::serving() const {
  if (!published_.checkpoint()) return false;
  const std::int64_t checkedNs = checkedAt_.load(std::memory_order_acquire);
  if (checkedNs == std::numeric_limits<std::int64_t>::min()) return false;
  const auto checked = SteadyClock::time_point(std::chrono::nanoseconds(checkedNs));
  return SteadyClock::now() - checked <= staleAfter_;
}

LogAnswer LogAnswers::lookupAnswer(std::string_view sha256,
                                   std::optional<std::string_view> receipt) const {
  if (!serving()) {
    LogAnswer a = json(503, {{"error", std::string(loadingText)}});
    a.retryAfter = true;
    return a;
  }
  bool wellFormed = true;
  auto found = lookUp(sha256, &wellFormed);
  if (!wellFormed) {
    return json(400, {{"error", "To nie jest suma kontrolna SHA-256 (64 cyfry szesnastkowe)"}});
  }
  if (!found) {
    return json(404, {{"error", "Tej sumy kontrolnej nie ma w dzienniku"}});
  }
  auto entry = tlog::parseEntry(found->entry);
  boost::json::object out;
  out["sha256"] = entry ? entry->sha256 : std::string();
  out["index"] = found->index;
  out["entry"] = found->entry;
  out["receivedAt"] = entry ? formatISOMillis(entry->receivedAtMs) : std::string();
  out["late"] = entry && entry->late;
  // The receipt is the contestant's: anyone can read the checksums in the
  // log, so the answer never gives one. A code typed with the lookup is
  // compared with the store's, read without waiting as a repeat's answer
  // is; null when it cannot be read now.
  if (receipt && !trimBlanks(*receipt, " \t\r\n").empty()) {
    auto row = entry ? store_.findWithoutWaiting(entry->sha256) : std::nullopt;
    out["receiptMatches"] =
        row ? boost::json::value(sameReceipt(*receipt, row->receipt)) : boost::json::value(nullptr);
  }
  out["deadline"] = deadlineMs_ ? boost::json::value(formatISOMillis(*deadlineMs_))
                               : boost::json::value(nullptr);
  out["verifierKey"] = tlog::formatVerifierKey(verifier_);
  out["checkpoint"] = boost::json::object{
      {"note", found->checkpoint}, {"size", found->treeSize}, {"proof", proofJson(found->proof)}};
  if (found->deadlineCheckpoint) {
    out["deadlineCheckpoint"] = boost::json::object{{"note", *found->deadlineCheckpoint},
                                                    {"size", found->deadlineTreeSize},
                                                    {"proof", proofJson(found->deadlineProof)}};
  } else {
    out["deadlineCheckpoint"] = nullptr;
  }
  // The latest tree extends the deadline's: one view of the log for every
  // reader, which the page checks beside the proofs.
  if (found->publishedDeadline) {
    out["deadlineConsistency"] =
        boost::json::object{{"note", *found->publishedDeadline},
                            {"size", found->deadlineTreeSize},
                            {"proof", proofJson(found->deadlineConsistencyProof)}};
  } else {
    out["deadlineConsistency"] = nullptr;
  }
  return json(200, out);
}

LogAnswer LogAnswers::answer(std::string_view path) const {
  if (path.starts_with("lookup/")) return lookupAnswer(path.substr(7));
  tlog::LogPathError failure;
  auto parsed = tlog::parseLogPath(path, failure);
  if (!parsed) {
    return plain(failure.status, failure.status == 400 ? "Nieprawidłowa ścieżka dziennika"
                                                       : "Nie ma takiego zasobu dziennika");
  }
  // Until a checkpoint is served (the first whole read of the store, or
  // one as large as any signed before), nothing below /log/ is; nor while
  // the database cannot say whether a larger one was signed elsewhere.
  if (!serving()) {
    LogAnswer a = plain(503, std::string(loadingText));
    a.retryAfter = true;
    return a;
  }
  auto note = parsed->kind == tlog::LogPath::Kind::deadline ? published_.deadlineCheckpoint()
                                                       : published_.checkpoint();
  switch (parsed->kind) {
    case tlog::LogPath::Kind::checkpoint:
      if (!note) {
        LogAnswer a = plain(503, std::string(loadingText));
        a.retryAfter = true;
        return a;
      }
      return plain(200, *note);
    case tlog::LogPath::Kind::deadline: {
      if (!note) return plain(404, "Punkt kontrolny terminu jeszcze nie istnieje");
      LogAnswer a = plain(200, *note);
      a.cacheControl = immutable;
      return a;
    }
    case tlog::LogPath::Kind::hashTile:
    case tlog::LogPath::Kind::entryTile: {
      auto body = published_.tile(*parsed);
      if (!body) return plain(404, "Nie ma takiego kafelka dziennika");
      LogAnswer a;
      a.contentType = "application/octet-stream";
      // A tile's bytes never change: a full tile stays as it is for good;
      // a partial one of a given width too, though it is superseded soon.
      a.cacheControl = parsed->width == tlog::tileWidth ? std::string(immutable) : "public, max-age=3600";
      a.body = std::move(*body);
      return a;
    }
  }
  return plain(404, "Nie ma takiego zasobu dziennika");
}

}  // namespace kelvra::collector
