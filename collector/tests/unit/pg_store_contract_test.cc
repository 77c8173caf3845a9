// The store's contract on the PostgreSQL server that pgfixture.py starts for
// the run (its URI in KELVRA_TEST_PG_URI): each case in a schema of its own,
// reached through the URI's search_path, so that the store creates its
// tables as on a first start. A deferred trigger refuses commits on demand.
#include <libpq-fe.h>

#include <cctype>
#include <cstdlib>
#include <string>

#include "store/pg_handles.h"
#include "store/pg_store.h"
#include "store_contract.h"

namespace kelvra::collector {
namespace {

using testing::CommitFault;
using testing::ContractDatabase;
using testing::StoreContractTest;

class PgContractDatabase : public ContractDatabase {
 public:
  /// A fresh schema named after the running case, or null with `why`.
  static std::unique_ptr<ContractDatabase> make(std::string& why) {
    const char* base = std::getenv("KELVRA_TEST_PG_URI");
    if (!base || !*base) {
      why = "no PostgreSQL (run through pgfixture.py)";
      return nullptr;
    }
    std::string schema = "c_";
    for (char c : std::string(::testing::UnitTest::GetInstance()->current_test_info()->name())) {
      schema += std::isalnum(static_cast<unsigned char>(c))
                    ? static_cast<char>(std::tolower(static_cast<unsigned char>(c)))
                    : '_';
    }
    schema.resize(std::min<std::size_t>(schema.size(), 63));  // an identifier's longest
    std::unique_ptr<PgContractDatabase> db(new PgContractDatabase(base, schema));
    if (PQstatus(db->admin_.get()) != CONNECTION_OK) {
      why = std::string("cannot reach PostgreSQL: ") + PQerrorMessage(db->admin_.get());
      return nullptr;
    }
    PQsetNoticeProcessor(db->admin_.get(), [](void*, const char*) {}, nullptr);
    db->sql("DROP SCHEMA IF EXISTS " + schema + " CASCADE; CREATE SCHEMA " + schema);
    return db;
  }

  std::unique_ptr<Store> open() override {
    std::string error;
    auto store = openPgStore(uri_, true, error);
    EXPECT_TRUE(store) << error;
    return store;
  }

  std::vector<CommitFault> faults() override {
    // Fails the transaction at COMMIT, after the insert and the read-back
    // succeeded.
    return {{"a trigger refuses at commit", "refused at commit", [this](bool on) {
               if (!on) {
                 sql("DROP TRIGGER refuse ON submissions");
                 return;
               }
               sql("CREATE OR REPLACE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS"
                   " $$BEGIN RAISE EXCEPTION 'refused at commit'; END$$;"
                   "CREATE CONSTRAINT TRIGGER refuse AFTER INSERT ON submissions"
                   " DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION refuse()");
             }}};
  }

 private:
  PgContractDatabase(const std::string& base, const std::string& schema)
      : schema_(schema),
        uri_(base + "&options=-csearch_path%3D" + schema),
        admin_(PQconnectdb(base.c_str())) {}

  /// Runs `statements` as the collector's role in this case's schema.
  void sql(const std::string& statements) {
    std::string full = "SET search_path = " + schema_ + "; " + statements;
    PgResult r(PQexec(admin_.get(), full.c_str()));
    EXPECT_EQ(PQresultStatus(r.get()), PGRES_COMMAND_OK)
        << statements << ": " << PQresultErrorMessage(r.get());
  }

  std::string schema_;
  std::string uri_;
  PgConn admin_;
};

INSTANTIATE_TEST_SUITE_P(Contract, StoreContractTest,
                         ::testing::Values(testing::StoreBackend{"postgresql",
                                                                 &PgContractDatabase::make}),
                         testing::backendName);

}  // namespace
}  // namespace kelvra::collector
