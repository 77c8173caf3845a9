// The store's contract (store.h), one case per promise, run against every
// backend that instantiates StoreContractTest (store_contract.h).
#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "store_contract.h"

namespace kelvra::collector::testing {
namespace {

// Deadlines long past and far ahead (01.01.2100), in seconds.
constexpr std::int64_t pastDeadline = 0;
constexpr std::int64_t futureDeadline = 4102444800;

/// The `n`th arrival as a collector saw it: its clock and its judgement of
/// lateness agree with the deadline it names, so that a store that takes
/// its own clock (a shared database) judges alike.
Submission arrival(int n, bool late = false, std::string addr = "192.0.2.7") {
  return {checksumOf(n), 1763681467000 + n, late, std::move(addr),
          late ? pastDeadline : futureDeadline};
}

BatchResult commit(Store& store, std::vector<Submission> batch) {
  return store.commitBatch(batch);
}

std::vector<std::string> checksumsIn(const std::vector<Row>& rows) {
  std::vector<std::string> checksums;
  for (const Row& row : rows) checksums.push_back(row.sha256);
  return checksums;
}

void expectSameRow(const Row& got, const Row& want) {
  EXPECT_EQ(got.id, want.id);
  EXPECT_EQ(got.sha256, want.sha256);
  EXPECT_EQ(got.receipt, want.receipt);
  EXPECT_EQ(got.receivedAtMs, want.receivedAtMs);
  EXPECT_EQ(got.late, want.late);
  EXPECT_EQ(got.remoteAddr, want.remoteAddr);
}

const std::regex receiptPattern("[0-9A-HJKMNP-TV-Z]{4}-[0-9A-HJKMNP-TV-Z]{4}");

TEST_P(StoreContractTest, FirstArrivalCreatesARowWithAReceiptOfItsOwn) {
  auto store = db_->open();
  ASSERT_TRUE(store);
  // An IPv6 peer, and an address with the characters a quoted literal escapes.
  std::vector<Submission> batch = {arrival(1, false, "2001:db8::1"),
                                   arrival(2, true, "a\"b\\c,{d}'")};
  BatchResult r = store->commitBatch(batch);
  ASSERT_TRUE(r.ok()) << r.error;
  ASSERT_EQ(r.outcomes.size(), batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    SCOPED_TRACE(i);
    const Row& row = r.outcomes[i].row;
    EXPECT_TRUE(r.outcomes[i].created);
    EXPECT_EQ(row.sha256, batch[i].sha256);
    EXPECT_TRUE(std::regex_match(row.receipt, receiptPattern)) << row.receipt;
    EXPECT_EQ(row.remoteAddr, batch[i].remoteAddr);
    EXPECT_EQ(row.late, batch[i].late);
    FindResult found = store->find(batch[i].sha256);
    ASSERT_TRUE(found.ok()) << found.error;
    ASSERT_TRUE(found.row);
    expectSameRow(*found.row, row);
  }
  EXPECT_NE(r.outcomes[0].row.receipt, r.outcomes[1].row.receipt);
  FindResult unknown = store->find(checksumOf(99));
  EXPECT_TRUE(unknown.ok()) << unknown.error;
  EXPECT_FALSE(unknown.row);
  EXPECT_TRUE(store->healthy());
}

TEST_P(StoreContractTest, RepeatGetsTheFirstRowWithItsEarliestArrival) {
  auto store = db_->open();
  ASSERT_TRUE(store);
  // A repeat inside the batch, with other data: later, late, another peer.
  BatchResult first = commit(*store, {arrival(1), arrival(2), arrival(1, true, "198.51.100.9")});
  ASSERT_TRUE(first.ok()) << first.error;
  ASSERT_EQ(first.outcomes.size(), 3u);
  EXPECT_TRUE(first.outcomes[0].created);
  EXPECT_TRUE(first.outcomes[1].created);
  EXPECT_FALSE(first.outcomes[2].created);
  expectSameRow(first.outcomes[2].row, first.outcomes[0].row);

  // A repeat in a later batch, beside a new checksum.
  Submission again = arrival(2, true, "198.51.100.1");
  again.receivedAtMs += 5000;
  BatchResult second = commit(*store, {again, arrival(3)});
  ASSERT_TRUE(second.ok()) << second.error;
  ASSERT_EQ(second.outcomes.size(), 2u);
  EXPECT_FALSE(second.outcomes[0].created);
  expectSameRow(second.outcomes[0].row, first.outcomes[1].row);
  EXPECT_TRUE(second.outcomes[1].created);
  EXPECT_EQ(allRows(*store).size(), 3u);
}

TEST_P(StoreContractTest, FailedCommitKeepsNothingAndTheNextOneWorks) {
  auto store = db_->open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(commit(*store, {arrival(1)}).ok());
  for (const CommitFault& fault : db_->faults()) {
    SCOPED_TRACE(fault.name);
    // The whole batch is lost: the new checksums and the repeat alike.
    fault.turn(true);
    BatchResult failed = commit(*store, {arrival(2), arrival(1), arrival(3)});
    fault.turn(false);
    EXPECT_FALSE(failed.ok());
    EXPECT_TRUE(failed.outcomes.empty());
    EXPECT_NE(failed.error.find(fault.says), std::string::npos) << failed.error;
    EXPECT_EQ(checksumsIn(allRows(*store)), std::vector{checksumOf(1)});
  }
  // The cause gone, the same store commits again without being reopened.
  BatchResult recovered = commit(*store, {arrival(2), arrival(3)});
  ASSERT_TRUE(recovered.ok()) << recovered.error;
  EXPECT_TRUE(recovered.outcomes[0].created);
  EXPECT_TRUE(recovered.outcomes[1].created);
  EXPECT_EQ(allRows(*store).size(), 3u);
}

TEST_P(StoreContractTest, ReopenedDatabaseKeepsItsRowsAndReceipts) {
  Row stored;
  {
    auto store = db_->open();
    ASSERT_TRUE(store);
    BatchResult r = commit(*store, {arrival(1, true, "192.0.2.1")});
    ASSERT_TRUE(r.ok()) << r.error;
    stored = r.outcomes[0].row;
  }
  auto store = db_->open();
  ASSERT_TRUE(store);
  FindResult found = store->find(checksumOf(1));
  ASSERT_TRUE(found.ok()) << found.error;
  ASSERT_TRUE(found.row);
  expectSameRow(*found.row, stored);
  // Late as the first: one database, one deadline.
  BatchResult r = commit(*store, {arrival(1, true), arrival(2, true)});
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_FALSE(r.outcomes[0].created);
  expectSameRow(r.outcomes[0].row, stored);
  EXPECT_TRUE(r.outcomes[1].created);
  EXPECT_GT(r.outcomes[1].row.id, stored.id);
  EXPECT_NE(r.outcomes[1].row.receipt, stored.receipt);
}

TEST_P(StoreContractTest, SignedTreeSizeIsRaisedNeverLoweredAndKeptAcrossRestarts) {
  auto store = db_->open();
  ASSERT_TRUE(store);
  std::string error;
  std::optional<std::string> note;
  ASSERT_TRUE(store->readLogNote(signedSizeNoteName, note, error)) << error;
  EXPECT_FALSE(note) << "a size before anything was signed";
  // Each call: the size signed, and the largest the store then gives.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> steps = {
      {0, 0}, {300, 300}, {299, 300}, {300, 300}, {10000000000, 10000000000}, {7, 10000000000}};
  for (const auto& [size, largest] : steps) {
    std::uint64_t got = 1;
    ASSERT_TRUE(store->raiseSignedSize(size, got, error)) << size << ": " << error;
    EXPECT_EQ(got, largest) << size;
  }
  // The database opened again (a restart) reads it and raises the same
  // number.
  store.reset();
  auto other = db_->open();
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->readLogNote(signedSizeNoteName, note, error)) << error;
  EXPECT_EQ(note, std::optional<std::string>("10000000000"));
  std::uint64_t got = 0;
  ASSERT_TRUE(other->raiseSignedSize(10000000001, got, error)) << error;
  EXPECT_EQ(got, 10000000001u);
  ASSERT_TRUE(other->raiseSignedSize(5, got, error)) << error;
  EXPECT_EQ(got, 10000000001u);
}

TEST_P(StoreContractTest, RowsComeInTheOrderOfArrival) {
  auto store = db_->open();
  ASSERT_TRUE(store);
  // A repeat between them moves nothing.
  for (auto batch : {std::vector{arrival(1), arrival(2)}, std::vector{arrival(3), arrival(1)},
                     std::vector{arrival(4), arrival(5)}}) {
    BatchResult r = store->commitBatch(batch);
    ASSERT_TRUE(r.ok()) << r.error;
  }
  std::vector<Row> rows = allRows(*store);
  EXPECT_EQ(checksumsIn(rows),
            (std::vector{checksumOf(1), checksumOf(2), checksumOf(3), checksumOf(4),
                         checksumOf(5)}));
  for (std::size_t i = 1; i < rows.size(); ++i) {
    EXPECT_LT(rows[i - 1].id, rows[i].id);
    EXPECT_LE(rows[i - 1].receivedAtMs, rows[i].receivedAtMs);
  }
}

TEST_P(StoreContractTest, LatenessIsKeptAsJudgedAtArrival) {
  struct Case {
    bool late;
    std::optional<std::int64_t> deadline;
  };
  const Case cases[] = {
      {false, futureDeadline},
      {true, pastDeadline},
      {false, std::nullopt},  // no deadline: never late
  };
  auto store = db_->open();
  ASSERT_TRUE(store);
  std::vector<Submission> batch;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    Submission s = arrival(static_cast<int>(i) + 1, cases[i].late);
    s.deadlineSeconds = cases[i].deadline;
    batch.push_back(s);
  }
  BatchResult r = store->commitBatch(batch);
  ASSERT_TRUE(r.ok()) << r.error;
  std::vector<Row> rows = allRows(*store);
  ASSERT_EQ(rows.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r.outcomes[i].row.late, cases[i].late);
    EXPECT_EQ(rows[i].late, cases[i].late);
    FindResult found = store->find(batch[i].sha256);
    ASSERT_TRUE(found.row) << found.error;
    EXPECT_EQ(found.row->late, cases[i].late);
  }
}

// Once the deadline is closed for the deadline checkpoint, no row is ever
// stored on time again, whatever the collector's clock said: the arrival
// is refused (503; its retry comes after the deadline), while late rows
// and repeats of rows stored before are taken. The record keeps the
// deadline and key it was closed for, and a row judged against another
// deadline is never stored.
TEST_P(StoreContractTest, NoRowOnTimeOnceTheDeadlineIsClosed) {
  auto store = db_->open();
  ASSERT_TRUE(store);
  std::string error;
  BatchResult first = commit(*store, {arrival(1)});
  ASSERT_TRUE(first.ok()) << first.error;
  std::optional<DeadlineRecord> record;
  ASSERT_TRUE(store->readDeadline(record, error)) << error;
  EXPECT_FALSE(record) << "no row judged late, nothing closed: no deadline recorded";

  DeadlineClosing closing;
  closing.deadlineMs = futureDeadline * 1000;
  closing.keyName = "kelvra.test/log";
  closing.keyId = "0a1b2c3d";
  closing.adopt = true;  // whatever the database's clock says
  ASSERT_TRUE(store->closeDeadline(closing, record, error)) << error;
  ASSERT_TRUE(record && record->closed());
  EXPECT_EQ(record->deadlineMs, futureDeadline * 1000);
  EXPECT_EQ(record->keyName, "kelvra.test/log");
  EXPECT_EQ(record->keyId, "0a1b2c3d");

  struct Case {
    const char* what;
    std::vector<Submission> batch;
    bool stored;
    BatchFailure failure;
  };
  Submission otherDeadline = arrival(5);
  otherDeadline.deadlineSeconds = futureDeadline - 86400;
  const Case cases[] = {
      {"a new checksum on time", {arrival(2)}, false, BatchFailure::rows},
      {"a repeat of one stored on time", {arrival(1)}, true, {}},
      {"a repeat beside a new one on time", {arrival(1), arrival(3)}, false, BatchFailure::rows},
      {"a row judged against another deadline", {otherDeadline}, false, BatchFailure::storage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BatchResult r = commit(*store, c.batch);
    EXPECT_EQ(r.ok(), c.stored) << r.error;
    if (!c.stored) {
      EXPECT_EQ(r.failure, c.failure) << r.error;
    }
  }
  EXPECT_EQ(checksumsIn(allRows(*store)), std::vector<std::string>{checksumOf(1)});

  // Closed once, for good: another key or deadline gets the record as it is,
  // and the database keeps it.
  closing.keyName = "other.test/log";
  ASSERT_TRUE(store->closeDeadline(closing, record, error)) << error;
  ASSERT_TRUE(record && record->closed());
  EXPECT_EQ(record->keyName, "kelvra.test/log");
  store.reset();
  store = db_->open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->readDeadline(record, error)) << error;
  ASSERT_TRUE(record && record->closed());
  EXPECT_EQ(record->keyId, "0a1b2c3d");
  BatchResult again = commit(*store, {arrival(2)});
  EXPECT_FALSE(again.ok()) << "stored on time after a restart";
}

// The first row judged late records the deadline it was judged against;
// from then on a row judged against another one is never stored.
TEST_P(StoreContractTest, TheFirstLateRowRecordsItsDeadline) {
  auto store = db_->open();
  ASSERT_TRUE(store);
  std::string error;
  BatchResult late = commit(*store, {arrival(1, /*late=*/true)});
  ASSERT_TRUE(late.ok()) << late.error;
  std::optional<DeadlineRecord> record;
  ASSERT_TRUE(store->readDeadline(record, error)) << error;
  ASSERT_TRUE(record);
  EXPECT_EQ(record->deadlineMs, pastDeadline * 1000);
  EXPECT_FALSE(record->closed());
  BatchResult other = commit(*store, {arrival(2)});  // judged against the future deadline
  EXPECT_FALSE(other.ok());
  EXPECT_EQ(other.failure, BatchFailure::storage);
  EXPECT_NE(other.error.find("01.01.1970"), std::string::npos) << other.error;
  BatchResult same = commit(*store, {arrival(3, /*late=*/true)});
  EXPECT_TRUE(same.ok()) << same.error;
}

}  // namespace
}  // namespace kelvra::collector::testing
